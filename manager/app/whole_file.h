// Whole-file reading and writing, shared by image files and IR code files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zuno {

struct WholeFile {
  // The file's size in bytes; -1 when it cannot be opened or read, or no buffer can be
  // taken for it. An empty file gives 0.
  int64_t size = -1;
  // The file's first min(size, maxBytes) bytes.
  std::vector<uint8_t> bytes;
};

// Reads the file in one go, but never more than maxBytes of it, so that a huge file
// cannot exhaust memory; callers that need the whole file compare size against maxBytes.
WholeFile ReadWholeFile(const std::string& path, size_t maxBytes);

// Creates or replaces the file with exactly `data`. The bytes go to a temporary file in
// the same folder that then takes the name, so a failed write never destroys what was
// there before. Returns true on success.
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> data);

}  // namespace zuno
