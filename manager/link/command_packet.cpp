/*
 * Turns command headers and packets into little-endian bytes and back, and checks a received
 * packet before its contents are used. A packet is a fixed header followed by optional data, with
 * one CRC for the data and another for the header. Encoding and decoding share the offsets below,
 * so a change to the layout must reach both.
 */
#include "manager/link/command_packet.h"

#include <cstring>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"

namespace zuno {
namespace {

constexpr size_t kOffCommand = 8;
// The parameters have the 32 bytes up to offset 44, room for eight 32-bit words; EncodePacket sets
// the first three.
constexpr size_t kOffParams = 12;
constexpr size_t kOffDataLength = 44;
constexpr size_t kOffDataCrc = 48;
constexpr size_t kOffHeaderCrc = 52;

}  // namespace

void EncodeHeader(const CommandHeader& header, HeaderBytes out) {
  uint8_t* p = out.data();
  StoreLe16(p, header.sync);
  p[2] = header.reserved0;
  p[3] = header.reserved1;
  StoreLe32(p + 4, header.reserved2);
  StoreLe32(p + kOffCommand, header.command);
  for (size_t i = 0; i < header.params.size(); ++i)
    StoreLe32(p + kOffParams + 4 * i, header.params[i]);
  StoreLe32(p + kOffDataLength, header.dataLength);
  StoreLe32(p + kOffDataCrc, header.dataCrc);
  StoreLe32(p + kOffHeaderCrc, header.headerCrc);
}

CommandHeader DecodeHeader(ConstHeaderBytes bytes) {
  const uint8_t* p = bytes.data();
  CommandHeader header;
  header.sync = LoadLe16(p);
  header.reserved0 = p[2];
  header.reserved1 = p[3];
  header.reserved2 = LoadLe32(p + 4);
  header.command = LoadLe32(p + kOffCommand);
  for (size_t i = 0; i < header.params.size(); ++i)
    header.params[i] = LoadLe32(p + kOffParams + 4 * i);
  header.dataLength = LoadLe32(p + kOffDataLength);
  header.dataCrc = LoadLe32(p + kOffDataCrc);
  header.headerCrc = LoadLe32(p + kOffHeaderCrc);
  return header;
}

uint32_t HeaderCrcOf(ConstHeaderBytes bytes) {
  return Crc32Update(0, bytes.data(), kHeaderCrcSpan);
}

// `out` must hold the header and all the data, since the copy is not checked against its size;
// SendCommand sizes it with PacketSize.
void EncodePacket(const PacketFields& fields, std::span<uint8_t> out) {
  CommandHeader header;
  header.command = fields.command;
  header.params[0] = fields.param1;
  header.params[1] = fields.param2;
  header.params[2] = fields.param3;
  if (!fields.data.empty()) {
    header.dataLength = static_cast<uint32_t>(fields.data.size());
    header.dataCrc = Crc32(fields.data);
    std::memcpy(out.data() + kHeaderSize, fields.data.data(), fields.data.size());
  }
  HeaderBytes head = out.first<kHeaderSize>();
  EncodeHeader(header, head);
  // The header CRC comes last because it is computed over the encoded bytes, which already include
  // the data length and data CRC.
  StoreLe32(head.data() + kOffHeaderCrc, HeaderCrcOf(head));
}

// The order of the checks matters: the size before decoding, sync and header CRC before the data
// length is believed, and the lengths before the data are sliced. `packet` is written only on
// success, and its data are a view into `received`, so that buffer must outlive it.
Result CheckPacket(std::span<const uint8_t> received, CheckedPacket* packet) {
  if (received.size() < kHeaderSize) return kLinkShortResponse;
  ConstHeaderBytes head = received.first<kHeaderSize>();
  const CommandHeader header = DecodeHeader(head);
  if (header.sync != kPacketSync) return kLinkBadSync;
  if (HeaderCrcOf(head) != header.headerCrc) return kLinkBadHeaderCrc;
  // Compared in 64 bits: a data length near 2^32 must not wrap around to a small size.
  const uint64_t declared = uint64_t{header.dataLength} + kHeaderSize;
  if (declared > kResponseBufferSize) return kLinkResponseTooLong;
  // The match is exact: a packet with surplus bytes is refused just like a truncated one.
  if (received.size() != declared) return kLinkLengthMismatch;
  const std::span<const uint8_t> data = received.subspan(kHeaderSize, header.dataLength);
  // Without data the data CRC field is ignored, whatever it holds.
  if (header.dataLength > 0 && Crc32(data) != header.dataCrc) return kLinkBadDataCrc;
  if (packet != nullptr) *packet = CheckedPacket{header, data};
  return kOk;
}

}  // namespace zuno
