#pragma once

#include <string>

namespace zuno {

// The folder that holds the running executable, without a trailing separator; empty
// when it cannot be found.
std::string ProgramFolder();

}  // namespace zuno
