/*
 * Builds firmware images in memory, damages them in one chosen way and checks which result code
 * the header and payload checks give. Most cases start from one complete image, patch a word or
 * byte and, where a later check is the target, recompute the header CRC so that the earlier check
 * passes. The table therefore also pins the order of the checks, which decides the code when an
 * image is wrong in two ways. The last tests go through real files in a temporary folder, covering
 * opening, the size limit and access to the sections.
 */
#include "manager/update/image_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes step by 7 and wrap at 256: seed 1 gives 1, 8, 15. A different seed per section makes
// data taken from the wrong section show up.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A valid image with every section present.
Bytes FullImage() {
  // The payload is 300 + 200 + 5000 + 128 = 5628 bytes, which with the 128-byte header makes a
  // file of 5756. The expected offsets and the patched lengths below depend on these sizes.
  const Bytes loader = Filled(300, 1), bootLoader = Filled(200, 2), firmware = Filled(5000, 3),
              eeprom = Filled(128, 4);
  return BuildImage({loader, bootLoader, 0x00010002, firmware, 0x00020003, eeprom});
}

// The CRC covers bytes 0 to 123 and sits at 124. Call it after editing the header, or the check
// stops at kImageBadHeaderCrc before it reaches the fault under test.
void ResealHeader(Bytes& f) {
  StoreLe32(&f[124], Crc32Update(0, f.data(), 124));
}

