// The command packet: a 56-byte header, then exactly "data length" bytes of data.
// Requests and responses share the layout; the word at offset 8 is the command code in a
// request and the adapter's status in a response.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "manager/base/result_codes.h"

namespace zuno {

inline constexpr size_t kHeaderSize = 56;
inline constexpr size_t kHeaderCrcSpan = 52;  // the header CRC covers bytes 0..51
inline constexpr uint16_t kPacketSync = 0xAAAA;
inline constexpr size_t kResponseBufferSize = 8192;
inline constexpr size_t kMaxResponseData = kResponseBufferSize - kHeaderSize;

struct CommandHeader {
  uint16_t sync = kPacketSync;
  uint8_t reserved0 = 0;
  uint8_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t command = 0;              // command code in a request, status in a response
  std::array<uint32_t, 8> params{};  // parameters 1..8 at params[0..7]
  uint32_t dataLength = 0;
  uint32_t dataCrc = 0;
  uint32_t headerCrc = 0;

  uint32_t status() const { return command; }
  uint32_t param(int number) const { return params[static_cast<size_t>(number - 1)]; }

  friend bool operator==(const CommandHeader&, const CommandHeader&) = default;
};

using HeaderBytes = std::span<uint8_t, kHeaderSize>;
using ConstHeaderBytes = std::span<const uint8_t, kHeaderSize>;

// Field-by-field encoding; the header CRC field is written as it stands in `header`.
void EncodeHeader(const CommandHeader& header, HeaderBytes out);
CommandHeader DecodeHeader(ConstHeaderBytes bytes);

// CRC-32 of bytes 0..51 of an encoded header.
uint32_t HeaderCrcOf(ConstHeaderBytes bytes);

// Builds a complete packet (request or, in the emulator, response): sync, the command
// or status word, parameters 1..3, data length and data CRC, header CRC last.
struct PacketFields {
  uint32_t command = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  std::span<const uint8_t> data;
};

// Size of the packet EncodePacket writes for `fields`.
inline size_t PacketSize(const PacketFields& fields) {
  return kHeaderSize + fields.data.size();
}

// Writes PacketSize(fields) bytes to `out`, which must hold that many.
void EncodePacket(const PacketFields& fields, std::span<uint8_t> out);

// A received packet that passed every check: its header and a view of its data inside
// the bytes that were checked.
struct CheckedPacket {
  CommandHeader header;
  std::span<const uint8_t> data;
};

// Runs the response checks in their fixed order over `received` bytes: short, sync,
// header CRC, length over the response buffer, exact length, data CRC. Returns 0 and
// fills `packet`, or the link code of the first check that failed. Never reads beyond
// `received`.
Result CheckPacket(std::span<const uint8_t> received, CheckedPacket* packet);

}  // namespace zuno
