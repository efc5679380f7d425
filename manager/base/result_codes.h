// Result codes of adapter operations: 0 is success; the link, image and reconnection
// ranges are the program's own; any other non-zero value is the adapter's status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "manager/base/access_status.h"

namespace zuno {

// A distinct type, so that a result cannot be mixed up with a count or a flag, and one left
// unlooked-at is a compile error. Its value is the numeric code the log and the library
// interface show (ResultCode, FormatResultCode); Result{n} makes one from a number.
enum class [[nodiscard]] Result : uint32_t{};

constexpr uint32_t ResultCode(Result result) {
  return static_cast<uint32_t>(result);
}

inline constexpr Result kOk{0};

// The adapter's own status for "runs in ramboot mode".
inline constexpr Result kStatusRamboot{2};

// Link codes. They jump from 0x2009 to 0x2010 on purpose: nothing lies between them.
inline constexpr Result kLinkOutOfMemory{0x2001};
inline constexpr Result kLinkWriteFailed{0x2002};
inline constexpr Result kLinkReadFailed{0x2003};
inline constexpr Result kLinkShortResponse{0x2004};
inline constexpr Result kLinkBadSync{0x2005};
inline constexpr Result kLinkBadHeaderCrc{0x2006};
inline constexpr Result kLinkResponseTooLong{0x2007};
inline constexpr Result kLinkLengthMismatch{0x2008};
inline constexpr Result kLinkBadDataCrc{0x2009};
inline constexpr Result kLinkBufferTooSmall{0x2010};

// Image codes; kImageNotNewer is a decision, not an error.
inline constexpr Result kImageCannotOpen{0x3000};
inline constexpr Result kImageBadMagic{0x3001};
inline constexpr Result kImageBadHeaderCrc{0x3002};
inline constexpr Result kImageBadPayloadCrc{0x3003};
inline constexpr Result kImageBadLength{0x3004};
inline constexpr Result kImageNoLoader{0x3005};
inline constexpr Result kImageNotNewer{0x3006};

// The adapter did not come back after its loader started / came back in another mode.
inline constexpr Result kAdapterNotBack{0x4000};
inline constexpr Result kAdapterWrongMode{0x4001};

// The symbolic name of a program code ("LinkBadSync"), or an empty view for a code that
// is the adapter's own status.
std::string_view ResultName(Result code);

// What a program code means, in a short Russian phrase a user can act on ("это не образ
// обновления: неверная сигнатура"); empty for codes that have none.
std::string_view ResultDescription(Result code);

// What an access status means to the user, in the log's Russian ("устройство занято другой
// программой"); empty for kDone.
std::string_view AccessStatusDescription(AccessStatus status);

// The log's reason for a failed access: the description, and the system's words after it.
std::string AccessReason(const AccessResult& result);

// "0x" and exactly eight upper-case hexadecimal digits, as every log line shows a code.
std::string FormatResultCode(Result code);

// The code as FormatResultCode shows it, with its name when it has one (test messages).
std::ostream& operator<<(std::ostream& out, Result code);

}  // namespace zuno
