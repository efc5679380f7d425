/*
 * Sleeps the job thread until a wake-up, a readable descriptor or a timeout ends the wait. Wake()
 * records itself twice, in wake_ under lock_ and in the eventfd's counter, since a condition
 * variable cannot end a poll(). A Wake() made before a wait stays in wake_ and ends that wait at
 * once.
 */
#include "frontends/qt/event_job_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zuno {

EventJobPump::EventJobPump() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventJobPump::~EventJobPump() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventJobPump::Wake() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    wake_ = true;
  }
  woken_.notify_all();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void EventJobPump::WaitForEvents(uint32_t maxMs) {
  std::unique_lock<std::mutex> lock(lock_);
  woken_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return wake_; });
  wake_ = false;
}

MessagePump::WaitEnd EventJobPump::WaitUntilReadable(int fd, uint32_t maxMs,
                                                     const std::function<bool()>& stop) {
  if (wakeFd_ < 0) return WaitEnd::kUnsupported;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (wake_) {
      wake_ = false;
      // stop() runs under lock_ here, so it must not call Wake().
      return stop() ? WaitEnd::kStopped : WaitEnd::kTimeout;
    }
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // The cap keeps a large maxMs from turning negative, which poll() takes as no limit: 0xFFFFFFFF
  // would become -1.
  const int ready = ::poll(fds, 2, static_cast<int>(std::min<uint32_t>(maxMs, 1u << 30)));
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(lock_);
    wake_ = false;
  }
  if (stop()) return WaitEnd::kStopped;
  return ready > 0 && (fds[0].revents & POLLIN) != 0 ? WaitEnd::kReadable : WaitEnd::kTimeout;
}

}  // namespace zuno
