// The window speaks UTF-16 to the system and UTF-8 to the core.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/win32_utf8.h"

namespace zuno::win32 {

using zuno::Utf8;
using zuno::Wide;

inline std::wstring WindowText(HWND hwnd) {
  const int length = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return text;
}

}  // namespace zuno::win32
