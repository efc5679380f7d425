/*
 * Takes the parent of the /proc/self/exe link's target: /opt/app/tool gives /opt/app.
 */
#include "platform/program_folder.h"

#include <filesystem>
#include <system_error>

namespace zuno {

std::string ProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace zuno
