#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno image pack|show|check ...
int RunImageCommand(const std::vector<std::string>& args);

}  // namespace zuno::cli
