// Numbers as users and scripts type them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zuno {

// A 32-bit unsigned number in decimal, or in hexadecimal after "0x"; nothing else around it.
std::optional<uint32_t> ParseUnsigned(const std::string& text);

// A version word written "MAJOR.MINOR" (each 0..65535): major in the high 16 bits.
std::optional<uint32_t> ParseVersion(const std::string& text);

}  // namespace zuno
