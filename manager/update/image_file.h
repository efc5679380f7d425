// The image container shared by update images and the RAM loader file: a 128-byte header
// naming up to four sections, followed by the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "manager/base/result_codes.h"

namespace zuno {

inline constexpr size_t kImageHeaderSize = 128;
inline constexpr uint32_t kImageMagic = 0x65666272;  // "rbfe" in file order
inline constexpr size_t kImageHeaderCrcSpan = 124;
inline constexpr size_t kMinSectionSize = 128;
// No adapter image comes near this; a larger file is refused before it is read.
inline constexpr size_t kMaxImageFileSize = 64u * 1024 * 1024;

struct SectionDescriptor {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t third = 0;  // the version for the boot loader and the firmware; unread otherwise

  bool present() const { return size != 0; }
  friend bool operator==(const SectionDescriptor&, const SectionDescriptor&) = default;
};

struct ImageHeader {
  uint32_t magic = kImageMagic;
  SectionDescriptor loader;
  SectionDescriptor bootLoader;
  SectionDescriptor firmware;
  SectionDescriptor eeprom;
  uint32_t payloadLength = 0;
  uint32_t payloadCrc = 0;
  std::array<uint8_t, 64> unread{};  // bytes 60..123: covered by the header CRC only
  uint32_t headerCrc = 0;

  uint32_t bootLoaderVersion() const { return bootLoader.third; }
  uint32_t firmwareVersion() const { return firmware.third; }
  friend bool operator==(const ImageHeader&, const ImageHeader&) = default;
};

using ImageHeaderBytes = std::span<const uint8_t, kImageHeaderSize>;

ImageHeader DecodeImageHeader(ImageHeaderBytes bytes);
// Writes every field as it stands in `header`, the header CRC included.
void EncodeImageHeader(const ImageHeader& header, std::span<uint8_t, kImageHeaderSize> out);

// Runs the container checks over a whole file's bytes, in their fixed order, and then
// makes sure that every section the caller will send lies inside the file and is at least
// 128 bytes long (only the loader when loaderOnly). Returns 0 or an image code; nothing is
// read outside `file`.
Result CheckImage(std::span<const uint8_t> file, bool loaderOnly, ImageHeader* header);

// An image file read and checked; sections are views into `bytes`.
struct LoadedImage {
  std::vector<uint8_t> bytes;
  ImageHeader header;

  std::span<const uint8_t> Section(const SectionDescriptor& d) const {
    return std::span<const uint8_t>(bytes).subspan(d.offset, d.size);
  }
};

// Reads and checks an image file. 0x3000 for a file that cannot be read, is empty or is
// larger than any image can be.
Result LoadImageFile(const std::string& path, bool loaderOnly, LoadedImage* image);

// Builds a container from its sections, laid out one after another behind the header in
// the order loader, boot loader, firmware, EEPROM. Absent sections are empty spans.
struct ImageSections {
  std::span<const uint8_t> loader;
  std::span<const uint8_t> bootLoader;
  uint32_t bootLoaderVersion = 0;
  std::span<const uint8_t> firmware;
  uint32_t firmwareVersion = 0;
  std::span<const uint8_t> eeprom;
};
std::vector<uint8_t> BuildImage(const ImageSections& sections);

}  // namespace zuno
