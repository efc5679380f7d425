/*
 * Pins the exact grammar of ParseUnsigned and ParseVersion: the values at the edges of 32 and 16
 * bits, and the near misses that must be refused whole rather than read up to the first bad
 * character.
 */
#include "manager/base/number_text.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(NumberText, UnsignedNumbers) {
  EXPECT_EQ(ParseUnsigned("0"), 0u);
  EXPECT_EQ(ParseUnsigned("4294967295"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseUnsigned("0x104"), 0x104u);
  EXPECT_EQ(ParseUnsigned("0XfF"), 0xFFu);
  EXPECT_EQ(ParseUnsigned("010"), 10u) << "leading zeros are decimal, not octal";
  EXPECT_EQ(ParseUnsigned("0009"), 9u);
  EXPECT_EQ(ParseUnsigned("0xFFFFFFFF"), 0xFFFFFFFFu);
  for (const char* bad :
       {"",      "-1",  "+1",  " 1",         "1 ",          "\f1",
        "\t1",   "\n1", "1\n", "4294967296", "0x100000000", "99999999999999999999",
        "12abc", "0x",  "x10", "0b1",        "1e3",         "0x-1",
        "0x 1",  "ff",  "1.0"}) {
    EXPECT_FALSE(ParseUnsigned(bad)) << bad;
  }
}

TEST(NumberText, Versions) {
  // The major part fills the high 16 bits: 1 * 65536 + 2 = 0x00010002. So 65536.0 has no room and
  // is refused.
  EXPECT_EQ(ParseVersion("1.2"), 0x00010002u);
  EXPECT_EQ(ParseVersion("65535.65535"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseVersion("0.9"), 9u);
  for (const char* bad : {"", "1", "1.", ".2", "1.2.3", "65536.0", "1.-2", "a.b", "1.2x"}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace zuno
