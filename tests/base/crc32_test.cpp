/*
 * Checks Crc32 and its running form Crc32Update against published check values, against each
 * other, and against a slow bit-by-bit reference over pseudo-random data.
 */
#include "manager/base/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zuno {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, CheckValueOfTheStandardString) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
}

TEST(Crc32, NoBytesGiveZero) {
  EXPECT_EQ(Crc32Update(0, nullptr, 0), 0u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Crc32, RunningValueEqualsOneShot) {
  const auto all = Bytes("The quick brown fox jumps over the lazy dog");
  uint32_t crc = 0;
  for (size_t i = 0; i < all.size(); i += 5) {
    // The 43 bytes go in as eight chunks of 5 and a last one of 3; std::min keeps that last call
    // inside the data.
    crc = Crc32Update(crc, all.data() + i, std::min<size_t>(5, all.size() - i));
  }
  EXPECT_EQ(crc, Crc32(all));
  EXPECT_EQ(crc, 0x414FA339u);
}

// The plain bitwise definition, one bit at a time: the fast table code must agree with it
// for every length and every alignment of the data.
uint32_t BitwiseCrc(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Reflected form: the low bit leaves first, and the polynomial is folded in when that bit was
    // 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32, AgreesWithTheBitwiseDefinitionForEveryLengthAndAlignment) {
  std::vector<uint8_t> bytes(300);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after few steps, so the byte is taken from higher
    // up.
    b = static_cast<uint8_t>(x >> 16);
  }
  for (size_t offset = 0; offset < 8; ++offset) {
    // Steps of 7 still reach every remainder modulo 8, since 7 and 8 share no factor.
    for (size_t length = 0; length + offset <= bytes.size(); length += 7) {
      ASSERT_EQ(Crc32Update(0, bytes.data() + offset, length),
                BitwiseCrc(bytes.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
}  // namespace zuno
