// A 64-bit millisecond count made from the system's 32-bit one, which wraps every 49.7
// days: the oldest Windows the programs start on has no 64-bit count of its own. Each
// reading adds the time since the previous one, taken modulo 2^32, so a wrap between two
// readings is just more time. A reader that was overtaken by a later one (its 32-bit
// value is behind the stored one) gets its own, earlier, 64-bit time and stores nothing.
// Correct as long as some reading happens at least every 24.8 days (half the wrap): the
// thread library reads it at every timed wait, whose deadlines lie days apart at most.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuno {

class TickExtension {
 public:
  uint64_t Extend(uint32_t now) {
    uint64_t seen = last_.load(std::memory_order_acquire);
    for (;;) {
      // The first reading is taken as is: the count started with the system.
      if (seen == kNone) {
        if (last_.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) return now;
        continue;
      }
      const auto delta = static_cast<int32_t>(now - static_cast<uint32_t>(seen));
      const uint64_t extended = seen + static_cast<uint64_t>(static_cast<int64_t>(delta));
      if (delta <= 0) return extended;
      if (last_.compare_exchange_weak(seen, extended, std::memory_order_acq_rel)) return extended;
    }
  }

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  std::atomic<uint64_t> last_{kNone};
};

}  // namespace zuno
