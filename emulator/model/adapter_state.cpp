/*
 * Turns an adapter's kept state into text and back, and moves that text to and from disk. Saving
 * serializes the state into a temporary file that then takes the place of the real one; loading
 * reads the whole file and hands it to the parser. The parser gathers lines by key first and
 * converts them afterwards, so their order is free, but each expected field must be present.
 * Writer and parser share the key names and the header line, so a change to one needs the same
 * change in the other.
 */
#include "emulator/model/adapter_state.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "emulator/model/device_words.h"

namespace zuno::emu {
namespace {

// Compared as a whole line, so a state that begins with anything else is refused.
constexpr const char* kHeaderLine = "zuno-adapter-emulator-state 1";

bool ParseWord(const std::string& text, uint32_t* out) {
  const auto value = ParseNumber(text);
  if (value) *out = *value;
  return value.has_value();
}

}  // namespace

std::string HexText(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High digit first: the byte 0x3A becomes "3a".
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

// A bad digit stops the loop midway, so `out` may already hold the bytes before it.
bool ParseHexBytes(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != n * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string SerializeState(const AdapterState& s) {
  std::ostringstream out;
  out << kHeaderLine << "\n";
  out << "serial " << s.serialNumber << "\n";
  out << "bootloader-version " << s.bootLoaderVersion << "\n";
  out << "firmware-version " << s.firmwareVersion << "\n";
  out << "bootloader-section " << s.bootLoader.size << " " << s.bootLoader.crc << "\n";
  out << "eeprom-section " << s.eeprom.size << " " << s.eeprom.crc << "\n";
  out << "firmware-section " << s.firmware.size << " " << s.firmware.crc << "\n";
  out << "settings " << HexText(s.settings.data(), s.settings.size()) << "\n";
  out << "ir-memory " << HexText(s.irMemory.data(), s.irMemory.size()) << "\n";
  return out.str();
}

bool ParseState(const std::string& text, AdapterState* state) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeaderLine) return false;
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Only the first space splits, so "eeprom-section 512 99" keeps "512 99" as its value for the
    // section reader below. A repeated key overwrites the earlier value, and unknown keys are
    // ignored.
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    fields[line.substr(0, space)] = line.substr(space + 1);
  }
  // Filled apart from `*state`, which is assigned only once every field has parsed.
  AdapterState s;
  auto word = [&fields](const char* key, uint32_t* out) {
    auto it = fields.find(key);
    return it != fields.end() && ParseWord(it->second, out);
  };
  auto section = [&fields](const char* key, StoredSection* out) {
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    const size_t space = it->second.find(' ');
    return space != std::string::npos && ParseWord(it->second.substr(0, space), &out->size) &&
           ParseWord(it->second.substr(space + 1), &out->crc);
  };
  if (!word("serial", &s.serialNumber) || !word("bootloader-version", &s.bootLoaderVersion) ||
      !word("firmware-version", &s.firmwareVersion) ||
      !section("bootloader-section", &s.bootLoader) || !section("eeprom-section", &s.eeprom) ||
      !section("firmware-section", &s.firmware)) {
    return false;
  }
  // For a missing key, operator[] yields an empty text, which fails the length check: the settings
  // need 2048 digits.
  if (!ParseHexBytes(fields["settings"], s.settings.data(), s.settings.size())) return false;
  if (!ParseHexBytes(fields["ir-memory"], s.irMemory.data(), s.irMemory.size())) return false;
  *state = std::move(s);
  return true;
}

bool LoadStateFile(const std::string& path, AdapterState* state, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // a new adapter: the defaults stand
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseState(text.str(), state)) {
    if (error) *error = "state file " + path + " is not a valid emulator state";
    return false;
  }
  return true;
}

bool SaveStateFile(const std::string& path, const AdapterState& state, std::string* error) {
  // Kept beside the target, so the rename stays within one directory.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SerializeState(state);
    // Pushes buffered bytes out now, so that a failed write shows in the stream state tested next.
    // The inner block then closes the file before it is renamed.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    if (error) *error = "cannot replace " + path + ": " + ec.message();
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace zuno::emu
