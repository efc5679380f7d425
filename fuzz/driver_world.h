// What the driver's fuzz harnesses share: the kernel layer with zorvo loaded, one scripted
// device on the bus, added, started and opened once, with every Verifier violation a
// finding (abort), and everything freed at exit so the leak checker sees nothing left.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "driver/testbed/bus/scripted_device.h"
#include "driver/testbed/kernel/kernel.h"
#include "driver/testbed/user/win32_file.h"
#include "driver/zorvo/zorvo.h"

struct DriverWorld {
  std::shared_ptr<zbus::ScriptedDevice> device;
  std::unique_ptr<zbus::BusDevice> bus;
  HANDLE handle = INVALID_HANDLE_VALUE;
  PDEVICE_EXTENSION extension = nullptr;
};

// Starts the world around `device` (whose rules are set before); call once.
inline DriverWorld& StartDriverWorld(std::shared_ptr<zbus::ScriptedDevice> device,
                                     const zk::PdoConfig& config) {
  static DriverWorld world;
  zk::SetViolationHandler([](const std::string&) { std::abort(); });
  zk::SetDriverPoolTag(ZORVO_POOL_TAG);
  PDRIVER_OBJECT driver = zk::LoadDriver(DriverEntry, "zorvo");
  world.device = std::move(device);
  world.bus = std::make_unique<zbus::BusDevice>(world.device, config);
  if (driver == nullptr || !NT_SUCCESS(zk::AddDevice(driver, world.bus->pdo())) ||
      !NT_SUCCESS(zk::StartDevice(world.bus->pdo())))
    std::abort();
  world.extension = static_cast<PDEVICE_EXTENSION>(zk::DevicesOf(driver)[0]->DeviceExtension);
  world.handle = CreateFileA("\\\\.\\zorvo-0001", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (world.handle == INVALID_HANDLE_VALUE) std::abort();
  // The kernel's objects go before its own tables do.
  std::atexit([] {
    CloseHandle(world.handle);
    world.bus.reset();
    world.device.reset();
    zk::ResetKernel();
  });
  return world;
}
