// The device's own arithmetic: little-endian words, the CRC-32 its packets, sections and
// records carry, and the numbers its command line and control socket take. None of it comes
// from the program's core: a fault shared by both sides would be one neither could catch.
// The CRC is zlib's, a library the program does not use for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zuno::emu {

// Little-endian words, most significant byte last.
inline uint32_t ReadWord(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
inline uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(ReadWord(p, 2));
}
inline uint32_t ReadU32(const uint8_t* p) {
  return ReadWord(p, 4);
}
inline void WriteWord(uint8_t* p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) p[i] = static_cast<uint8_t>(value & 0xFFu);
}
inline void WriteU16(uint8_t* p, uint16_t value) {
  WriteWord(p, value, 2);
}
inline void WriteU32(uint8_t* p, uint32_t value) {
  WriteWord(p, value, 4);
}

// The standard CRC-32 (reflected, polynomial 0xEDB88320) of the bytes; 0 for none.
uint32_t Checksum(std::span<const uint8_t> bytes);
inline uint32_t Checksum(const uint8_t* data, size_t length) {
  return Checksum(std::span<const uint8_t>(data, length));
}

// An unsigned 32-bit number, decimal or hexadecimal after "0x", and nothing else.
std::optional<uint32_t> ParseNumber(std::string_view text);
// A version word "MAJOR.MINOR", each part at most 65535: major in the high 16 bits.
std::optional<uint32_t> ParseVersionWord(std::string_view text);

}  // namespace zuno::emu
