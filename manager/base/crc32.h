#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuno {

// Running reflected CRC-32 (polynomial 0xEDB88320). Every checksum of the adapter
// protocol, images, settings record and IR table starts it at 0; the CRC of no bytes is 0.
uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t length);

inline uint32_t Crc32(std::span<const uint8_t> bytes) {
  return Crc32Update(0, bytes.data(), bytes.size());
}

}  // namespace zuno
