// What a real adapter keeps across power cycles, and the file the emulator keeps it in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zuno::emu {

inline constexpr uint32_t kIrMemoryBase = 0x60000;
inline constexpr uint32_t kIrMemorySize = 0x8000;
inline constexpr size_t kSettingsSize = 1024;

struct StoredSection {
  uint32_t size = 0;
  uint32_t crc = 0;
  friend bool operator==(const StoredSection&, const StoredSection&) = default;
};

struct AdapterState {
  uint32_t serialNumber = 20260001;
  uint32_t bootLoaderVersion = 0x00010000;  // 1.0
  uint32_t firmwareVersion = 0x00010000;    // 1.0
  std::array<uint8_t, kSettingsSize> settings{};
  std::vector<uint8_t> irMemory = std::vector<uint8_t>(kIrMemorySize, 0);
  StoredSection bootLoader;
  StoredSection eeprom;
  StoredSection firmware;

  friend bool operator==(const AdapterState&, const AdapterState&) = default;
};

// Bytes as lower-case hexadecimal digits, and back (exactly `n` bytes, else false).
std::string HexText(const uint8_t* data, size_t n);
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n);

// A line-based text form: "key value" per line, byte blocks in hexadecimal.
std::string SerializeState(const AdapterState& state);
// Returns false (and leaves `state` as it was) for text that is not a whole state.
bool ParseState(const std::string& text, AdapterState* state);

// File helpers: a missing file is not an error for Load (the state stays as given);
// Save replaces the file atomically.
bool LoadStateFile(const std::string& path, AdapterState* state, std::string* error);
bool SaveStateFile(const std::string& path, const AdapterState& state, std::string* error);

}  // namespace zuno::emu
