#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno ir show FILE [--json] | read FILE | write FILE | learn NAME [--freq HZ] |
// play INDEX|NAME [--no-led]
int RunIrCommand(const std::vector<std::string>& args);

}  // namespace zuno::cli
