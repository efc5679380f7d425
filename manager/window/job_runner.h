// Adapter jobs on one worker thread, one at a time, while the window's thread keeps
// handling events. The worker's message pump is where a job notices Disconnect, Cancel or
// a close: its waits sleep until their time is up or the window wakes them.
#pragma once

#include <QObject>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "manager/base/seams.h"

namespace zuno {

// The pump of the worker thread. There are no window events here to handle; each wait
// sleeps for its time, and Wake() ends it early.
class JobPump final : public MessagePump {
 public:
  JobPump();
  ~JobPump() override;
  void Pump() override {}
  void WaitForEvents(uint32_t maxMs) override;
  WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) override;
  // From any thread: the job's current or next wait returns at once.
  void Wake();

 private:
  std::mutex lock_;
  std::condition_variable woken_;
  bool wake_ = false;
  int wakeFd_ = -1;  // an eventfd, so that a wait on a descriptor can be woken too
};

class JobRunner {
 public:
  JobRunner();
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  bool running() const { return running_; }

  // Runs `job` on the worker and handles the window's events until it has ended: the
  // caller goes on after the job, as if it had run in place, while the window stays live.
  // False when another job runs (nothing is started then). An exception that escapes the
  // job is caught at its boundary and its text handed to `failed` on the window's thread.
  bool Run(const std::function<void()>& job, const std::function<void(const std::string&)>& failed);

 private:
  void Loop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool done_ = false;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace zuno
