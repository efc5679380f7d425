/*
 * Runs one job at a time on a worker thread. Start puts the wrapped job in the single slot and
 * wakes Loop, which runs it without holding the lock; the wrapper turns an escaping exception into
 * text and posts the end. busy_ stays set until that end runs, so a waiting job is never
 * overwritten.
 */
#include "manager/form/thread_job_runner.h"

#include <exception>

namespace zuno::form {

ThreadJobRunner::ThreadJobRunner(UiThread& ui) : ui_(ui), thread_([this] { Loop(); }) {}

ThreadJobRunner::~ThreadJobRunner() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ThreadJobRunner::Loop() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || job_; });
    // A job accepted before the stop still runs: the worker leaves only once the slot is empty.
    if (!job_) return;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
  }
}

bool ThreadJobRunner::Start(std::function<void()> work,
                            std::function<void(const std::string& failure)> done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (busy_ || stop_) return false;
    busy_ = true;
    job_ = [this, work = std::move(work), done = std::move(done)]() mutable {
      std::string failure;
      try {
        work();
      } catch (const std::exception& e) {
        failure = e.what()[0] != '\0' ? e.what() : "std::exception";
      } catch (...) {
        failure = "unknown exception";
      }
      // The end is queued behind every update the job queued.
      ui_.Post([this, done = std::move(done), failure] {
        {
          std::lock_guard<std::mutex> ended(lock_);
          // Cleared before done runs, so that done can itself start the next job.
          busy_ = false;
        }
        if (done) done(failure);
      });
    };
  }
  changed_.notify_all();
  return true;
}

}  // namespace zuno::form
