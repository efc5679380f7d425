#include "driver/testbed/bus/adapter_bridge.h"

#include <chrono>

namespace zbus {
namespace {

// How long one wait of a pending bulk IN lasts on the cable before the worker looks whether
// its request was cancelled. A driver transfer has no time-out of its own: the caller
// cancels it, and the worker must then be free for the next request soon.
constexpr uint32_t kInSliceMs = 100;
// An IN that no OUT has asked the cable for yet waits this long for one to come, so that an
// IN sent ahead of its OUT (as a host keeps one pending) does not hold the OUT back.
constexpr auto kOutGrace = std::chrono::milliseconds(20);
// Endpoint 0 requests wait as long as the driver's longest synchronous request.
constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint32_t kBulkOutTimeoutMs = 5000;
// Larger than any packet the adapter sends.
constexpr uint32_t kQueuedInCapacity = 64 * 1024;

Answer GoneAnswer() {
  Answer a;
  a.status = USBD_STATUS_DEVICE_GONE;
  return a;
}

}  // namespace

AdapterBridge::AdapterBridge(std::string socketPath, zuno::cable::UsbDeviceInfo device)
    : cable_(std::move(socketPath)), device_(std::move(device)) {
  worker_ = std::thread([this] { Run(); });
}

AdapterBridge::~AdapterBridge() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void AdapterBridge::Post(uint64_t id, bool in, std::function<Answer()> run, Done done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!gone_) {
      jobs_.push_back(Job{id, in, std::move(run), std::move(done)});
      changed_.notify_all();
      return;
    }
  }
  done(GoneAnswer());
}

bool AdapterBridge::Cancelled(uint64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  return cancelled_.count(id) != 0 || stop_;
}

void AdapterBridge::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  cancelled_.insert(id);
}

void AdapterBridge::Gone() {
  std::unique_lock<std::mutex> lock(lock_);
  gone_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

bool AdapterBridge::Next(std::unique_lock<std::mutex>& lock, Job* job) {
  changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
  if (jobs_.empty()) return false;
  // An IN with nothing asked for on the cable lets an OUT or a control request that comes
  // right behind it go first: the answer it waits for needs that OUT.
  if (jobs_.front().in && !queuedIn_ && !gone_) {
    const auto other = [this] {
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!it->in) return it;
      }
      return jobs_.end();
    };
    if (other() == jobs_.end())
      changed_.wait_for(lock, kOutGrace, [&] { return stop_ || other() != jobs_.end(); });
    const auto it = other();
    if (it != jobs_.end()) {
      *job = std::move(*it);
      jobs_.erase(it);
      return true;
    }
  }
  *job = std::move(jobs_.front());
  jobs_.pop_front();
  return true;
}

void AdapterBridge::Run() {
  for (;;) {
    Job job;
    bool gone;
    {
      std::unique_lock<std::mutex> lock(lock_);
      running_ = false;
      changed_.notify_all();
      if (!Next(lock, &job)) return;
      if (cancelled_.erase(job.id) != 0) continue;  // the bus has completed it already
      running_ = true;
      gone = gone_;
    }
    if (!opened_ && !gone) {
      const auto* d = device_.deviceDescriptor.data();
      opened_ =
          device_.deviceDescriptor.size() >= 12 &&
          cable_.UsbOpen(static_cast<uint16_t>(d[8] | (d[9] << 8)),
                         static_cast<uint16_t>(d[10] | (d[11] << 8))) == zuno::cable::kUsbOpened;
    }
    Answer answer = opened_ ? job.run() : GoneAnswer();
    {
      std::lock_guard<std::mutex> lock(lock_);
      cancelled_.erase(job.id);
    }
    job.done(std::move(answer));
  }
}

void AdapterBridge::Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) {
  Post(
      id, false,
      [this, setup, out = std::move(out)] {
        {
          std::lock_guard<std::mutex> lock(lock_);
          if (gone_) return GoneAnswer();
        }
        const auto result =
            cable_.ControlTransfer(setup.requestType, setup.request, setup.value, setup.index,
                                   setup.length, out, kControlTimeoutMs);
        if (!result || result->status == zuno::cable::kControlNoDevice) return GoneAnswer();
        if (result->status == zuno::cable::kControlStall) return Answer::Stall();
        return Answer::Ok(result->in);
      },
      std::move(done));
}

Answer AdapterBridge::BulkIn(uint64_t id, uint8_t endpoint, uint32_t length) {
  for (;;) {
    if (Cancelled(id)) return GoneAnswer();  // dropped: the bus completed it already
    bool gone;
    {
      std::lock_guard<std::mutex> lock(lock_);
      gone = gone_;
    }
    // A gone device answers only the IN it was already asked for, with what it sent before.
    if (gone && !queuedIn_) return GoneAnswer();
    cable_.ClearLastError();
    const bool queued = queuedIn_;
    auto packet = cable_.BulkIn(endpoint, std::max(length, kQueuedInCapacity), kInSliceMs);
    queuedIn_ = false;  // taken, or cancelled by the cable at the end of the slice
    if (packet) {
      // A packet longer than the transfer asked for is a babble on a real bus.
      if (packet->size() > length) return Answer{USBD_STATUS_INVALID_PARAMETER, {}, false};
      return Answer::Ok(std::move(*packet));
    }
    // No packet within the slice is a wait that goes on; a broken cable is a gone device.
    if (!cable_.lastError().empty() || cable_.unreachable() || (gone && queued))
      return GoneAnswer();
  }
}

void AdapterBridge::Transfer(uint64_t id, uint8_t endpoint, uint32_t length,
                             std::vector<uint8_t> out, Done done) {
  if ((endpoint & 0x80) != 0) {
    Post(
        id, true, [this, id, endpoint, length] { return BulkIn(id, endpoint, length); },
        std::move(done));
    return;
  }
  Post(
      id, false,
      [this, endpoint, out = std::move(out)] {
        // The IN that will carry the adapter's answer is asked for with the OUT, as a host
        // keeps an IN pending: one cable round trip per command.
        {
          std::lock_guard<std::mutex> lock(lock_);
          if (gone_) return GoneAnswer();
        }
        if (!cable_.BulkOutQueueIn(endpoint, out, kBulkOutTimeoutMs,
                                   static_cast<uint8_t>(0x80 | endpoint), kQueuedInCapacity))
          return GoneAnswer();
        queuedIn_ = true;
        return Answer::Ok();
      },
      std::move(done));
}

}  // namespace zbus
