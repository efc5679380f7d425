// What the tool takes from the system it runs on: the console, Ctrl-C, sleeping and waiting,
// the clock and the two access libraries. One implementation per system (host_posix.cpp,
// host_win32.cpp); the rest of the tool is the same on both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manager/link/hid_access.h"
#include "manager/link/usb_access.h"

#if defined(_WIN32)
#include "platform/windows/win32_clock.h"
#else
#include "platform/posix/steady_clock.h"
#endif

namespace zuno::cli::host {

#if defined(_WIN32)
using SystemClock = Win32Clock;
#else
using SystemClock = SteadyClock;
#endif

// The command's arguments in UTF-8, as the core takes names and paths (on Windows from the
// system's wide command line: the narrow one loses what the code page cannot show).
std::vector<std::string> Arguments(int argc, char** argv);

// Sets the console up for the tool's UTF-8 text and the progress bar's control sequences.
void PrepareConsole();
bool IsTerminal(std::FILE* stream);
// `onInterrupt` runs when the user presses Ctrl-C; it may only set a flag.
void CatchInterrupt(void (*onInterrupt)());
void SleepMs(uint32_t ms);

enum class Wait { kUnsupported, kTimeout, kReadable };
// Waits until `fd` (a library's plug-event descriptor) is readable, at most maxMs.
Wait WaitReadable(int fd, uint32_t maxMs);

// The access libraries bound for this system, or null; *lookedAt names the file that was
// looked for, for the message that it is missing.
std::unique_ptr<HidAccess> LoadHid(const std::string& folder, std::string* lookedAt);
std::unique_ptr<UsbAccess> LoadUsb(const std::string& folder, std::string* lookedAt);

}  // namespace zuno::cli::host
