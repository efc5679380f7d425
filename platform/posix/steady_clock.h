// The tick count and sleep of the core's Clock, from the monotonic clock.
#pragma once

#include <chrono>
#include <thread>

#include "manager/base/seams.h"

namespace zuno {

class SteadyClock final : public Clock {
 public:
  uint32_t TickCount() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace zuno
