#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno settings get [--json] | set FILE.json
int RunSettingsCommand(const std::vector<std::string>& args);
// zuno ir learn NAME [--freq HZ] | play INDEX|NAME [--no-led]
int RunIrLearn(const std::vector<std::string>& args);
int RunIrPlay(const std::vector<std::string>& args);

}  // namespace zuno::cli
