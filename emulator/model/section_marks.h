// How the emulator recognises what a section holds. A real adapter runs the code it is
// sent; the emulator instead reads a small mark at the start of each section that tells
// it which program the section stands for and which mode or version that program has.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zuno::emu {

inline constexpr uint32_t kSectionMarkMagic = 0x554D455A;  // "ZEMU" in file order

enum class SectionKind : uint32_t {
  kRamLoader = 1,     // value: the mode the loader reports (4)
  kUpdateLoader = 2,  // value: the mode the loader reports (2)
  kBootLoader = 3,    // value: version word
  kFirmware = 4,      // value: version word
  kEeprom = 5,        // value: unused
};

struct SectionMark {
  SectionKind kind;
  uint32_t value;
};

// Reads the mark from the first bytes of a section, if it carries one.
std::optional<SectionMark> ReadSectionMark(std::span<const uint8_t> section);

// A section of `size` bytes (at least 128) that starts with the mark; the rest is a
// deterministic filler so that sizes and CRCs are reproducible.
std::vector<uint8_t> MakeMarkedSection(SectionMark mark, uint32_t size);

}  // namespace zuno::emu
