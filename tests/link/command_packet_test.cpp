/*
 * Checks a command packet's byte layout at fixed offsets. A buffer is sized with PacketSize,
 * filled by EncodePacket, then read back with LoadLe32 and compared with CRCs computed over the
 * same bytes. The last test takes the header alone through EncodeHeader and DecodeHeader.
 */
#include "manager/link/command_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"

namespace zuno {
namespace {

TEST(CommandPacket, RequestWithDataEncodesEveryFieldLittleEndian) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  const PacketFields fields{0x20001, 0x11223344, 0x55667788, 0x99AABBCC, data};
  std::vector<uint8_t> bytes(PacketSize(fields));
  // A 56-byte header plus 5 data bytes; EncodePacket writes into a buffer that already has this
  // size.
  ASSERT_EQ(bytes.size(), 61u);
  EncodePacket(fields, bytes);

  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 24);
  const std::vector<uint8_t> expected = {
      0xAA, 0xAA, 0,    0,    0,    0,    0,    0,                              // sync, reserved
      0x01, 0x00, 0x02, 0x00,                                                   // command
      0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};  // params 1..3
  EXPECT_EQ(head, expected);
  for (size_t i = 24; i < 44; ++i) EXPECT_EQ(bytes[i], 0) << "parameters 4..8 at byte " << i;
  EXPECT_EQ(LoadLe32(&bytes[44]), 5u);
  EXPECT_EQ(LoadLe32(&bytes[48]), Crc32(data));
  // The header CRC covers the 52 bytes before it, data CRC included, so it has to be computed
  // last.
  EXPECT_EQ(LoadLe32(&bytes[52]), Crc32Update(0, bytes.data(), 52));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 56, bytes.end()), data);
}

TEST(CommandPacket, RequestWithoutDataHasZeroLengthAndZeroDataCrc) {
  const PacketFields fields{2};
  std::vector<uint8_t> bytes(PacketSize(fields));
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EncodePacket(fields, bytes);
  EXPECT_EQ(LoadLe32(&bytes[44]), 0u);
  EXPECT_EQ(LoadLe32(&bytes[48]), 0u);
  EXPECT_EQ(LoadLe32(&bytes[52]), Crc32Update(0, bytes.data(), 52));
}

TEST(CommandPacket, HeaderDecodesWhatWasEncoded) {
  CommandHeader header;
  header.reserved0 = 7;
  header.reserved1 = 8;
  header.reserved2 = 0xDEADBEEF;
  header.command = 0x12345678;
  // Parameter n is the byte n repeated four times, so a swapped or shifted slot shows up.
  for (uint32_t i = 0; i < 8; ++i) header.params[i] = 0x01010101u * (i + 1);
  header.dataLength = 4096;
  header.dataCrc = 0xCAFEBABE;
  // An arbitrary value: EncodeHeader writes the CRC it is given and does not compute one.
  header.headerCrc = 0x0BADF00D;
  std::array<uint8_t, kHeaderSize> bytes{};
  EncodeHeader(header, bytes);
  EXPECT_EQ(DecodeHeader(bytes), header);
  // param() counts from 1, the params array from 0.
  EXPECT_EQ(header.param(1), 0x01010101u);
  EXPECT_EQ(header.param(8), 0x08080808u);
}

}  // namespace
}  // namespace zuno
