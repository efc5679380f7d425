#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno settings get [--json] | set FILE.json
int RunSettingsCommand(const std::vector<std::string>& args);

}  // namespace zuno::cli
