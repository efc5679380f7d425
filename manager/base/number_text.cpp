/*
 * Parses numbers digit by digit, without the library's base detection. DigitValue answers -1 for a
 * character that is no digit of the base, and ParseUnsigned gives up at the first one.
 */
#include "manager/base/number_text.h"

namespace zuno {
namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // Letters count from 10 up, so base 10 refuses them here: 'a' gives 10, which is not below 10.
  return v < base ? v : -1;
}

}  // namespace

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
  // Decimal, whatever leading zeros it has ("010" is ten, never eight), or hexadecimal
  // after "0x"; no sign, no space of any kind.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hex ? 16 : 10;
  const size_t first = hex ? 2 : 0;
  // Stops empty text only. A bare "0x" is too short to count as hexadecimal and fails as decimal
  // at its 'x'.
  if (text.size() <= first) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const int d = DigitValue(text[i], base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so the next 64-bit step cannot overflow, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> ParseVersion(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  const std::string major = text.substr(0, dot), minor = text.substr(dot + 1);
  for (const std::string* part : {&major, &minor}) {
    // Five digits at most leave stoul nothing to throw on; 99999 passes here and fails the range
    // check below.
    if (part->find_first_not_of("0123456789") != std::string::npos || part->size() > 5)
      return std::nullopt;
  }
  const unsigned long hi = std::stoul(major), lo = std::stoul(minor);
  if (hi > 0xFFFF || lo > 0xFFFF) return std::nullopt;
  // "2.5" gives 0x00020005.
  return static_cast<uint32_t>((hi << 16) | lo);
}

}  // namespace zuno
