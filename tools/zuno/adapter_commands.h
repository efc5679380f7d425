#pragma once

#include <string>
#include <vector>

namespace zuno::cli {

// zuno connect
int RunConnect(const std::vector<std::string>& args);
// zuno update IMAGE [--force] [--dry-run]
int RunUpdate(const std::vector<std::string>& args);

}  // namespace zuno::cli
