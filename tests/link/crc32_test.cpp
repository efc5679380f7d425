/*
 * Checks the CRC-32 against known values, on empty input and when fed in pieces.
 */
#include "manager/link/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zuno {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, CheckValueOfTheStandardString) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
}

TEST(Crc32, NoBytesGiveZero) {
  // A null pointer is fine as long as the length is 0.
  EXPECT_EQ(Crc32Update(0, nullptr, 0), 0u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Crc32, RunningValueEqualsOneShot) {
  const auto all = Bytes("The quick brown fox jumps over the lazy dog");
  uint32_t crc = 0;
  // The text has 43 bytes: eight steps of 5, then one of 3, which std::min keeps inside the text.
  for (size_t i = 0; i < all.size(); i += 5) {
    crc = Crc32Update(crc, all.data() + i, std::min<size_t>(5, all.size() - i));
  }
  EXPECT_EQ(crc, Crc32(all));
  EXPECT_EQ(crc, 0x414FA339u);
}

}  // namespace
}  // namespace zuno
