// The job thread's pump of the Qt window on Linux: waits sleep on a condition variable or
// in poll(), and an eventfd lets Wake() end a wait on a device's descriptor too.
#pragma once

#include <condition_variable>
#include <mutex>

#include "manager/form/ui_thread.h"

namespace zuno {

class EventJobPump final : public form::JobPump {
 public:
  EventJobPump();
  ~EventJobPump() override;
  EventJobPump(const EventJobPump&) = delete;
  EventJobPump& operator=(const EventJobPump&) = delete;

  void WaitForEvents(uint32_t maxMs) override;
  WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) override;
  void Wake() override;

 private:
  std::mutex lock_;
  std::condition_variable woken_;
  bool wake_ = false;
  int wakeFd_ = -1;
};

}  // namespace zuno
