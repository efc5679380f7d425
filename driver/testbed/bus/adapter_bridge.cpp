#include "driver/testbed/bus/adapter_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

namespace zbus {
namespace {

// Endpoint 0 requests wait as long as the driver's longest synchronous request.
constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint32_t kBulkOutTimeoutMs = 5000;
// Larger than any packet the adapter sends.
constexpr uint32_t kInCapacity = 64 * 1024;
// After the device left, how long an IN that was waiting on the cable may still take to
// bring what the adapter sent before it went.
constexpr int kGoneInWaitMs = 1000;

Answer GoneAnswer() {
  Answer a;
  a.status = USBD_STATUS_DEVICE_GONE;
  return a;
}

}  // namespace

AdapterBridge::AdapterBridge(std::string socketPath, zuno::cable::UsbDeviceInfo device)
    : cable_(std::move(socketPath)), device_(std::move(device)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    // No worker can be woken: the device is as good as gone, and says so.
    std::perror("adapter bridge: eventfd");
    gone_ = true;
    return;
  }
  worker_ = std::thread([this] { Run(); });
}

AdapterBridge::~AdapterBridge() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  Wake();
  if (worker_.joinable()) worker_.join();
  if (wake_ >= 0) ::close(wake_);
}

void AdapterBridge::Wake() {
  const uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    // Only a counter at its limit refuses, and then the worker is woken already.
  }
  changed_.notify_all();
}

void AdapterBridge::Post(Job job, bool in) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!gone_) {
      (in ? ins_ : requests_).push_back(std::move(job));
      Wake();
      return;
    }
  }
  job.done(GoneAnswer());
}

void AdapterBridge::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  cancelled_.insert(id);
  Wake();
}

void AdapterBridge::Gone() {
  std::unique_lock<std::mutex> lock(lock_);
  gone_ = true;
  Wake();
  changed_.wait(lock, [this] { return requests_.empty() && ins_.empty() && !running_; });
}

bool AdapterBridge::Open() {
  if (opened_) return true;
  const auto* d = device_.deviceDescriptor.data();
  opened_ = device_.deviceDescriptor.size() >= 12 &&
            cable_.UsbOpen(static_cast<uint16_t>(d[8] | (d[9] << 8)),
                           static_cast<uint16_t>(d[10] | (d[11] << 8))) == zuno::cable::kUsbOpened;
  return opened_;
}

void AdapterBridge::FinishIn(uint64_t id, Answer answer) {
  Done done;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The bus completed a cancelled IN itself; it is dropped without an answer.
    if (!ins_.empty() && ins_.front().id == id) {
      done = std::move(ins_.front().done);
      ins_.pop_front();
    }
    cancelled_.erase(id);
  }
  inPosted_ = false;
  if (done) done(std::move(answer));
}

void AdapterBridge::ServeIn(const Job& in, bool cancelled, bool gone) {
  using End = zuno::cable::CableClient::PostedInEnd;
  if (cancelled) {
    // A packet that came just before the cancel never reaches the program; the adapter
    // side is told so.
    if (inPosted_) cable_.CancelPostedIn(true);
    return FinishIn(in.id, GoneAnswer());
  }
  if (!inPosted_) {
    // A gone device answers only the IN it was already asked for, with what it sent before.
    if (gone || !Open()) return FinishIn(in.id, GoneAnswer());
    cable_.ClearLastError();
    if (!cable_.PostBulkIn(in.endpoint, std::max(in.length, kInCapacity))) {
      return FinishIn(in.id, GoneAnswer());
    }
    inPosted_ = true;
    return;
  }
  End end = cable_.AwaitPostedIn(gone ? kGoneInWaitMs : 60'000, gone ? -1 : wake_);
  if (end.kind == End::kWaiting) {
    if (!gone) return;  // news for the worker; the IN goes on waiting
    const auto packet = cable_.CancelPostedIn(false);
    end = packet ? End{End::kPacket, *packet} : End{};
  }
  if (end.kind == End::kPacket)
    return FinishIn(in.id, Answer::InOf(std::move(end.packet), in.length));
  FinishIn(in.id, GoneAnswer());
}

void AdapterBridge::Run() {
  for (;;) {
    uint64_t drained = 0;
    if (::read(wake_, &drained, sizeof drained) < 0) {
      // Nothing new since the last look.
    }
    Job request;
    std::optional<Job> in;
    bool cancelled = false;
    bool gone = false;
    {
      std::unique_lock<std::mutex> lock(lock_);
      running_ = false;
      changed_.notify_all();
      if (stop_) break;
      gone = gone_;
      // A request the bus completed already (cancelled) is dropped unsent.
      while (!requests_.empty() && cancelled_.erase(requests_.front().id) != 0)
        requests_.pop_front();
      if (!requests_.empty()) {
        request = std::move(requests_.front());
        requests_.pop_front();
        running_ = true;
      } else if (!ins_.empty()) {
        // A copy: the job stays first in line until its end is known.
        in = Job{ins_.front().id, nullptr, ins_.front().endpoint, ins_.front().length, nullptr};
        cancelled = cancelled_.count(in->id) != 0;
        running_ = true;
      }
    }
    if (request.run) {
      Answer answer = Open() ? request.run() : GoneAnswer();
      {
        std::lock_guard<std::mutex> lock(lock_);
        cancelled_.erase(request.id);
      }
      request.done(std::move(answer));
      continue;
    }
    if (in) {
      ServeIn(*in, cancelled, gone);
      continue;
    }
    // Nothing to do: sleep until a request, a cancel, the device's departure or the end.
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  if (inPosted_) cable_.CancelPostedIn(true);
  // What is left ends as on a device that is gone, so that no caller waits for it.
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(lock_);
    left.swap(requests_);
    left.insert(left.end(), std::make_move_iterator(ins_.begin()),
                std::make_move_iterator(ins_.end()));
    ins_.clear();
  }
  for (Job& job : left) job.done(GoneAnswer());
}

void AdapterBridge::Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) {
  Job job;
  job.id = id;
  job.run = [this, setup, out = std::move(out)] {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (gone_) return GoneAnswer();
    }
    const auto result = cable_.ControlTransfer(setup.requestType, setup.request, setup.value,
                                               setup.index, setup.length, out, kControlTimeoutMs);
    if (!result || result->status == zuno::cable::kControlNoDevice) return GoneAnswer();
    if (result->status == zuno::cable::kControlStall) return Answer::Stall();
    return Answer::Ok(result->in);
  };
  job.done = std::move(done);
  Post(std::move(job), false);
}

void AdapterBridge::Transfer(uint64_t id, uint8_t endpoint, uint32_t length,
                             std::vector<uint8_t> out, Done done) {
  Job job;
  job.id = id;
  job.done = std::move(done);
  if ((endpoint & 0x80) != 0) {
    job.endpoint = endpoint;
    job.length = length;
    return Post(std::move(job), true);
  }
  job.run = [this, endpoint, out = std::move(out)] {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (gone_) return GoneAnswer();
    }
    if (!cable_.BulkOut(endpoint, out, kBulkOutTimeoutMs)) return GoneAnswer();
    return Answer::Ok();
  };
  Post(std::move(job), false);
}

}  // namespace zbus
