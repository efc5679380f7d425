/*
 * Checks, loads and builds adapter image files: a fixed header with four section descriptors,
 * followed by the payload they point into. Loading reads the whole file and hands it over only
 * once CheckImage accepts it. Building works in the opposite direction, appending the sections
 * first and then sealing payload and header with their CRCs. Section offsets count from the start
 * of the file, header included.
 */
#include "manager/update/image_file.h"

#include <cstring>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"
#include "manager/base/whole_file.h"

namespace zuno {
namespace {

// The magic takes 4 bytes and the four descriptors 12 each, so the payload length follows at 4 +
// 48 = 52.
constexpr size_t kOffPayloadLength = 52;
constexpr size_t kOffPayloadCrc = 56;
constexpr size_t kOffUnread = 60;
constexpr size_t kOffHeaderCrc = 124;

SectionDescriptor LoadDescriptor(const uint8_t* p) {
  return SectionDescriptor{LoadLe32(p), LoadLe32(p + 4), LoadLe32(p + 8)};
}

void StoreDescriptor(uint8_t* p, const SectionDescriptor& d) {
  StoreLe32(p, d.offset);
  StoreLe32(p + 4, d.size);
  StoreLe32(p + 8, d.third);
}

// For example, offset 0xFFFFFF80 with size 0x100 would wrap to 0x80 in 32 bits and seem to fit.
bool FitsInFile(const SectionDescriptor& d, size_t fileSize) {
  // In 64 bits: offset + size must not wrap around past 2^32 into the file.
  return d.size >= kMinSectionSize && uint64_t{d.offset} + d.size <= fileSize;
}

}  // namespace

ImageHeader DecodeImageHeader(ImageHeaderBytes bytes) {
  const uint8_t* p = bytes.data();
  ImageHeader h;
  h.magic = LoadLe32(p);
  h.loader = LoadDescriptor(p + 4);
  h.bootLoader = LoadDescriptor(p + 16);
  h.firmware = LoadDescriptor(p + 28);
  h.eeprom = LoadDescriptor(p + 40);
  h.payloadLength = LoadLe32(p + kOffPayloadLength);
  h.payloadCrc = LoadLe32(p + kOffPayloadCrc);
  std::memcpy(h.unread.data(), p + kOffUnread, h.unread.size());
  h.headerCrc = LoadLe32(p + kOffHeaderCrc);
  return h;
}

void EncodeImageHeader(const ImageHeader& h, std::span<uint8_t, kImageHeaderSize> out) {
  uint8_t* p = out.data();
  StoreLe32(p, h.magic);
  StoreDescriptor(p + 4, h.loader);
  StoreDescriptor(p + 16, h.bootLoader);
  StoreDescriptor(p + 28, h.firmware);
  StoreDescriptor(p + 40, h.eeprom);
  StoreLe32(p + kOffPayloadLength, h.payloadLength);
  StoreLe32(p + kOffPayloadCrc, h.payloadCrc);
  std::memcpy(p + kOffUnread, h.unread.data(), h.unread.size());
  StoreLe32(p + kOffHeaderCrc, h.headerCrc);
}

// The tests run from the cheapest and most basic to the most specific, and each relies on those
// before it; the first that fails decides the code returned. *header is written only on success
// and may be null.
Result CheckImage(std::span<const uint8_t> file, bool loaderOnly, ImageHeader* header) {
  if (file.empty()) return kImageCannotOpen;
  // Too short to hold a header: no header field may be read.
  if (file.size() < kImageHeaderSize) return kImageBadLength;
  const uint8_t* p = file.data();
  if (LoadLe32(p) != kImageMagic) return kImageBadMagic;
  // Checked before any length or offset is used, so a damaged header is reported as such and not
  // as a bad length.
  if (Crc32Update(0, p, kImageHeaderCrcSpan) != LoadLe32(p + kOffHeaderCrc)) {
    return kImageBadHeaderCrc;
  }
  const ImageHeader h = DecodeImageHeader(file.first<kImageHeaderSize>());
  // A declared payload that runs past the end of the file is refused before any CRC is
  // computed over bytes that are not there.
  if (uint64_t{h.payloadLength} + kImageHeaderSize > file.size()) return kImageBadLength;
  if (Crc32Update(0, p + kImageHeaderSize, h.payloadLength) != h.payloadCrc) {
    return kImageBadPayloadCrc;
  }
  // Only bytes left over after the payload can fail here, the opposite case having returned above.
  // If 1000 bytes are declared and 1010 follow the header, the CRC is taken over the first 1000
  // and the file is then refused.
  if (uint64_t{h.payloadLength} + kImageHeaderSize != file.size()) return kImageBadLength;
  if (h.loader.size == 0) return kImageNoLoader;

  // Every section that will be sent must lie inside the file and carry its first
  // 128-byte packet; the RAM loader file only ever sends its loader.
  if (!FitsInFile(h.loader, file.size())) return kImageBadLength;
  if (!loaderOnly) {
    // These three are optional: an absent one is skipped, a present one must fit.
    for (const SectionDescriptor* d : {&h.bootLoader, &h.firmware, &h.eeprom}) {
      if (d->present() && !FitsInFile(*d, file.size())) return kImageBadLength;
    }
  }
  if (header != nullptr) *header = h;
  return kOk;
}

Result LoadImageFile(const std::string& path, bool loaderOnly, LoadedImage* image) {
  WholeFile file = ReadWholeFile(path, kMaxImageFileSize, Oversized::kRefuse);
  // An empty or oversized file gets the same code as one that cannot be opened.
  if (file.size <= 0 || static_cast<uint64_t>(file.size) > kMaxImageFileSize) {
    return kImageCannotOpen;
  }
  ImageHeader header;
  const Result result = CheckImage(file.bytes, loaderOnly, &header);
  if (result != kOk) return result;
  // Reached only after every check, so a failure leaves *image untouched. Bytes and header belong
  // together, as the descriptors are offsets into these bytes.
  image->bytes = std::move(file.bytes);
  image->header = header;
  return kOk;
}

// Does not validate its input: with an empty loader it still returns an image, which CheckImage
// refuses with kImageNoLoader.
std::vector<uint8_t> BuildImage(const ImageSections& s) {
  // Room for the header is reserved first, so out.size() is already the file offset of the next
  // section. After a loader of 300 bytes the next one starts at kImageHeaderSize + 300.
  std::vector<uint8_t> out(kImageHeaderSize);
  ImageHeader h;
  auto append = [&out](std::span<const uint8_t> bytes, uint32_t third) {
    // An empty section keeps offset and size 0 but still carries its third word.
    SectionDescriptor d{0, 0, third};
    if (!bytes.empty()) {
      d.offset = static_cast<uint32_t>(out.size());
      d.size = static_cast<uint32_t>(bytes.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return d;
  };
  h.loader = append(s.loader, 0);
  h.bootLoader = append(s.bootLoader, s.bootLoaderVersion);
  h.firmware = append(s.firmware, s.firmwareVersion);
  h.eeprom = append(s.eeprom, 0);
  h.payloadLength = static_cast<uint32_t>(out.size() - kImageHeaderSize);
  h.payloadCrc = Crc32Update(0, out.data() + kImageHeaderSize, h.payloadLength);
  // Taken after the last append, because growing the vector may move its storage and leave the
  // span dangling.
  std::span<uint8_t, kImageHeaderSize> head(out.data(), kImageHeaderSize);
  EncodeImageHeader(h, head);
  // Must be last: it is computed over the encoded header and overwrites the headerCrc value that
  // EncodeImageHeader has just stored.
  StoreLe32(out.data() + kOffHeaderCrc, Crc32Update(0, out.data(), kImageHeaderCrcSpan));
  return out;
}

}  // namespace zuno
