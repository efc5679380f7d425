// A full update of an image with a 1 MiB firmware, in one run, on two paths to the same
// kind of emulated adapter: the direct cable path, and through the zorvo driver (the kernel
// layer, the driver and the emulated bus in this process). Prints the driver path's wall
// time over the direct path's, and the bytes the driver itself touched per transfer
// (mapped from the callers' MDLs: the driver is meant to copy nothing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/testbed/host/driver_host.h"
#include "driver/testbed/kernel/kernel.h"
#include "driver/zorvo_dll/driver_usb_access.h"
#include "manager/update/image_update.h"
#include "platform/hid/backend_hid_access.h"
#include "platform/posix/steady_clock.h"
#include "platform/usb/cable_usb_access.h"
#include "testkit/emulator_process.h"
#include "testkit/fake_seams.h"
#include "testkit/model_harness.h"
#include "testkit/update_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the bulk transfers the program makes.
class CountingUsb final : public zuno::UsbAccess {
 public:
  explicit CountingUsb(zuno::UsbAccess& inner) : inner_(inner) {}
  zuno::AccessResult Connect(uint32_t v, uint32_t p) override { return inner_.Connect(v, p); }
  zuno::AccessResult Disconnect() override { return inner_.Disconnect(); }
  bool IsConnected() override { return inner_.IsConnected(); }
  zuno::AccessResult BulkRead(uint32_t e, uint8_t* b, uint32_t c, uint32_t* n,
                              uint32_t t) override {
    ++transfers;
    return inner_.BulkRead(e, b, c, n, t);
  }
  zuno::AccessResult BulkWrite(uint32_t e, const uint8_t* d, uint32_t l, uint32_t* n,
                               uint32_t t) override {
    ++transfers;
    return inner_.BulkWrite(e, d, l, n, t);
  }
  // Counted before the call, so a failed transfer counts too; a request and its answer make two.
  size_t transfers = 0;

 private:
  // Borrowed: the wrapper goes to a session that lasts one run, while the access behind it stays
  // with main for the next.
  zuno::UsbAccess& inner_;
};

struct Run {
  bool ok = false;
  double wall = 0;
  size_t transfers = 0;
};

// One timed update over usb, with a session, log and counter of its own. The HID side goes by
// cable on both paths, so only the USB side differs; socket must name the emulator that usb
// reaches.
Run Update(zuno::UsbAccess& usb, const std::string& socket, const std::string& image) {
  zuno::MemoryLogLines lines;
  zuno::EventLog log{lines};
  zuno::SteadyClock clock;
  zuno::test::SleepingPump pump;
  zuno::AdapterSession session{log, clock, pump};
  auto counting = std::make_unique<CountingUsb>(usb);
  // Kept because the session takes over the unique_ptr on the next line; it is good only while
  // session is in scope.
  CountingUsb* counter = counting.get();
  session.BindUsb(std::move(counting));
  session.BindHid(std::make_unique<zuno::BackendHidAccess>(zuno::MakeCableHidBackend(socket)));
  zuno::test::RecordingBar bar;
  Run run;
  // Set-up and binding fall outside the measured time, and so does the Disconnect below.
  const auto start = Clock::now();
  run.ok = zuno::UpdateAdapter(session, image, false, bar) == zuno::kOk;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.transfers = counter->transfers;
  // main uses this access again in the next round, so it is disconnected whether the update worked
  // or not.
  usb.Disconnect();
  if (!run.ok) {
    for (const auto& l : lines.lines()) std::fprintf(stderr, "  %s\n", l.c_str());
  }
  return run;
}

// Sorts a copy, so the caller's order stays. v must not be empty; an even count gives the upper of
// the two middle values. Walls of 10.4, 10.0 and 12.0 s sort to 10.0, 10.4, 12.0 and give v[1],
// 10.4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  zuno::test::TempDir dir;
  const std::string image = zuno::test::WriteUpdateImageWith1MibFirmware(dir);
  const std::vector<std::string> options = {"--wire-model", "--reenumerate-ms", "100",
                                            "--restart-ms", "100"};
  // An emulator for each path, with the same options, so neither path meets adapter state left by
  // the other.
  zuno::test::EmulatorProcess directEmulator(options);
  zuno::test::EmulatorProcess driverEmulator(options);
  if (!directEmulator.Start() || !driverEmulator.Start()) {
    std::fprintf(stderr, "cannot start the emulators\n");
    return 1;
  }
  zuno::CableUsbAccess direct(directEmulator.socketPath());
  zorvo_host::DriverHost& host = zorvo_host::DriverHost::Start(driverEmulator.socketPath());
  // The callback holds host by reference, so this access has to go before the host is shut down.
  auto driver = std::make_unique<zuno::DriverUsbAccess>([&host] { host.Settle(); });

  std::vector<double> directWall, driverWall;
  size_t driverTransfers = 0;
  // A running total: the difference taken at the end leaves out whatever was mapped before the
  // runs.
  const uint64_t mappedBefore = zk::MdlBytesMappedByDrivers();
  std::printf("full update, image with a 1 MiB firmware, full-speed wire model, forced:\n");
  // The two paths take turns, so a slow change in the machine's load falls on both.
  for (int i = 0; i < 3; ++i) {
    const Run a = Update(direct, directEmulator.socketPath(), image);
    const Run b = Update(*driver, driverEmulator.socketPath(), image);
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "update failed on the %s path\n", a.ok ? "driver" : "direct");
      return 1;
    }
    directWall.push_back(a.wall);
    driverWall.push_back(b.wall);
    driverTransfers += b.transfers;
    std::printf("  run %d: direct %.3f s, through the driver %.3f s (%zu transfers)\n", i + 1,
                a.wall, b.wall, b.transfers);
  }
  // Read before the driver access is destroyed, so its teardown adds nothing to the per-transfer
  // figure.
  const uint64_t mapped = zk::MdlBytesMappedByDrivers() - mappedBefore;
  driver.reset();
  const int problems = zorvo_host::DriverHost::Shutdown();

  const double ratio = Median(driverWall) / Median(directWall);
  std::printf("\n%-58s %10.3f\n", "driver path wall time / direct path (median, goal <= 1.05)",
              ratio);
  std::printf("%-58s %10.3f\n", "bytes the driver copied per transfer (goal 0)",
              static_cast<double>(mapped) / static_cast<double>(driverTransfers));
  std::printf("%-58s %10d\n", "Verifier findings and pool left at the end", problems);
  // Once the runs are through, only the findings decide the exit status; the two goals are printed
  // and not enforced.
  return problems == 0 ? 0 : 1;
}
