// Run-time binding with dlopen/dlsym.
#pragma once

#include <dlfcn.h>

#include <string>

#include "manager/link/library_binding.h"

namespace zuno {

class DlLibraryLoader final : public LibraryLoader {
 public:
  void* Open(const std::string& path) override {
    // RTLD_NODELETE: a bound library stays loaded for the life of the process.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  void* Symbol(void* library, const char* name) override { return ::dlsym(library, name); }
};

}  // namespace zuno
