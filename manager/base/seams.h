// What the core needs from the platform besides the two run-time libraries: time, the
// point between the steps of a long sequence with its waits, and progress bars. The
// window's jobs, the terminal and the tests each implement them.
#pragma once

#include <cstdint>
#include <functional>

namespace zuno {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds from an arbitrary start; wraps around like a 32-bit tick count.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t ms) = 0;
};

class MessagePump {
 public:
  virtual ~MessagePump() = default;
  // Called between two steps of a long sequence (blocks of an upload, commands of a memory
  // transfer, passes of a device wait): the platform handles what came meanwhile, such as
  // a terminal's interrupt. The window's jobs run off its thread and have nothing to do
  // here; they are stopped through the waits.
  virtual void BetweenSteps() = 0;
  // Handles events as they come for at most maxMs: a pause between the passes of a wait
  // that keeps the window live without keeping a core busy.
  virtual void WaitForEvents(uint32_t maxMs) = 0;

  enum class WaitEnd { kReadable, kStopped, kTimeout, kUnsupported };
  // Handles events as they come until `fd` is readable, `stop` holds after an event was
  // handled, or maxMs passed, without keeping a core busy. A pump that cannot watch a
  // descriptor answers kUnsupported at once.
  virtual WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) {
    (void)fd;
    (void)maxMs;
    (void)stop;
    return WaitEnd::kUnsupported;
  }
};

class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void SetMaximum(uint32_t maximum) = 0;
  virtual void SetPosition(uint32_t position) = 0;
  virtual uint32_t Position() const = 0;
};

}  // namespace zuno
