/*
 * Writes and reads the 12-byte mark that opens a section: magic, kind and value, as three
 * little-endian words at offsets 0, 4 and 8.
 */
#include "emulator/model/section_marks.h"

#include "emulator/model/device_words.h"

namespace zuno::emu {

std::optional<SectionMark> ReadSectionMark(std::span<const uint8_t> section) {
  if (section.size() < 12 || ReadU32(section.data()) != kSectionMarkMagic) return std::nullopt;
  const uint32_t kind = ReadU32(section.data() + 4);
  // Other numbers are no mark, so the cast below yields a named SectionKind.
  if (kind < 1 || kind > 5) return std::nullopt;
  return SectionMark{static_cast<SectionKind>(kind), ReadU32(section.data() + 8)};
}

std::vector<uint8_t> MakeMarkedSection(SectionMark mark, uint32_t size) {
  if (size < 128) size = 128;
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(mark.kind) ^ mark.value;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  // Written after the filler, which covers bytes 0 to 11 too and would otherwise wipe the mark.
  WriteU32(bytes.data(), kSectionMarkMagic);
  WriteU32(bytes.data() + 4, static_cast<uint32_t>(mark.kind));
  WriteU32(bytes.data() + 8, mark.value);
  return bytes;
}

}  // namespace zuno::emu
