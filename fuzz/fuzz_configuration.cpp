// Configuration descriptors as any device might return them: the driver's interface search
// over exactly the bytes given, then a whole configuration selection against a device that
// answers with them, under the Verifier checks. Reading outside a buffer, a violation, a
// hang or pool left behind is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver_world.h"

namespace {

using zbus::ScriptedDevice;

// The configuration descriptor the device answers now: the current input.
std::vector<uint8_t> gConfiguration;

DriverWorld& Setup() {
  static DriverWorld& world = []() -> DriverWorld& {
    auto device = std::make_shared<ScriptedDevice>(ScriptedDevice::Device(0x1A92, 0x1001, 1),
                                                   std::vector<std::vector<uint8_t>>{});
    // The configuration descriptor is whatever the input holds, cut to the length asked.
    device->onControl = [](const zbus::Setup& s,
                           const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if (s.request != 6 || (s.value >> 8) != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return std::nullopt;
      std::vector<uint8_t> answer = gConfiguration;
      if (answer.size() > s.length) answer.resize(s.length);
      return ScriptedDevice::Reply::Now(zbus::Answer::Ok(answer));
    };
    return StartDriverWorld(device, zk::PdoConfig{});
  }();
  return world;
}

bool Control(HANDLE h, DWORD code, uint32_t p1, uint32_t p2 = 0) {
  REQUEST_HEADER header{100, p1, p2, 0, 0, 0};
  DWORD returned = 0;
  return DeviceIoControl(h, code, &header, sizeof header, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DriverWorld& w = Setup();
  // The search alone, on a buffer exactly as long as the input.
  if (size > 0) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::memcpy(exact.get(), data, size);
    auto* d = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(exact.get());
    for (ULONG number = 0; number < 3; ++number) {
      for (ULONG alternate = 0; alternate < 2; ++alternate) {
        PUSB_INTERFACE_DESCRIPTOR found =
            FindInterfaceDescriptor(d, static_cast<ULONG>(size), number, alternate);
        if (found != nullptr && (reinterpret_cast<uint8_t*>(found) < exact.get() ||
                                 reinterpret_cast<uint8_t*>(found) + 9 > exact.get() + size))
          std::abort();
      }
    }
  }
  // The whole selection with the device answering the input.
  gConfiguration.assign(data, data + size);
  const uint32_t value = size > 5 ? data[5] : 1;
  if (Control(w.handle, IOCTL_ZORVO_SELECT_CONFIGURATION, value)) {
    if (w.extension->ConfigurationValue != value) std::abort();
    Control(w.handle, IOCTL_ZORVO_SELECT_INTERFACE, 0, 1);
    Control(w.handle, IOCTL_ZORVO_CLAIM_INTERFACE, 0);
    Control(w.handle, IOCTL_ZORVO_SELECT_CONFIGURATION, 0);
  } else if (w.extension->ConfigurationValue != 0) {
    std::abort();  // a failed selection changes nothing
  }
  zk::DrainBusThread();
  w.device->ClearLog();  // its record of requests would only grow
  // Between inputs nothing is left: no request unfinished, no pool block of any tag.
  if (!zk::EndOfTestFindings().empty()) std::abort();
  return 0;
}
