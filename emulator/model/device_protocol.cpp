/*
 * Checks and unpacks request packets, and builds response packets with the same header layout.
 * Both directions use one set of offsets, and the command slot of a request carries the status in
 * a response. The header checksum also covers the data checksum field, so whatever changes a
 * header must recompute it last, unless a broken header is the aim.
 */
#include "emulator/model/device_protocol.h"

#include "emulator/model/device_words.h"

namespace zuno::emu {
namespace {

constexpr uint16_t kSync = 0xAAAA;
constexpr size_t kAtSync = 0;
constexpr size_t kAtCommand = 8;
constexpr size_t kAtParams = 12;  // eight words
constexpr size_t kAtDataLength = 44;
constexpr size_t kAtDataCrc = 48;
constexpr size_t kAtHeaderCrc = 52;

uint32_t HeaderCrc(const uint8_t* header) {
  return Checksum(header, kAtHeaderCrc);
}

}  // namespace

std::optional<DeviceRequest> ParseDeviceRequest(std::span<const uint8_t> bytes) {
  // Must come first: the reads below rely on a whole header being there.
  if (bytes.size() < kDevHeaderBytes || bytes.size() > kDevMaxPacketBytes) return std::nullopt;
  const uint8_t* h = bytes.data();
  if (ReadU16(h + kAtSync) != kSync || HeaderCrc(h) != ReadU32(h + kAtHeaderCrc))
    return std::nullopt;
  const uint32_t length = ReadU32(h + kAtDataLength);
  // Subtracting cannot wrap after the size check, whereas adding to a huge declared length could.
  // A 60-byte packet must declare 4.
  if (bytes.size() - kDevHeaderBytes != length) return std::nullopt;
  const std::span<const uint8_t> data = bytes.subspan(kDevHeaderBytes);
  // Without data, the data CRC field is not looked at.
  if (length > 0 && Checksum(data.data(), data.size()) != ReadU32(h + kAtDataCrc))
    return std::nullopt;
  DeviceRequest request;
  request.command = ReadU32(h + kAtCommand);
  request.param1 = ReadU32(h + kAtParams);
  request.param2 = ReadU32(h + kAtParams + 4);
  request.param3 = ReadU32(h + kAtParams + 8);
  // Not copied, so the caller's bytes must outlive the request.
  request.data = data;
  return request;
}

std::vector<uint8_t> BuildDeviceResponse(uint32_t status, uint32_t param1, uint32_t param2,
                                         std::span<const uint8_t> data) {
  // Dropped before the buffer is sized, so a failure response is exactly one header with length 0.
  if (status != 0) data = {};
  std::vector<uint8_t> out(kDevHeaderBytes + data.size(), 0);
  uint8_t* h = out.data();
  WriteU16(h + kAtSync, kSync);
  WriteU32(h + kAtCommand, status);
  WriteU32(h + kAtParams, param1);
  WriteU32(h + kAtParams + 4, param2);
  WriteU32(h + kAtDataLength, static_cast<uint32_t>(data.size()));
  if (!data.empty()) {
    WriteU32(h + kAtDataCrc, Checksum(data.data(), data.size()));
    std::copy(data.begin(), data.end(), out.begin() + kDevHeaderBytes);
  }
  WriteU32(h + kAtHeaderCrc, HeaderCrc(h));
  return out;
}

std::optional<uint32_t> ResponseStatusOf(std::span<const uint8_t> response) {
  // Checks neither sync word nor CRC, so it also reads a response whose CRC was broken.
  if (response.size() < kDevHeaderBytes) return std::nullopt;
  return ReadU32(response.data() + kAtCommand);
}

void BreakHeaderCrc(std::vector<uint8_t>& response) {
  if (response.size() >= kDevHeaderBytes) response[kAtHeaderCrc] ^= 0xFF;
}

void BreakDataCrc(std::vector<uint8_t>& response) {
  if (response.size() < kDevHeaderBytes) return;
  uint8_t* h = response.data();
  WriteU32(h + kAtDataCrc, ReadU32(h + kAtDataCrc) ^ 0xFFFFFFFFu);
  // Without this the changed data CRC would break the header check as well.
  WriteU32(h + kAtHeaderCrc, HeaderCrc(h));
}

}  // namespace zuno::emu