// The image is held as a function, so it is built when its case runs and not while the table is
// listed.
struct ImageCase {
  std::string name;
  std::function<Bytes()> make;
  bool loaderOnly;
  Result expected;
};
// GoogleTest finds this by argument lookup and prints the name in failure messages instead of the
// raw object.
void PrintTo(const ImageCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ImageCase> Cases() {
  auto withHeaderWord = [](size_t offset, uint32_t value) {
    // The offset and value are captured by copy because the returned maker outlives this call.
    return [offset, value] {
      Bytes f = FullImage();
      StoreLe32(&f[offset], value);
      ResealHeader(f);
      return f;
    };
  };
  // Offsets near 4 GiB catch 32-bit sums: 0xFFFFFF00 + 5000 wraps to 4744, which would seem to lie
  // inside the 5756-byte file. With loaderOnly set, a broken firmware or EEPROM entry does not
  // matter, but the loader's own entry is still checked.
  return {
      {"Valid", FullImage, false, kOk},
      {"ValidLoaderOnly", FullImage, true, kOk},
      {"EmptyFile", [] { return Bytes{}; }, false, kImageCannotOpen},
      {"ShorterThanTheHeader", [] { return Bytes(127, 0x72); }, false, kImageBadLength},
      {"WrongMagic",
       [] {
         Bytes f = FullImage();
         f[0] ^= 1;
         ResealHeader(f);
         return f;
       },
       false, kImageBadMagic},
      {"BadHeaderCrc",
       [] {
         Bytes f = FullImage();
         f[124] ^= 1;
         return f;
       },
       false, kImageBadHeaderCrc},
      {"BadPayloadCrcWithRightLength",
       [] {
         Bytes f = FullImage();
         f.back() ^= 1;
         return f;
       },
       false, kImageBadPayloadCrc},
      {"BadPayloadCrcWithWrongLengthInsideTheFile",
       [] {
         Bytes f = FullImage();
         // Both the CRC and the length are now wrong, 5618 declared against 5628 present; the
         // expected code shows that the CRC is tested first.
         StoreLe32(&f[52], LoadLe32(&f[52]) - 10);  // CRC still over the old length
         ResealHeader(f);
         return f;
       },
       false, kImageBadPayloadCrc},
      {"TrailingBytesWithRightPayloadCrc",
       [] {
         Bytes f = FullImage();
         // The CRC runs over the declared 5628 bytes and still matches, so only the comparison
         // with the file size can notice the extra byte.
         f.push_back(0);
         return f;
       },
       false, kImageBadLength},
      {"DeclaredPayloadPastTheEnd",
       [] {
         Bytes f = FullImage();
         // One byte more is declared than the file holds, so the length has to be refused before a
         // CRC is taken over it.
         StoreLe32(&f[52], LoadLe32(&f[52]) + 1);
         ResealHeader(f);
         return f;
       },
       false, kImageBadLength},
      {"DeclaredPayloadNearFourGigabytes", withHeaderWord(52, 0xFFFFFFF0u), false, kImageBadLength},
      {"LoaderSizeZeroWithOtherSectionsPresent", withHeaderWord(8, 0), false, kImageNoLoader},
      {"NoOptionalSectionsIsValid",
       [] {
         // 128 bytes is the smallest loader accepted; the optional sections may be empty while
         // their versions stay set.
         const Bytes loader = Filled(128, 9);
         return BuildImage({loader, {}, 0x00050000, {}, 0x00050000, {}});
       },
       false, kOk},
      {"EmptyPayloadWithCrcZeroPassesToTheLoaderCheck",
       [] {
         Bytes f(128, 0);
         StoreLe32(&f[0], kImageMagic);
         ResealHeader(f);
         return f;
       },
       false, kImageNoLoader},
      {"FirmwarePastTheEnd", withHeaderWord(32, 1u << 20), false, kImageBadLength},
      {"FirmwareOffsetWrapsAround", withHeaderWord(28, 0xFFFFFF00u), false, kImageBadLength},
      {"FirmwareShorterThan128", withHeaderWord(32, 127), false, kImageBadLength},
      {"LoaderPastTheEnd", withHeaderWord(4, 0xFFFFFFF0u), true, kImageBadLength},
      {"LoaderShorterThan128", withHeaderWord(8, 100), true, kImageBadLength},
      {"BrokenFirmwareIsIgnoredForLoaderOnly", withHeaderWord(32, 1u << 20), true, kOk},
      {"BrokenEepromIsIgnoredForLoaderOnly", withHeaderWord(40, 0xFFFFFFFFu), true, kOk},
  };
}

// The plain TESTs below share this name but do not use the fixture.
class ImageChecks : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageChecks, GiveTheirCode) {
  const ImageCase& c = GetParam();
  const Bytes file = c.make();
  ImageHeader header;
  EXPECT_EQ(CheckImage(file, c.loaderOnly, &header), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Crafted, ImageChecks, ::testing::ValuesIn(Cases()),
                         [](const auto& row) { return row.param.name; });

TEST(ImageChecks, EveryHeaderByteIsGuarded) {
  const Bytes good = FullImage();
  for (size_t i = 0; i < 124; ++i) {
    Bytes f = good;
    f[i] ^= 0x40;
    // Nothing is resealed here, so a flipped bit in bytes 4 to 123 breaks the header CRC, while
    // bytes 0 to 3 fail earlier as a bad magic. The null header pointer shows that the output is
    // optional.
    EXPECT_EQ(CheckImage(f, false, nullptr), i < 4 ? kImageBadMagic : kImageBadHeaderCrc)
        << "byte " << i;
  }
}

TEST(ImageChecks, HeaderDecodesTheSectionsAndVersions) {
  const Bytes image = FullImage();
  ImageHeader h;
  ASSERT_EQ(CheckImage(image, false, &h), kOk);
  EXPECT_EQ(h.loader.offset, 128u);
  EXPECT_EQ(h.loader.size, 300u);
  // Sections follow each other without padding: 128 + 300 = 428.
  EXPECT_EQ(h.bootLoader.offset, 428u);
  EXPECT_EQ(h.bootLoaderVersion(), 0x00010002u);
  EXPECT_EQ(h.firmwareVersion(), 0x00020003u);
  EXPECT_EQ(h.eeprom.size, 128u);
  EXPECT_EQ(h.payloadLength, 300u + 200 + 5000 + 128);
  Bytes round(128);
  EncodeImageHeader(h, std::span<uint8_t, 128>(round.data(), 128));
  // All 128 bytes are compared, so encoding must reproduce the header CRC as well.
  EXPECT_EQ(round, Bytes(image.begin(), image.begin() + 128));
}

TEST(ImageFile, MissingAndEmptyFilesCannotBeOpened) {
  test::TempDir dir;
  std::ofstream(dir.File("empty")).close();
  LoadedImage image;
  EXPECT_EQ(LoadImageFile(dir.File("missing"), false, &image), kImageCannotOpen);
  EXPECT_EQ(LoadImageFile(dir.File("empty"), false, &image), kImageCannotOpen);
  EXPECT_EQ(LoadImageFile(dir.path(), false, &image), kImageCannotOpen) << "a folder";
}

TEST(ImageFile, LoadsAValidFileAndHandsOutItsSections) {
  test::TempDir dir;
  const Bytes bytes = FullImage();
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // it is loaded.
  std::ofstream(dir.File("image.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  LoadedImage image;
  ASSERT_EQ(LoadImageFile(dir.File("image.bin"), false, &image), kOk);
  EXPECT_EQ(image.Section(image.header.firmware).size(), 5000u);
  // The first byte is 3 only in the firmware; the other sections start with 1, 2 and 4.
  EXPECT_EQ(image.Section(image.header.firmware)[0], Filled(5000, 3)[0]);
}

TEST(ImageFile, AFileLargerThanAnyImageIsRefusedWithoutReadingIt) {
  test::TempDir dir;
  const std::string path = dir.File("huge.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // Seeking past the end and writing one byte gives the file its size without writing all the
    // data.
    out.seekp(static_cast<std::streamoff>(kMaxImageFileSize) + 4096);
    out.put(0);
  }
  LoadedImage image;
  EXPECT_EQ(LoadImageFile(path, false, &image), kImageCannotOpen);
  EXPECT_TRUE(image.bytes.empty());
}

}  // namespace
}  // namespace zuno
