// The adapter's 1024-byte settings record: its options and, for each of the car's 18
// controls, the IR command it sends in each of two sets. Valid when the CRC-32 of bytes
// 0..51 equals the word at 52.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "manager/ir/ir_controls.h"

namespace zuno {

inline constexpr size_t kSettingsRecordBytes = 1024;
inline constexpr size_t kVideoInputs = 5;
inline constexpr size_t kRecordCrcSpan = 52;

struct SettingsRecord {
  uint8_t carModel = 0;       // 0 Honda, 1 Acura
  uint8_t cursorSpeed = 0;    // 0 "1x", 1 "2x"
  uint8_t enterAtStart = 0;   // 1: the "Enter" command is sent at start
  uint8_t powerOffDelay = 0;  // tens of seconds; 0: "Power OFF" is not sent
  uint8_t startInput = 0;
  uint8_t rearCamera = 0;
  uint8_t videoInputCount = 0;
  std::array<uint8_t, kVideoInputs> inputAssignment{};
  uint8_t irTransmission = 0;
  uint8_t powerOffIrCode = 0;
  std::array<uint8_t, kCarControls> irCodeSet1{};
  std::array<uint8_t, kCarControls> irCodeSet2{};

  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

using SettingsBytes = std::array<uint8_t, kSettingsRecordBytes>;

// 1024 bytes: the fields, zeros where nothing is kept, and the CRC at 52.
SettingsBytes EncodeSettingsRecord(const SettingsRecord& record);
SettingsRecord DecodeSettingsRecord(std::span<const uint8_t, kSettingsRecordBytes> bytes);
bool SettingsRecordValid(std::span<const uint8_t, kSettingsRecordBytes> bytes);

}  // namespace zuno
