// What a user is told when Linux refuses the adapter's device node: the detail an access
// outcome carries, which the program shows beside its own words. The libraries print
// nothing themselves; the window's log and the tool's output carry it.
#pragma once

#include <string>

namespace zuno {

// The system's words on a refused node, with what fixes it on this platform.
inline std::string PermissionDeniedDetail(const std::string& node) {
  return node + ": permission denied (udev rule 60-zuno-adapter.rules not installed?)";
}

}  // namespace zuno
