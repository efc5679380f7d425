#include "manager/base/crc32.h"

#include <array>

namespace zuno {
namespace {

// Eight tables: table[0] is the classic byte table; table[k] advances a byte that lies k
// bytes further on. Eight bytes per step give the same CRC as one byte per step, several
// times faster, which keeps the CRC of a 4096-byte block small next to its transfer.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t length) {
  crc = ~crc;
  while (length >= 8) {
    // Bytes are combined explicitly, so the result does not depend on host byte order.
    const uint32_t lo = crc ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 |
                               uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
    crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
          kTables[4][lo >> 24] ^ kTables[3][data[4]] ^ kTables[2][data[5]] ^ kTables[1][data[6]] ^
          kTables[0][data[7]];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = kTables[0][(crc ^ *data++) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

}  // namespace zuno
