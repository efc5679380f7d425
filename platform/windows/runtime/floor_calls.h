// Routines that newer Windows versions export and the oldest one each image loads on does
// not: bound at run time, never imported, so that the image loads everywhere.
#pragma once

#include <windows.h>

namespace zuno {

// Whether ZUNO_FLOOR_CALLS=1 asks for the oldest supported Windows' calls even where newer
// ones exist (how the benches run the fallbacks on a newer system).
inline bool FloorCallsForced() {
  char value[4] = {};
  const DWORD length = GetEnvironmentVariableA("ZUNO_FLOOR_CALLS", value, sizeof value);
  return length == 1 && value[0] == '1';
}

// KERNEL32's routine of that name where this system has it and no floor is forced; null
// otherwise. KERNEL32 is in every process: no load, nothing to free.
inline FARPROC NewerKernel32Routine(const char* name) {
  if (FloorCallsForced()) return nullptr;
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  return kernel32 != nullptr ? GetProcAddress(kernel32, name) : nullptr;
}

}  // namespace zuno
