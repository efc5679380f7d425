// Run-time binding with LoadLibraryA/GetProcAddress.
#pragma once

#include <windows.h>

#include <bit>
#include <string>

#include "manager/link/library_binding.h"

namespace zuno {

class Win32LibraryLoader final : public LibraryLoader {
 public:
  // A bound library is never freed: it stays loaded for the life of the process.
  void* Open(const std::string& path) override { return ::LoadLibraryA(path.c_str()); }
  void* Symbol(void* library, const char* name) override {
    return std::bit_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
  }
};

}  // namespace zuno
