// A full update of an image with a 1 MiB firmware against the emulator.
//  1. With the full-speed wire model: the wall time of the section uploads against the
//     time their transfers occupy the modelled wire, and against a reference client that
//     sends the same packets over the same cable and wire model from a tight loop (no
//     checks, no log, no program): the least any program could take, the floor.
//  2. Without it: the program's own CPU time per command (the emulator runs in its own
//     process, so its time is not counted).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cable/cable_client.h"
#include "emulator/model/wire_model.h"
#include "manager/link/boot_mode.h"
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
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The process's CPU time as the scheduler accounts it (to the nanosecond; rusage's
// user/system split is sampled per tick and too coarse for this).
double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Transfer {
  Clock::time_point start, end;
  size_t bytes;
};

// Records every bulk transfer with its size and time.
class TimingUsb final : public zuno::UsbAccess {
 public:
  explicit TimingUsb(zuno::UsbAccess& inner) : inner_(inner) {}
  zuno::AccessResult Connect(uint32_t v, uint32_t p) override { return inner_.Connect(v, p); }
  zuno::AccessResult Disconnect() override { return inner_.Disconnect(); }
  bool IsConnected() override { return inner_.IsConnected(); }
  zuno::AccessResult BulkRead(uint32_t ep, uint8_t* b, uint32_t cap, uint32_t* n,
                              uint32_t t) override {
    const auto start = Clock::now();
    zuno::AccessResult result = inner_.BulkRead(ep, b, cap, n, t);
    transfers.push_back({start, Clock::now(), result.ok() ? *n : 0});
    return result;
  }
  zuno::AccessResult BulkWrite(uint32_t ep, const uint8_t* d, uint32_t len, uint32_t* n,
                               uint32_t t) override {
    const auto start = Clock::now();
    zuno::AccessResult result = inner_.BulkWrite(ep, d, len, n, t);
    transfers.push_back({start, Clock::now(), len});
    writeStarts.push_back(start);
    outs.emplace_back(d, d + len);
    ++commands;
    return result;
  }
  std::vector<Transfer> transfers;
  std::vector<Clock::time_point> writeStarts;
  std::vector<std::vector<uint8_t>> outs;  // every request packet, in order
  size_t commands = 0;

 private:
  zuno::UsbAccess& inner_;
};

// Notes when each section upload starts (the bar gets its maximum) and ends (back to 0).
class TimingBar final : public zuno::ProgressBar {
 public:
  void SetMaximum(uint32_t m) override {
    maximum_ = m;
    uploads.push_back({Clock::now(), {}, m});
    uploadCpu.push_back(-CpuNow());
  }
  void SetPosition(uint32_t p) override {
    if (p == 0 && position_ != 0 && !uploads.empty()) {
      uploads.back().end = Clock::now();
      uploadCpu.back() += CpuNow();
    }
    position_ = p;
  }
  uint32_t Position() const override { return position_; }
  std::vector<Transfer> uploads;
  std::vector<double> uploadCpu;  // the program's CPU seconds in each upload

 private:
  uint32_t maximum_ = 0, position_ = 0;
};

struct Run {
  zuno::Result result = zuno::kOk;
  double wall = 0;
  double cpu = 0;
  TimingUsb* usb = nullptr;
  std::vector<Transfer> uploads;
  std::vector<Transfer> transfers;
  std::vector<std::vector<uint8_t>> outs;
  std::vector<int> uploadOf;  // per request: the section upload it belongs to, or -1
  size_t commands = 0;
  double uploadCpu = 0;  // the program's CPU during the section uploads
  size_t uploadCommands = 0;
};

