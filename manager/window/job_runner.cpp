/*
 * Hands one job at a time to a worker thread, while the caller spins a nested event loop until the
 * job's queued quit arrives. The pump gives the job waits that another thread can cut short,
 * through a flag for the condition variable and an eventfd for poll.
 */
#include "manager/window/job_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace zuno {

JobPump::JobPump() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

JobPump::~JobPump() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void JobPump::Wake() {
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

void JobPump::WaitForEvents(uint32_t maxMs) {
  std::unique_lock<std::mutex> lock(lock_);
  woken_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return wake_; });
  wake_ = false;
}

MessagePump::WaitEnd JobPump::WaitUntilReadable(int fd, uint32_t maxMs,
                                                const std::function<bool()>& stop) {
  if (wakeFd_ < 0) return WaitEnd::kUnsupported;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A wake that came before this wait ends it without polling, as kTimeout unless stop() holds.
    if (wake_) {
      wake_ = false;
      return stop() ? WaitEnd::kStopped : WaitEnd::kTimeout;
    }
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // The cap keeps the cast positive: 0xFFFFFFFF would become -1, which makes poll wait forever.
  const int ready = ::poll(fds, 2, static_cast<int>(std::min<uint32_t>(maxMs, 1u << 30)));
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(lock_);
    wake_ = false;
  }
  // A stop wins over data that is ready to read.
  if (stop()) return WaitEnd::kStopped;
  return ready > 0 && (fds[0].revents & POLLIN) != 0 ? WaitEnd::kReadable : WaitEnd::kTimeout;
}

JobRunner::JobRunner() : thread_([this] { Loop(); }) {}

JobRunner::~JobRunner() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void JobRunner::Loop() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || job_; });
    // A job already handed over still runs after stop_ is set; the thread exits only with none
    // pending.
    if (!job_) return;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    done_ = true;
    changed_.notify_all();
  }
}

bool JobRunner::Run(const std::function<void()>& job,
                    const std::function<void(const std::string&)>& failed) {
  // The nested loop can deliver a click that calls Run again; this turns it away.
  if (running_) return false;
  running_ = true;
  std::string error;
  QEventLoop loop;
  {
    std::lock_guard<std::mutex> lock(lock_);
    done_ = false;
    job_ = [&job, &error, &loop] {
      try {
        job();
      } catch (const std::exception& e) {
        error = e.what()[0] != '\0' ? e.what() : "std::exception";
      } catch (...) {
        error = "unknown exception";
      }
      // The loop ends on the window's thread, after every update the job posted.
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    };
  }
  changed_.notify_all();
  // A job that finishes before exec() starts is not missed, since its queued quit is delivered
  // only once the loop runs.
  loop.exec();
  {
    // The quit comes as the job's last act; wait for the worker to be done with it.
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return done_; });
  }
  running_ = false;
  // Cleared running_ first, so `failed` may start another job.
  if (!error.empty() && failed) failed(error);
  return true;
}

}  // namespace zuno
