#include "emulator/model/device_words.h"

#include <zlib.h>

#include <charconv>
#include <limits>

namespace zuno::emu {

uint32_t Checksum(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt's worth of bytes a call.
  constexpr size_t kMostAtOnce = std::numeric_limits<uInt>::max();
  for (size_t at = 0; at < bytes.size(); at += kMostAtOnce) {
    const size_t n = std::min(kMostAtOnce, bytes.size() - at);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

std::optional<uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign for an unsigned value, nor space; the whole text must be used.
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> ParseVersionWord(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view majorText = text.substr(0, dot), minorText = text.substr(dot + 1);
  // Both parts plain decimal: no "0x" inside a version.
  for (const std::string_view part : {majorText, minorText}) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  const auto major = ParseNumber(majorText), minor = ParseNumber(minorText);
  if (!major || !minor || *major > 0xFFFFu || *minor > 0xFFFFu) return std::nullopt;
  return (*major << 16) | *minor;
}

}  // namespace zuno::emu
