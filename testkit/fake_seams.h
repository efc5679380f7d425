// A clock the test moves, and a pump that records and can run a handler in the middle of
// a wait (as a click would).
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "manager/base/seams.h"

namespace zuno::test {

class FakeClock final : public Clock {
 public:
  uint32_t TickCount() override { return now; }
  void Sleep(uint32_t ms) override {
    sleeps += ms;
    now += ms;
  }
  uint32_t now = 0;
  uint32_t sleeps = 0;
};

class FakePump final : public MessagePump {
 public:
  explicit FakePump(FakeClock* clock = nullptr) : clock_(clock) {}
  void BetweenSteps() override {
    ++pumps;
    if (onPump) onPump();
  }
  void WaitForEvents(uint32_t maxMs) override {
    ++waits;
    if (clock_ != nullptr) clock_->now += maxMs;
  }
  int pumps = 0;
  int waits = 0;
  std::function<void()> onPump;

 private:
  FakeClock* clock_;
};

// Real time: the pause between passes sleeps, and a wait for a descriptor sleeps in poll,
// as the terminal's pump does. `watchesDescriptors` false plays a pump that cannot.
class SleepingPump final : public MessagePump {
 public:
  void BetweenSteps() override { ++pumps; }
  void WaitForEvents(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) override {
    if (!watchesDescriptors) return WaitEnd::kUnsupported;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(maxMs));
    if (stop()) return WaitEnd::kStopped;
    return ready > 0 ? WaitEnd::kReadable : WaitEnd::kTimeout;
  }
  int pumps = 0;
  bool watchesDescriptors = true;
};

}  // namespace zuno::test
