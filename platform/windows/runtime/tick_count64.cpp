// The thread library that the programs and Zorvo.dll link statically reads the system's
// 64-bit tick count at every timed wait, through its import slot. Windows has that count
// only from Vista on: imported, it would keep every image from loading on XP ("The
// procedure entry point GetTickCount64 could not be located"). This file defines the slot
// itself, so the linker takes it from here and the image imports nothing for it. The slot
// starts at a routine that binds the system's own count where the system has it, and the
// 32-bit count extended to 64 bits otherwise (or when ZUNO_FLOOR_CALLS=1 asks for the
// oldest Windows' calls everywhere), then calls it.
#include <windows.h>

#include "platform/tick_extension.h"
#include "platform/windows/runtime/floor_calls.h"

namespace {

using TickCount64Routine = ULONGLONG(WINAPI*)();

zuno::TickExtension gExtension;

ULONGLONG WINAPI ExtendedTickCount() {
  return gExtension.Extend(GetTickCount());
}

ULONGLONG WINAPI BindTickCount64();

}  // namespace

// The import slot's own name, decorated as each architecture's import library names it.
#if defined(__i386__)
#define ZUNO_TICK_COUNT64_SLOT "__imp__GetTickCount64@0"
#else
#define ZUNO_TICK_COUNT64_SLOT "__imp_GetTickCount64"
#endif
extern "C" {
TickCount64Routine zuno_tick_count64_slot __asm__(ZUNO_TICK_COUNT64_SLOT) = BindTickCount64;
}

namespace {

ULONGLONG WINAPI BindTickCount64() {
  // Through the generic routine type, which converts to any other without a warning.
  auto routine = reinterpret_cast<TickCount64Routine>(
      reinterpret_cast<void (*)()>(zuno::NewerKernel32Routine("GetTickCount64")));
  if (routine == nullptr) routine = ExtendedTickCount;
  // Two threads may bind at once: both store the same routine.
  __atomic_store_n(&zuno_tick_count64_slot, routine, __ATOMIC_RELEASE);
  return routine();
}

}  // namespace