Run Update(const std::vector<std::string>& emulatorOptions, const std::string& image) {
  Run run;
  zuno::test::EmulatorProcess emulator(emulatorOptions);
  if (!emulator.Start()) {
    std::fprintf(stderr, "cannot start the emulator\n");
    run.result = zuno::kAdapterNotFound;
    return run;
  }
  zuno::MemoryLogLines lines;
  zuno::EventLog log{lines};
  zuno::SteadyClock clock;
  zuno::test::SleepingPump pump;
  zuno::AdapterSession session{log, clock, pump};
  zuno::CableUsbAccess cable(emulator.socketPath());
  auto usb = std::make_unique<TimingUsb>(cable);
  TimingUsb* timing = usb.get();
  // The session owns what it binds; the cable access outlives it here.
  struct Borrowed final : zuno::UsbAccess {
    explicit Borrowed(zuno::UsbAccess& u) : u_(u) {}
    zuno::AccessResult Connect(uint32_t v, uint32_t p) override { return u_.Connect(v, p); }
    zuno::AccessResult Disconnect() override { return u_.Disconnect(); }
    bool IsConnected() override { return u_.IsConnected(); }
    zuno::AccessResult BulkRead(uint32_t e, uint8_t* b, uint32_t c, uint32_t* n,
                                uint32_t t) override {
      return u_.BulkRead(e, b, c, n, t);
    }
    zuno::AccessResult BulkWrite(uint32_t e, const uint8_t* d, uint32_t l, uint32_t* n,
                                 uint32_t t) override {
      return u_.BulkWrite(e, d, l, n, t);
    }
    zuno::UsbAccess& u_;
  };
  session.BindUsb(std::make_unique<Borrowed>(*timing));
  session.BindHid(
      std::make_unique<zuno::BackendHidAccess>(zuno::MakeCableHidBackend(emulator.socketPath())));
  TimingBar bar;

  const double cpu0 = CpuNow();
  const auto wall0 = Clock::now();
  run.result = zuno::UpdateAdapter(session, image, false, bar);
  run.wall = Seconds(Clock::now() - wall0);
  run.cpu = CpuNow() - cpu0;
  run.uploads = bar.uploads;
  run.transfers = timing->transfers;
  run.outs = timing->outs;
  run.commands = timing->commands;
  for (const auto& t : timing->writeStarts) {
    int of = -1;
    for (size_t i = 0; i < bar.uploads.size(); ++i) {
      if (t >= bar.uploads[i].start && t <= bar.uploads[i].end) of = static_cast<int>(i);
    }
    run.uploadOf.push_back(of);
  }
  for (size_t i = 0; i < bar.uploads.size() && i < bar.uploadCpu.size(); ++i) {
    run.uploadCpu += bar.uploadCpu[i];
    for (const auto& t : timing->writeStarts) {
      if (t >= bar.uploads[i].start && t <= bar.uploads[i].end) ++run.uploadCommands;
    }
  }
  if (run.result != zuno::kOk) {
    for (const auto& l : lines.lines()) std::fprintf(stderr, "  %s\n", l.c_str());
  }
  return run;
}

// The reference client: the program's request packets, sent again in the same order to a
// fresh emulator over the same cable and wire model from a tight loop, each followed by the
// bulk IN for its answer, no answer looked at beyond its arrival. It switches the adapter and
// reopens it after each re-enumeration as fast as the cable lets it. Returns the wall time
// of each section upload (its first request to its last answer).
std::vector<double> Reference(const std::vector<std::string>& emulatorOptions, const Run& program) {
  std::vector<double> walls;
  zuno::test::EmulatorProcess emulator(emulatorOptions);
  if (!emulator.Start()) return walls;
  zuno::cable::CableClient hid(emulator.socketPath());
  const auto devices = hid.HidList();
  if (!devices || devices->empty()) return walls;
  const std::vector<uint8_t> report(std::begin(zuno::kBootModeReport),
                                    std::end(zuno::kBootModeReport));
  if (hid.HidWrite(devices->front().id, report) != zuno::cable::kHidWriteOk) return walls;
  zuno::cable::CableClient usb(emulator.socketPath());
  const auto open = [&usb] {
    for (int i = 0; i < 100000; ++i) {
      if (usb.UsbOpen(0x1A92, 0x1001) == zuno::cable::kUsbOpened) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };
  if (!open()) return walls;
  std::vector<Clock::time_point> first, last;
  for (size_t k = 0; k < program.outs.size(); ++k) {
    const auto sent = Clock::now();
    // A request the device could not take (it re-enumerated after a loader start): reopen,
    // send again.
    while (!usb.BulkOut(0x02, program.outs[k], 5000) || !usb.BulkIn(0x82, 64 * 1024, 5000)) {
      if (!open()) return walls;
    }
    const int of = k < program.uploadOf.size() ? program.uploadOf[k] : -1;
    if (of < 0) continue;
    if (static_cast<size_t>(of) >= first.size()) {
      first.resize(static_cast<size_t>(of) + 1);
      last.resize(static_cast<size_t>(of) + 1);
    }
    if (first[static_cast<size_t>(of)] == Clock::time_point{})
      first[static_cast<size_t>(of)] = sent;
    last[static_cast<size_t>(of)] = Clock::now();
  }
  for (size_t i = 0; i < first.size(); ++i) walls.push_back(Seconds(last[i] - first[i]));
  return walls;
}

struct Figures {
  double uploadWall = 0;
  double uploadWire = 0;
  double uploadFloor = 0;          // the reference client's time for the same uploads
  double cpuPerCommand = 0;        // median of five, the whole update
  double uploadCpuPerCommand = 0;  // median of five, only the section uploads
};

// One cable version: the update over the wire model, then five without it for the CPU.
bool Measure(const char* version, const std::string& image, Figures* figures) {
  const Run wired = Update({"--cable-version", version, "--wire-model", "--reenumerate-ms", "100",
                            "--restart-ms", "100"},
                           image);
  if (wired.result != zuno::kOk) {
    std::fprintf(stderr, "update failed: %s\n", zuno::FormatResultCode(wired.result).c_str());
    return false;
  }
  std::printf("cable version %s, full-speed wire model, image with a 1 MiB firmware:\n", version);
  for (const Transfer& u : wired.uploads) {
    double wire = 0;
    for (const Transfer& t : wired.transfers) {
      if (t.start >= u.start && t.end <= u.end)
        wire += static_cast<double>(zuno::emu::WireTime(t.bytes)) / 1e6;
    }
    const double wall = Seconds(u.end - u.start);
    figures->uploadWall += wall;
    figures->uploadWire += wire;
    std::printf("  section of %8zu bytes: wall %.3f s, wire %.3f s, wall/wire %.3f\n", u.bytes,
                wall, wire, wall / wire);
  }
  std::printf(
      "  not wire time: the rest of the update took %.3f s (the 1000 ms pause after the\n"
      "  loader start, the device waits and the version and mode commands)\n",
      wired.wall - figures->uploadWall);
  const std::vector<double> floor = Reference({"--cable-version", version, "--wire-model",
                                               "--reenumerate-ms", "100", "--restart-ms", "100"},
                                              wired);
  if (floor.size() != wired.uploads.size()) {
    std::fprintf(stderr, "the reference client did not get through the same uploads\n");
    return false;
  }
  for (size_t i = 0; i < floor.size(); ++i) {
    figures->uploadFloor += floor[i];
    std::printf("  reference client, section %zu: %.3f s; the program's wall/floor %.3f\n", i + 1,
                floor[i], Seconds(wired.uploads[i].end - wired.uploads[i].start) / floor[i]);
  }

  // CPU figures of a busy virtual machine scatter: five runs, the median counts.
  std::vector<double> perCommand, perUploadCommand;
  for (int i = 0; i < 5; ++i) {
    const Run bare = Update(
        {"--cable-version", version, "--reenumerate-ms", "100", "--restart-ms", "100"}, image);
    if (bare.result != zuno::kOk) {
      std::fprintf(stderr, "update failed: %s\n", zuno::FormatResultCode(bare.result).c_str());
      return false;
    }
    const double n = static_cast<double>(bare.commands);
    perCommand.push_back(1e6 * bare.cpu / n);
    perUploadCommand.push_back(1e6 * bare.uploadCpu / static_cast<double>(bare.uploadCommands));
    std::printf(
        "  without the wire model: %zu commands, program CPU %.2f ms, %.1f us per command; "
        "in the uploads %.1f us per command\n",
        bare.commands, 1e3 * bare.cpu, perCommand.back(), perUploadCommand.back());
  }
  std::sort(perCommand.begin(), perCommand.end());
  std::sort(perUploadCommand.begin(), perUploadCommand.end());
  figures->cpuPerCommand = perCommand[2];
  figures->uploadCpuPerCommand = perUploadCommand[2];
  return true;
}

}  // namespace

