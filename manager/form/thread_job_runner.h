// Adapter jobs on one worker thread of the standard library; each job's end is queued to
// the window's thread, so a handler that starts a job returns at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "manager/form/ui_thread.h"

namespace zuno::form {

class ThreadJobRunner final : public JobRunner {
 public:
  explicit ThreadJobRunner(UiThread& ui);
  // Waits for a job under way to end, then ends the worker.
  ~ThreadJobRunner() override;
  ThreadJobRunner(const ThreadJobRunner&) = delete;
  ThreadJobRunner& operator=(const ThreadJobRunner&) = delete;

  bool Start(std::function<void()> work,
             std::function<void(const std::string& failure)> done) override;

 private:
  void Loop();

  UiThread& ui_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_;  // the next job to run, with its end
  bool busy_ = false;          // from Start until the job's end has run on the window's thread
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zuno::form
