// The core's Clock from the system's tick count, as the adapter's waits measure it.
#pragma once

#include <windows.h>

#include "manager/base/seams.h"

namespace zuno {

class Win32Clock final : public Clock {
 public:
  uint32_t TickCount() override { return ::GetTickCount(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace zuno
