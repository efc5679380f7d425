// The IR code table: up to 40 learnt IR commands with their names, carrier frequencies and
// pulse words. The same 32768 bytes are the program's table, the adapter's IR memory from
// 0x60000 and (cut to the records in use) an IR code file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "manager/ir/ir_controls.h"

namespace zuno {

inline constexpr size_t kIrTableSize = 32768;
inline constexpr size_t kIrHeaderSize = 16;
inline constexpr size_t kIrRecordSize = 816;
inline constexpr uint32_t kMaxIrCodes = 40;
inline constexpr uint32_t kMaxPulses = 197;
inline constexpr size_t kIrNameSize = 16;
inline constexpr uint32_t kIrTableMagic = 0x434B5249;  // "IRKC" in file order

struct IrTableHeader {
  uint32_t magic = 0;
  uint32_t codeCount = 0;
  uint32_t recordSize = 0;
  uint32_t tableCrc = 0;
};

struct IrCodeRecord {
  std::array<uint8_t, kIrNameSize> name{};
  uint32_t frequency = 0;
  uint32_t pulseCount = 0;
  std::array<uint32_t, kMaxPulses> pulses{};
  uint32_t pulseCrc = 0;
};

// Field-by-field views of the table's bytes; nothing outside the 32768 bytes is touched.
class IrTable {
 public:
  std::span<uint8_t, kIrTableSize> bytes() { return bytes_; }
  std::span<const uint8_t, kIrTableSize> bytes() const { return bytes_; }

  IrTableHeader Header() const { return DecodeHeader(bytes_); }
  // Record `index` (0..39).
  IrCodeRecord Record(size_t index) const;

  static IrTableHeader DecodeHeader(std::span<const uint8_t> image);

 private:
  std::array<uint8_t, kIrTableSize> bytes_{};
};

// The record's name as text: its bytes up to the first zero (at most 16), decoded from
// Windows-1251.
std::string IrNameToString(const IrCodeRecord& record);

// Checks a table image of which `available` bytes came from its source and, if lists are
// given, fills them with "Нет" and the names (the lists are cleared first, before the
// check). Returns the number of commands; 0 for an invalid table or one without records.
uint32_t FillIrNameLists(std::span<const uint8_t> image, size_t available, StringList* names,
                         StringList* powerOff);

// Writes the header for `count` commands; returns the size of the image to save.
size_t FinalizeIrTable(IrTable& table, uint32_t count);

// Writes record `index` (0..39) of a newly learnt command: its name in Windows-1251 cut to
// 16 bytes, its frequency, at most 197 pulse words and their CRC. Nothing else changes.
void StoreIrCode(IrTable& table, size_t index, std::span<const uint32_t> pulses, uint8_t pulseCount,
                 const std::string& name, uint32_t frequency);

// Loads a table image (a file's contents, or the table itself after a read from the
// adapter) into the table, replacing it or, with `merge`, appending its records; then
// rebuilds both name lists. True when the table now holds a valid table.
[[nodiscard]] bool LoadIrTable(IrTable& table, std::span<const uint8_t> image, bool merge,
                               IrControls& controls);

// Both name lists back to "Нет" alone, every assignment back to "Нет". The table is kept.
void ResetIrLists(IrControls& controls);
// Every assignment row and the power-off choice back to "Нет"; the names lists are kept.
void ResetAssignments(IrControls& controls);

}  // namespace zuno
