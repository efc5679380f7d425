// Run-time binding with LoadLibraryW/GetProcAddress; the path comes in UTF-8.
#pragma once

#include <windows.h>

#include <bit>
#include <string>

#include "manager/link/library_binding.h"
#include "platform/windows/win32_utf8.h"

namespace zuno {

class Win32LibraryLoader final : public LibraryLoader {
 public:
  // A bound library is never freed: it stays loaded for the life of the process.
  void* Open(const std::string& path) override { return ::LoadLibraryW(Wide(path).c_str()); }
  void* Symbol(void* library, const char* name) override {
    return std::bit_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
  }
};

}  // namespace zuno
