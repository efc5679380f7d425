// What an operation on the adapter's USB or HID device came to, as every access layer
// reports it: a small set of cases the program acts on, and the system's own words beside
// them. The run-time libraries' interface turns this into its non-zero/zero status and its
// last-error text only where a call leaves the library; the texts the user reads are the
// core's (AccessStatusDescription, beside the result codes' descriptions).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zuno {

// The values cross the run-time libraries' interface (USB_LastStatus): never renumber.
enum class AccessStatus : int32_t {
  kDone = 0,
  kNoDevice = 1,       // no such device is present
  kAccessRefused = 2,  // the system refused its device node to this user
  kBusy = 3,           // another program or driver holds it
  kTimeOut = 4,        // nothing within the caller's time-out
  kGone = 5,           // it left (unplugged, re-enumerated) while in use
  kStalled = 6,        // the endpoint stalled
  kIoError = 7,        // anything else the system reported
};
inline constexpr int32_t kLastAccessStatus = static_cast<int32_t>(AccessStatus::kIoError);

struct AccessResult {
  AccessStatus status = AccessStatus::kDone;
  // What the system said: the device node, its error, the library's code; never UI text.
  std::string detail;

  bool ok() const { return status == AccessStatus::kDone; }
};

inline AccessResult AccessDone() {
  return {};
}
inline AccessResult AccessFailed(AccessStatus status, std::string detail = {}) {
  return AccessResult{status, std::move(detail)};
}

// The status a number read across the libraries' interface stands for; an unknown number
// is an I/O error, never success.
constexpr AccessStatus AccessStatusFromNumber(int32_t number) {
  return number >= 0 && number <= kLastAccessStatus ? static_cast<AccessStatus>(number)
                                                    : AccessStatus::kIoError;
}

}  // namespace zuno
