/*
 * Gives the command-line tool its console, Ctrl-C, waiting and library loading on POSIX systems,
 * with the interrupt callback held in a global because a signal handler is given no context.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "frontends/zuno/host.h"
#include "manager/link/library_binding.h"
#include "platform/posix/dl_library_loader.h"

namespace zuno::cli::host {
namespace {

void (*gOnInterrupt)() = nullptr;

void OnSignal(int) {
  if (gOnInterrupt != nullptr) gOnInterrupt();
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void PrepareConsole() {}

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) != 0;
}

void CatchInterrupt(void (*onInterrupt)()) {
  // Set before the handler is installed, so the first signal already finds it.
  gOnInterrupt = onInterrupt;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

void SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Wait WaitReadable(int fd, uint32_t maxMs) {
  pollfd p{fd, POLLIN, 0};
  // poll takes a signed int, and a negative timeout would wait without end; the cap keeps large
  // values positive.
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(maxMs, 1u << 30)));
  // A wait cut short by a signal returns -1 and counts as a timeout.
  return ready > 0 ? Wait::kReadable : Wait::kTimeout;
}

std::unique_ptr<HidAccess> LoadHid(const std::string& folder, std::string* lookedAt) {
  *lookedAt = LibraryPath(folder, kHidLibraryFile);
  DlLibraryLoader loader;
  return LoadHidLibrary(loader, folder);
}

std::unique_ptr<UsbAccess> LoadUsb(const std::string& folder, std::string* lookedAt) {
  *lookedAt = LibraryPath(folder, kUsbLibraryFile);
  DlLibraryLoader loader;
  return LoadUsbLibrary(loader, folder);
}

}  // namespace zuno::cli::host
