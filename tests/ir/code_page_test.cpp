/*
 * Compares the Windows-1251 conversion in both directions with iconv, then checks whole strings.
 * Bytes that iconv rejects must decode to the replacement character, and characters that the code
 * page lacks must encode as a question mark.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include "manager/ir/code_page_1251.h"

namespace zuno {
namespace {

// glibc's converter is the reference for every byte of the code page.
std::string IconvDecode(uint8_t byte, bool* defined) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* inPtr = in;
  char* outPtr = out;
  size_t inLeft = 1, outLeft = sizeof out;
  *defined = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  // iconv lowers outLeft by what it wrote, so the difference is the length of the UTF-8 text, and
  // 0 for a rejected byte.
  return std::string(out, sizeof out - outLeft);
}

TEST(CodePage1251, EveryByteDecodesAsGlibcDecodesIt) {
  for (int b = 1; b < 256; ++b) {
    bool defined = false;
    const std::string reference = IconvDecode(static_cast<uint8_t>(b), &defined);
    const uint8_t byte = static_cast<uint8_t>(b);
    const std::string ours = DecodeCp1251({&byte, 1});
    if (defined) {
      EXPECT_EQ(ours, reference) << "byte " << b;
      EXPECT_EQ(EncodeCp1251(ours), std::vector<uint8_t>{byte}) << "byte " << b << " back";
    } else {
      EXPECT_EQ(ours, "\xEF\xBF\xBD") << "undefined byte " << b;
    }
  }
}

TEST(CodePage1251, CyrillicNamesRoundTripAndForeignCharactersBecomeQuestionMarks) {
  const std::string name = "Громкость+ Ёё №";
  const auto bytes = EncodeCp1251(name);
  EXPECT_EQ(bytes.size(), 15u) << "one byte per character";
  EXPECT_EQ(DecodeCp1251(bytes), name);
  // Each character takes three bytes in UTF-8 but yields one mark, so the count follows
  // characters, not bytes.
  EXPECT_EQ(EncodeCp1251("日本"), (std::vector<uint8_t>{'?', '?'}));
  EXPECT_EQ(EncodeCp1251(std::string("a\xC3")), (std::vector<uint8_t>{'a', '?'})) << "broken UTF-8";
}

}  // namespace
}  // namespace zuno
