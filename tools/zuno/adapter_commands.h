#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno connect
int RunConnect(const std::vector<std::string>& args);

}  // namespace zuno::cli
