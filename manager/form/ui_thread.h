// The window's thread as the form model and its jobs see it, and the wake-up of a job's
// waits. Each front end implements them with its own event loop (a queued call in Qt, a
// posted message in Win32); tests run them from a queue.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>

#include "manager/base/seams.h"

namespace zuno::form {

class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual bool OnUiThread() const = 0;
  // Queues `work` for the window's thread, after everything queued before it; it runs
  // later even when queued from that thread.
  virtual void Post(std::function<void()> work) = 0;

  // On the window's thread at once; from another thread, queued.
  void Run(std::function<void()> work) {
    if (OnUiThread()) {
      work();
    } else {
      Post(std::move(work));
    }
  }

  // Carries `work` out on the window's thread and waits for its result. What it throws
  // is thrown again on the caller's thread, never into the window's event loop.
  template <typename Work>
  auto Call(Work work) -> decltype(work()) {
    using R = decltype(work());
    if (OnUiThread()) return work();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      CallAndWait([&] {
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) std::rethrow_exception(failure);
    } else {
      R result{};
      CallAndWait([&] {
        try {
          result = work();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      if (failure) std::rethrow_exception(failure);
      return result;
    }
  }

 protected:
  // Runs `work` on the window's thread, after what was queued before, and returns when it
  // has run. Called from another thread only; `work` throws nothing.
  virtual void CallAndWait(const std::function<void()>& work) = 0;
};

// The message pump of the job's thread: there are no window events there, each wait sleeps
// for its time, and Wake() (from any thread) ends the current or next wait at once.
class JobPump : public MessagePump {
 public:
  void BetweenSteps() override {}
  virtual void Wake() = 0;
};

// Runs one adapter job at a time off the window's thread.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Starts `work`; when it has ended, `done` runs on the window's thread after everything
  // the job queued there, with the text of an exception that escaped the job (empty when
  // none). False, and nothing started, while another job runs.
  virtual bool Start(std::function<void()> work,
                     std::function<void(const std::string& failure)> done) = 0;
};

}  // namespace zuno::form
