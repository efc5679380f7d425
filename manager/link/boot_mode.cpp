/*
 * Finds HID devices, asks a matching one to enter boot mode, and waits for the boot-mode device to
 * open over USB. The switch runs as a visitor of the HID enumeration and stops it after the first
 * successful write. The wait is a loop bounded by a time limit and by the busy flag, which another
 * thread may lower.
 */
#include "manager/link/boot_mode.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace zuno {

// The device handle is valid only during the visit, as it is closed right after. Once the device
// set exists, each early end is a break, not a return, so that the set is still released.
void ForEachHidDevice(HidAccess& hid,
                      const std::function<bool(const std::string& path, void* device)>& visit) {
  ZunoGuid guid{};
  hid.GetHidGuid(&guid);
  void* set = hid.GetClassDevs(guid);
  if (set == nullptr) return;

  bool more = true;
  for (uint32_t index = 0; more; ++index) {
    if (!hid.EnumDeviceInterfaces(set, guid, index)) break;
    uint32_t required = 0;
    // The first call only asks for the size of the path, the second fills a buffer of that size.
    hid.GetDeviceInterfaceDetail(set, index, nullptr, 0, &required);
    if (required == 0) break;
    std::unique_ptr<char[]> path(new (std::nothrow) char[required]);
    if (!path) break;
    if (!hid.GetDeviceInterfaceDetail(set, index, path.get(), required, nullptr)) break;
    path[required - 1] = '\0';

    void* device = hid.OpenForWrite(path.get());
    if (device == nullptr) continue;  // held by the system (a keyboard, a mouse): next one
    more = visit(path.get(), device);
    hid.Close(device);
  }
  hid.DestroyDeviceInfoList(set);
}

bool SwitchToBootMode(HidAccess& hid, uint16_t vendorId, uint16_t productId) {
  bool written = false;
  ForEachHidDevice(hid, [&](const std::string&, void* device) {
    ZunoHidAttributes attributes{};
    attributes.size = 10;
    if (hid.GetAttributes(device, &attributes) && attributes.vendorId == vendorId &&
        attributes.productId == productId) {
      written = hid.WriteReport(device, kBootModeReport, sizeof kBootModeReport);
    }
    // A matching device that refuses the report does not end the search; another with the same IDs
    // may accept it.
    return !written;
  });
  return written;
}

AccessResult WaitForDevice(UsbAccess& usb, Clock& clock, MessagePump& pump, const BusyFlag& busy,
                           uint32_t limitMs) {
  const uint32_t start = clock.TickCount();
  AccessResult last = AccessFailed(AccessStatus::kNoDevice);
  for (;;) {
    // Unsigned difference: correct across a wrap of the tick count.
    if (static_cast<uint32_t>(clock.TickCount() - start) >= limitMs || !busy.raised()) return last;
    pump.BetweenSteps();
    last = usb.Connect(kAdapterVendorId, kBootModeProductId);
    if (last.ok()) return last;
    const int plugFd = usb.PlugEventFd();
    // The time is taken again because the connect call may have used up much of it. The test below
    // also keeps the subtraction from wrapping.
    const uint32_t elapsed = static_cast<uint32_t>(clock.TickCount() - start);
    if (plugFd >= 0 && elapsed < limitMs && busy.raised()) {
      const uint32_t left = limitMs - elapsed;
      // With 300 ms left the sleep is 300 ms; with 5000 left it is 1000, after which the device is
      // tried again even without an event.
      const auto end = pump.WaitUntilReadable(plugFd, std::min(left, kWaitLookAtLeastEveryMs),
                                              [&busy] { return !busy.raised(); });
      if (end == MessagePump::WaitEnd::kReadable) usb.TakePlugEvents();
      // After a sleep of any supported kind the loop restarts at the time and flag tests; only an
      // unsupported wait falls through to the pause.
      if (end != MessagePump::WaitEnd::kUnsupported) continue;
    }
    // A short pause that handles events as they come, instead of retrying at once: the
    // window stays live and no core is kept busy.
    pump.WaitForEvents(kWaitPassPauseMs);
  }
}

}  // namespace zuno
