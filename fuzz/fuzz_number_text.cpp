// Numbers as users and scripts type them, against a plain reference: decimal digits, or
// hexadecimal digits after "0x", nothing else, at most 32 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "manager/base/number_text.h"

namespace {

std::optional<uint32_t> Reference(const std::string& t) {
  // The prefix counts only with a digit position after it: a bare "0x" is read as decimal and
  // fails at the 'x'.
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const std::string digits = hex ? t.substr(2) : t;
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
    // Checking after each digit keeps v below 2^36 before the next check, so input of any length,
    // leading zeros included, cannot overflow it.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Comparing the optionals checks acceptance as well as value.
  if (zuno::ParseUnsigned(text) != Reference(text)) __builtin_trap();
  if (const auto version = zuno::ParseVersion(text)) {
    const std::string back =
        std::to_string(*version >> 16) + "." + std::to_string(*version & 0xFFFF);
    // Values are compared, not spellings: 0x00010002 prints as "1.2" and must parse to the same
    // number; a rejected reparse traps too.
    if (zuno::ParseVersion(back) != version) __builtin_trap();
  }
  return 0;
}
