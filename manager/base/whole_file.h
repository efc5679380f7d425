// Whole-file reading and writing, shared by image files, IR code files and profiles. This
// is the one place where the core touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zuno {

struct WholeFile {
  // The file's size in bytes; -1 when it cannot be opened or read, is no regular file, or
  // no buffer can be taken for it. An empty file gives 0.
  int64_t size = -1;
  // The file's first min(size, maxBytes) bytes (none when an oversized file is refused).
  std::vector<uint8_t> bytes;
};

// What ReadWholeFile does with a file larger than maxBytes.
enum class Oversized {
  kReadHead,  // reads its first maxBytes bytes
  kRefuse,    // reads nothing: size tells the caller how large it is
};

// Reads a regular file in one go, but never more than maxBytes of it, so that a huge file
// cannot exhaust memory. Folders, pipes and devices are refused without waiting on them.
WholeFile ReadWholeFile(const std::string& path, size_t maxBytes,
                        Oversized oversized = Oversized::kReadHead);

// Creates or replaces the file with exactly `data`. Where it can be done faithfully, the
// bytes go to a temporary file in the target's folder that then takes the target's place,
// with the target's mode and group, so a failed write never destroys what was there
// before; a symbolic link is followed and stays a link. Where it cannot (a folder the user
// may not write, a file with other hard links, an owner or group that cannot be kept,
// something other than a regular file), the file is written in place. True on success.
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> data);

}  // namespace zuno
