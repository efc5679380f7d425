#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno ir show|read|write ...
int RunIrCommand(const std::vector<std::string>& args);

}  // namespace zuno::cli
