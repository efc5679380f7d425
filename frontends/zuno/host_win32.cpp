// clang-format off
#include <io.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "frontends/zuno/host.h"
#include "manager/link/library_binding.h"
#include "platform/windows/win32_hid_access.h"
#include "platform/windows/win32_library_loader.h"

namespace zuno::cli::host {
namespace {

void (*gOnInterrupt)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (gOnInterrupt != nullptr) gOnInterrupt();
  return TRUE;  // handled: the process goes on and ends its command cleanly
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);  // the terminator
    args.push_back(std::move(utf8));
  }
  ::LocalFree(wide);
  return args;
}

void PrepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  // The progress bar redraws its row with control sequences; a console that does not take
  // them counts as no terminal, and gets no bar.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(err, &mode))
    ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool IsTerminal(std::FILE* stream) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  return ::_isatty(::_fileno(stream)) != 0 && ::GetConsoleMode(h, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void CatchInterrupt(void (*onInterrupt)()) {
  gOnInterrupt = onInterrupt;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void SleepMs(uint32_t ms) {
  ::Sleep(ms);
}

// The library has no plug-event descriptor here: the wait looks on its short period.
Wait WaitReadable(int, uint32_t) {
  return Wait::kUnsupported;
}

std::unique_ptr<HidAccess> LoadHid(const std::string&, std::string* lookedAt) {
  *lookedAt = SystemHidLibraryPath();
  Win32LibraryLoader loader;
  return LoadWin32HidAccess(loader);
}

std::unique_ptr<UsbAccess> LoadUsb(const std::string& folder, std::string* lookedAt) {
  *lookedAt = LibraryPath(folder, kUsbLibraryFile);
  Win32LibraryLoader loader;
  return LoadUsbLibrary(loader, folder);
}

}  // namespace zuno::cli::host
