// How much CPU the device wait uses while no adapter answers: the wait must leave the
// core free. Prints wall time, CPU time and their ratio for each backend.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "manager/link/boot_mode.h"
#include "platform/process/steady_clock.h"
#include "platform/usb/cable_usb_access.h"
#include "platform/usb/libusb_access.h"
#include "testkit/emulator_process.h"
#include "testkit/fake_seams.h"

namespace {

// The process's CPU time as the scheduler accounts it, to the nanosecond.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Measure(const char* name, zuno::UsbAccess& usb, uint32_t limitMs) {
  zuno::SteadyClock clock;
  zuno::test::SleepingPump pump;
  zuno::BusyFlag busy;
  busy.Raise();
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  const bool found = zuno::WaitForDevice(usb, clock, pump, busy, limitMs);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%-44s wall %.3f s  cpu %.4f s  cpu/wall %.3f %%%s\n", name, wall, cpu,
              100.0 * cpu / wall, found ? "  (found a device!)" : "");
}

}  // namespace

int main() {
  constexpr uint32_t kLimitMs = 5000;
  {
    zuno::test::EmulatorProcess emulator;  // an adapter that stays in HID mode
    if (!emulator.Start()) {
      std::fprintf(stderr, "cannot start the emulator\n");
      return 1;
    }
    zuno::CableUsbAccess usb(emulator.socketPath());
    Measure("emulator, adapter in HID mode", usb, kLimitMs);
  }
  {
    zuno::test::TempDir dir;
    zuno::CableUsbAccess usb(dir.File("nothing.sock"));
    Measure("emulator backend, no emulator running", usb, kLimitMs);
  }
  {
    auto usb = zuno::MakeLibusbAccess();
    Measure("hardware (libusb), no adapter plugged in", *usb, kLimitMs);
  }
  return 0;
}
