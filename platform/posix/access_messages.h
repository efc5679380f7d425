// What a user is told when Linux refuses the adapter's device node: a hint on standard
// error once per process, and the detail the program shows beside its own words.
#pragma once

#include <cstdio>
#include <string>

namespace zuno {

// The system's words on a refused node, with what fixes it on this platform.
inline std::string PermissionDeniedDetail(const std::string& node) {
  return node + ": permission denied (udev rule 60-zuno-adapter.rules not installed?)";
}

inline void ReportPermissionDenied(const std::string& node) {
  static bool told = false;  // once per process is enough; the wait retries many times
  if (told) return;
  told = true;
  std::fprintf(stderr,
               "ZUNO: permission denied on %s (ZUNO adapter, vendor 1a92).\n"
               "Install the udev rule that lets the logged-in user reach the adapter:\n"
               "  sudo install -m 644 packaging/60-zuno-adapter.rules /etc/udev/rules.d/\n"
               "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
               "then unplug and plug the adapter in again. Without a desktop session (over\n"
               "SSH), use the rule's group lines instead and join the group \"zuno\".\n",
               node.c_str());
}

}  // namespace zuno
