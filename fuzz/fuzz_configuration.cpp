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

#include "driver/bus/scripted_device.h"
#include "driver/kernel/kernel.h"
#include "driver/user/win32_file.h"
#include "driver/zorvo/zorvo.h"

namespace {

using zbus::ScriptedDevice;

struct World {
  std::shared_ptr<ScriptedDevice> device;
  std::unique_ptr<zbus::BusDevice> bus;
  HANDLE handle = INVALID_HANDLE_VALUE;
  PDEVICE_EXTENSION extension = nullptr;
  std::vector<uint8_t> configuration;  // what the device answers now
};

World& Setup() {
  static World* world = [] {
    auto* w = new World;
    zk::SetViolationHandler([](const std::string&) { std::abort(); });
    zk::SetDriverPoolTag(ZORVO_POOL_TAG);
    PDRIVER_OBJECT driver = zk::LoadDriver(DriverEntry, "zorvo");
    w->device = std::make_shared<ScriptedDevice>(ScriptedDevice::Device(0x1A92, 0x1001, 1),
                                                 std::vector<std::vector<uint8_t>>{});
    // The configuration descriptor is whatever the input holds, cut to the length asked.
    w->device->onControl =
        [w](const zbus::Setup& s,
            const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if (s.request != 6 || (s.value >> 8) != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return std::nullopt;
      std::vector<uint8_t> answer = w->configuration;
      if (answer.size() > s.length) answer.resize(s.length);
      return ScriptedDevice::Reply::Now(zbus::Answer::Ok(answer));
    };
    w->bus = std::make_unique<zbus::BusDevice>(w->device, zk::PdoConfig{});
    if (!NT_SUCCESS(zk::AddDevice(driver, w->bus->pdo())) ||
        !NT_SUCCESS(zk::StartDevice(w->bus->pdo())))
      std::abort();
    w->extension = static_cast<PDEVICE_EXTENSION>(zk::DevicesOf(driver)[0]->DeviceExtension);
    w->handle = CreateFileA("\\\\.\\zorvo-0001", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (w->handle == INVALID_HANDLE_VALUE) std::abort();
    // The kernel's objects go before its own tables do, so nothing is left for the leak
    // checker at exit.
    std::atexit([] {
      CloseHandle(world->handle);
      world->bus.reset();
      world->device.reset();
      zk::ResetKernel();
    });
    return w;
  }();
  return *world;
}

bool Control(HANDLE h, DWORD code, uint32_t p1, uint32_t p2 = 0) {
  REQUEST_HEADER header{100, p1, p2, 0, 0, 0};
  DWORD returned = 0;
  return DeviceIoControl(h, code, &header, sizeof header, nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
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
  w.configuration.assign(data, data + size);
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
  if (zk::PoolBlocks(ZORVO_POOL_TAG) != 0 || zk::PoolBlocks(0x44425355UL) != 0) std::abort();
  return 0;
}
