#include "emulator/model/device_protocol.h"

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"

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
  return Crc32Update(0, header, kAtHeaderCrc);
}

}  // namespace

std::optional<DeviceRequest> ParseDeviceRequest(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDevHeaderBytes || bytes.size() > kDevMaxPacketBytes) return std::nullopt;
  const uint8_t* h = bytes.data();
  if (LoadLe16(h + kAtSync) != kSync || HeaderCrc(h) != LoadLe32(h + kAtHeaderCrc))
    return std::nullopt;
  const uint32_t length = LoadLe32(h + kAtDataLength);
  if (bytes.size() - kDevHeaderBytes != length) return std::nullopt;
  const std::span<const uint8_t> data = bytes.subspan(kDevHeaderBytes);
  if (length > 0 && Crc32Update(0, data.data(), data.size()) != LoadLe32(h + kAtDataCrc))
    return std::nullopt;
  DeviceRequest request;
  request.command = LoadLe32(h + kAtCommand);
  request.param1 = LoadLe32(h + kAtParams);
  request.param2 = LoadLe32(h + kAtParams + 4);
  request.param3 = LoadLe32(h + kAtParams + 8);
  request.data = data;
  return request;
}

std::vector<uint8_t> BuildDeviceResponse(uint32_t status, uint32_t param1, uint32_t param2,
                                         std::span<const uint8_t> data) {
  if (status != 0) data = {};
  std::vector<uint8_t> out(kDevHeaderBytes + data.size(), 0);
  uint8_t* h = out.data();
  StoreLe16(h + kAtSync, kSync);
  StoreLe32(h + kAtCommand, status);
  StoreLe32(h + kAtParams, param1);
  StoreLe32(h + kAtParams + 4, param2);
  StoreLe32(h + kAtDataLength, static_cast<uint32_t>(data.size()));
  if (!data.empty()) {
    StoreLe32(h + kAtDataCrc, Crc32Update(0, data.data(), data.size()));
    std::copy(data.begin(), data.end(), out.begin() + kDevHeaderBytes);
  }
  StoreLe32(h + kAtHeaderCrc, HeaderCrc(h));
  return out;
}

std::optional<uint32_t> ResponseStatusOf(std::span<const uint8_t> response) {
  if (response.size() < kDevHeaderBytes) return std::nullopt;
  return LoadLe32(response.data() + kAtCommand);
}

void BreakHeaderCrc(std::vector<uint8_t>& response) {
  if (response.size() >= kDevHeaderBytes) response[kAtHeaderCrc] ^= 0xFF;
}

void BreakDataCrc(std::vector<uint8_t>& response) {
  if (response.size() < kDevHeaderBytes) return;
  uint8_t* h = response.data();
  StoreLe32(h + kAtDataCrc, LoadLe32(h + kAtDataCrc) ^ 0xFFFFFFFFu);
  StoreLe32(h + kAtHeaderCrc, HeaderCrc(h));
}

}  // namespace zuno::emu
