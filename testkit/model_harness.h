// The whole core against an in-process adapter model on one simulated clock: the device
// wait, the pause after a loader start and the adapter's delays take no real time, so
// end-to-end sequences run fast and deterministically.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "emulator/model/adapter_model.h"
#include "manager/session/adapter_session.h"
#include "platform/hid/backend_hid_access.h"
#include "testkit/model_usb.h"

namespace zuno::test {

class SimClock final : public Clock {
 public:
  explicit SimClock(emu::Micros& now) : now_(now) {}
  // The shared time is in microseconds and ticks are whole milliseconds, rounded down: 1999 gives
  // tick 1. The cast makes the count wrap at 32 bits.
  uint32_t TickCount() override { return static_cast<uint32_t>(now_ / 1000); }
  // Converting to Micros first makes the multiplication run in that type rather than in 32 bits.
  void Sleep(uint32_t ms) override { now_ += emu::Micros{ms} * 1000; }

 private:
  // A reference to the owner's time, not a copy: the clock, the pump and both device backends must
  // see each other's waits at once.
  emu::Micros& now_;
};

class SimPump final : public MessagePump {
 public:
  explicit SimPump(emu::Micros& now) : now_(now) {}
  // Runs the handler without moving time; only waits and sleeps do that, so a loop that merely
  // calls this stays at the same instant.
  void BetweenSteps() override {
    ++pumps;
    if (onPump) onPump();
  }
  void WaitForEvents(uint32_t ms) override {
    // Time moves before the handler runs, so a handler that checks the time sees the end of this
    // wait.
    now_ += emu::Micros{ms} * 1000;
    if (onPump) onPump();
  }
  int pumps = 0;
  std::function<void()> onPump;

 private:
  emu::Micros& now_;
};

// HID devices straight from the model.
class ModelHidBackend final : public HidBackend {
 public:
  ModelHidBackend(emu::AdapterModel& model, emu::Micros& now) : model_(model), now_(now) {}
  std::vector<std::string> ListInterfaces() override {
    std::vector<std::string> paths;
    // Each listing replaces the snapshot that OpenForWrite searches, so a device must be listed
    // before it can be opened, and a path from an older listing may no longer be found.
    devices_.clear();
    for (const auto& d : model_.HidDevices(now_)) {
      paths.push_back(d.path);
      devices_[d.path] = d;
    }
    return paths;
  }
  std::unique_ptr<HidDevice> OpenForWrite(const std::string& path) override {
    auto it = devices_.find(path);
    if (it == devices_.end() || !it->second.writable) return nullptr;
    // The device gets its own copy of the entry, so a later listing that clears the map does not
    // disturb it. It still refers to this backend, which must outlive it.
    return std::make_unique<Device>(*this, it->second);
  }

 private:
  struct Device final : HidDevice {
    Device(ModelHidBackend& b, emu::HidDeviceInfo i) : backend(b), info(std::move(i)) {}
    bool Attributes(HidDeviceAttributes* a) override {
      a->vendorId = info.vendorId;
      a->productId = info.productId;
      return true;
    }
    bool WriteReport(const uint8_t* report, uint32_t length) override {
      // The report reaches the model at the current simulated time, not at the time of the open. A
      // result other than kOk counts as a failed write.
      return backend.model_.HidWrite(info.id, {report, length}, backend.now_) ==
             emu::HidWriteResult::kOk;
    }
    ModelHidBackend& backend;
    emu::HidDeviceInfo info;
  };
  emu::AdapterModel& model_;
  emu::Micros& now_;
  std::map<std::string, emu::HidDeviceInfo> devices_;
};

class RecordingBar final : public ProgressBar {
 public:
  void SetMaximum(uint32_t m) override {
    maximum = m;
    maxima.push_back(m);
  }
  void SetPosition(uint32_t p) override {
    position = p;
    // The peak survives a return of the position to 0, so a test can still see how far the bar got
    // after the work has ended.
    peak = std::max(peak, p);
  }
  uint32_t Position() const override { return position; }
  uint32_t maximum = 0, position = 0, peak = 0;
  std::vector<uint32_t> maxima;
};

struct ModelHarness {
  explicit ModelHarness(emu::ModelOptions options = {}, emu::AdapterState state = {})
      : model(options, std::move(state)) {
    // The session takes over the access objects, but these only refer to `model` and `now`, which
    // stay with the harness.
    session.BindHid(
        std::make_unique<BackendHidAccess>(std::make_unique<ModelHidBackend>(model, now)));
    session.BindUsb(std::make_unique<ModelUsb>(model, now));
  }
  const std::vector<std::string>& Lines() const { return lines.lines(); }
  // The commands the adapter received, in order.
  std::vector<uint32_t> Commands() const {
    std::vector<uint32_t> out;
    for (const auto& e : model.record()) {
      // The record holds other kinds of entries too; those marked 'O' are the ones counted as
      // commands.
      if (e.direction == 'O') out.push_back(e.code);
    }
    return out;
  }

  // The order of these members matters: each is built from ones above it, and destruction runs in
  // reverse. The session therefore goes before the log, clock, pump and model that it or its
  // access objects refer to.
  emu::Micros now = 0;
  emu::AdapterModel model;
  MemoryLogLines lines;
  EventLog log{lines};
  SimClock clock{now};
  SimPump pump{now};
  AdapterSession session{log, clock, pump};
  RecordingBar bar;
};

}  // namespace zuno::test
