// One operation per adapter command. Each is a thin call of ExecuteCommand: a failed
// command has logged its two lines already, and out-places are filled only on success.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "manager/link/command_link.h"

namespace zuno {

enum CommandCode : uint32_t {
  kCmdReadVersions = 0,
  kCmdReadSerialNumber = 1,
  kCmdReadMode = 2,
  kCmdReboot = 8,
  kCmdUploadFirst = 0x20,
  kCmdUploadBlock = 0x21,
  kCmdStartLoader = 0x22,
  kCmdCommitBootLoader = 0x30,
  kCmdCommitEeprom = 0x31,
  kCmdReadSettings = 0x50,
  kCmdWriteSettings = 0x51,
  kCmdReadMemory = 0x60,
  kCmdWriteMemory = 0x61,
  kCmdLearnIr = 0x20001,
  kCmdPlayIr = 0x20002,
};

inline constexpr size_t kUploadFirstSize = 128;
inline constexpr uint32_t kUploadBlockSize = 4096;
inline constexpr uint32_t kMemoryStepMax = 1024;
inline constexpr size_t kSettingsRecordSize = 1024;
inline constexpr size_t kLearnBufferSize = 800;
inline constexpr uint32_t kLearnExtraTimeoutMs = 200;

Result ReadVersions(CommandLink& link, uint32_t* bootLoaderVersion, uint32_t* firmwareVersion);

// major.minor of a version word (boot loader, firmware or an image's), in decimal without padding.
std::string FormatVersion(uint32_t version);
Result ReadSerialNumber(CommandLink& link, uint32_t* serialNumber);
Result ReadMode(CommandLink& link, uint32_t* mode);
Result RebootAdapter(CommandLink& link);

// Command 32: the first 128 bytes of a section, always exactly 128.
Result UploadFirstPacket(CommandLink& link, std::span<const uint8_t, kUploadFirstSize> head);
// Command 33: one further block of at most 4096 bytes; parameter 2 is always 4096.
Result UploadBlock(CommandLink& link, uint32_t blockIndex, std::span<const uint8_t> block);

Result StartLoader(CommandLink& link);
Result CommitBootLoader(CommandLink& link);
Result CommitEeprom(CommandLink& link);

// *length: capacity of `buffer` in, bytes received out (on success).
Result ReadSettingsRecord(CommandLink& link, uint8_t* buffer, uint32_t* length);
Result WriteSettingsRecord(CommandLink& link, std::span<const uint8_t> record);

// One step of a memory transfer: at most 1024 bytes at `address`.
Result ReadMemoryStep(CommandLink& link, uint32_t address, std::span<uint8_t> into);
Result WriteMemoryStep(CommandLink& link, uint32_t address, std::span<const uint8_t> bytes);

// Waits up to waitMs for a remote's button; the exchange itself waits 200 ms longer.
// *count is the number of bytes captured (on success).
Result LearnIrCode(CommandLink& link, std::span<uint8_t, kLearnBufferSize> buffer, uint32_t* count,
                   uint32_t waitMs, uint32_t secondValue);
Result PlayIrCode(CommandLink& link, std::span<const uint32_t> pulses, uint32_t frequencyHz,
                  uint32_t useIrLed);

}  // namespace zuno
