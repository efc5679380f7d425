#include <windows.h>

#include <string>

#include "platform/program_folder.h"
#include "platform/windows/win32_utf8.h"

namespace zuno {

// In UTF-8, as the core takes paths: the wide name, whatever the user's code page.
std::string ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // Cut short: the name did not fit.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::string() : Utf8(path.substr(0, separator));
}

}  // namespace zuno
