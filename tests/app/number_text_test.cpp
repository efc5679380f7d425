/*
 * Pins the numbers ParseUnsigned and ParseVersion give for well-formed strings, and runs lists of
 * malformed ones through both, each of which must give a result that tests false.
 */
#include "manager/app/number_text.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(NumberText, UnsignedNumbers) {
  EXPECT_EQ(ParseUnsigned("0"), 0u);
  EXPECT_EQ(ParseUnsigned("4294967295"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseUnsigned("0x104"), 0x104u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "4294967296", "12abc", "0x"}) {
    EXPECT_FALSE(ParseUnsigned(bad)) << bad;
  }
}

TEST(NumberText, Versions) {
  EXPECT_EQ(ParseVersion("1.2"), 0x00010002u);
  EXPECT_EQ(ParseVersion("65535.65535"), 0xFFFFFFFFu);
  // A zero major part adds nothing: 0 * 65536 + 9.
  EXPECT_EQ(ParseVersion("0.9"), 9u);
  for (const char* bad : {"", "1", "1.", ".2", "1.2.3", "65536.0", "1.-2", "a.b", "1.2x"}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace zuno
