// How much CPU the device wait uses while no adapter answers: the wait must leave the
// core free. Prints wall time, CPU time and their ratio for each backend.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "manager/link/boot_mode.h"
#include "platform/process/steady_clock.h"
#include "platform/usb/cable_usb_access.h"
#include "platform/usb/libusb_access.h"
#include "tests/support/emulator_process.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the terminal and the tests do between passes; the window handles its events instead.
class SleepingPump final : public zuno::MessagePump {
 public:
  void Pump() override {}
  void WaitForEvents(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

void Measure(const char* name, zuno::UsbAccess& usb, uint32_t limitMs) {
  zuno::SteadyClock clock;
  SleepingPump pump;
  zuno::BusyFlag busy;
  busy.Raise();
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  const bool found = zuno::WaitForDevice(usb, clock, pump, busy, limitMs);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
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
