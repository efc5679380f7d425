// How much CPU the device wait uses while no adapter answers: the wait must leave the
// core free. Prints wall time, CPU time and their ratio for each backend.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cable/cable_client.h"
#include "manager/link/boot_mode.h"
#include "platform/posix/steady_clock.h"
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

void Measure(const char* name, zuno::UsbAccess& usb, uint32_t limitMs, bool events = true) {
  zuno::SteadyClock clock;
  zuno::test::SleepingPump pump;
  pump.watchesDescriptors = events;
  zuno::BusyFlag busy;
  busy.Raise();
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  const bool found = zuno::WaitForDevice(usb, clock, pump, busy, limitMs).ok();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%-52s wall %.3f s  cpu %.4f s  cpu/wall %.3f %%%s\n", name, wall, cpu,
              100.0 * cpu / wall, found ? "  (found a device!)" : "");
}

// From the boot-mode device's arrival to the wait's return with it open. The arrival is the
// boot-mode report's time plus the emulator's re-enumeration delay, both on this process's
// steady clock: a watcher's own receipt of the plug event is no such point (it may be
// scheduled after the wait that got the same event has already opened the device), so a
// difference from it can come out negative. The figure includes the report's trip to the
// emulator, so it is an upper bound.
void MeasureArrival() {
  constexpr int kReenumerateMs = 300;
  zuno::test::EmulatorProcess emulator({"--reenumerate-ms", std::to_string(kReenumerateMs)});
  if (!emulator.Start()) return;
  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    zuno::CableUsbAccess usb(emulator.socketPath());
    if (usb.PlugEventFd() < 0) return;
    zuno::cable::CableClient hid(emulator.socketPath());
    const std::vector<uint8_t> report(std::begin(zuno::kBootModeReport),
                                      std::end(zuno::kBootModeReport));
    zuno::SteadyClock clock;
    zuno::test::SleepingPump pump;
    zuno::BusyFlag busy;
    busy.Raise();
    const auto reportAt = std::chrono::steady_clock::now();
    if (hid.HidWrite(1, report) != zuno::cable::kHidWriteOk) return;
    const bool found = zuno::WaitForDevice(usb, clock, pump, busy, 5000).ok();
    const auto openedAt = std::chrono::steady_clock::now();
    if (!found) return;
    const auto arrivedAt = reportAt + std::chrono::milliseconds(kReenumerateMs);
    latencies.push_back(std::chrono::duration<double, std::milli>(openedAt - arrivedAt).count());
    static_cast<void>(usb.Disconnect());
    emulator.Control("unplug");
    emulator.Control("plug");
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "emulator: arrival of the boot-mode device to its open: median %.2f ms, max %.2f ms\n",
      latencies[latencies.size() / 2], latencies.back());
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
    Measure("emulator, adapter in HID mode, plug events", usb, kLimitMs);
    zuno::CableUsbAccess polling(emulator.socketPath());
    Measure("emulator, adapter in HID mode, a look every 20 ms", polling, kLimitMs, false);
  }
  {
    zuno::test::TempDir dir;
    zuno::CableUsbAccess usb(dir.File("nothing.sock"));
    Measure("emulator backend, no emulator running", usb, kLimitMs);
  }
  {
    auto usb = zuno::MakeLibusbAccess();
    Measure("hardware (libusb), no adapter plugged in, uevents", *usb, kLimitMs);
    Measure("hardware (libusb), no adapter plugged in, every 20 ms", *usb, kLimitMs, false);
  }
  MeasureArrival();
  return 0;
}