int main() {
  zuno::test::TempDir dir;
  const std::string image = zuno::test::WriteUpdateImageWith1MibFirmware(dir);

  // The program asks for each answer's bulk IN after its OUT, on every cable version: the
  // oldest and the newest are timed, so that what the negotiation costs would show.
  Figures old, now;
  if (!Measure("1", image, &old) || !Measure("3", image, &now)) return 1;
  std::printf("\n%-44s %12s %12s\n", "", "cable v1", "cable v3");
  std::printf("%-44s %12.3f %12.3f\n", "section uploads, wall/wire (goal <= 1.03)",
              old.uploadWall / old.uploadWire, now.uploadWall / now.uploadWire);
  std::printf("%-44s %12.3f %12.3f\n", "  reference client's floor/wire",
              old.uploadFloor / old.uploadWire, now.uploadFloor / now.uploadWire);
  std::printf("%-44s %12.3f %12.3f\n", "  the program's wall/floor (goal <= 1.02)",
              old.uploadWall / old.uploadFloor, now.uploadWall / now.uploadFloor);
  std::printf("%-44s %12.1f %12.1f\n", "program CPU per command, us (goal <= 20)",
              old.cpuPerCommand, now.cpuPerCommand);
  std::printf("%-44s %12.1f %12.1f\n", "  of it in the section uploads, us",
              old.uploadCpuPerCommand, now.uploadCpuPerCommand);

  // The same update with the device model in this process and no cable: what the program
  // itself (with the model's small share) costs, without the cable's socket round trips.
  std::vector<double> inProcess;
  size_t commands = 0;
  for (int i = 0; i < 5; ++i) {
    zuno::test::ModelHarness h;
    const double cpu0 = CpuNow();
    if (zuno::UpdateAdapter(h.session, image, false, h.bar) != zuno::kOk) return 1;
    commands = h.Commands().size();
    inProcess.push_back(1e6 * (CpuNow() - cpu0) / static_cast<double>(commands));
  }
  std::sort(inProcess.begin(), inProcess.end());
  std::printf("in-process device model, no cable: median %.1f us per command (%zu commands)\n",
              inProcess[2], commands);
  return 0;
}
