// The adapter's side of the command protocol, as the device's firmware implements it: its
// USB identity, its command codes and limits, and its own parsing of request packets and
// building of response packets. Written apart from the program's packet code on purpose:
// a mistake there (a wrong code, parameter slot, size or check) must show up against this
// device instead of being made the same way on both sides. Only the CRC-32 and the
// little-endian helpers are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zuno::emu {

// USB identity and endpoints.
inline constexpr uint16_t kDeviceVendorId = 0x1A92;
inline constexpr uint16_t kDeviceHidProductId = 0x1000;
inline constexpr uint16_t kDeviceBootProductId = 0x1001;
inline constexpr uint8_t kDeviceBulkOut = 0x02;
inline constexpr uint8_t kDeviceBulkIn = 0x82;

// The commands the adapter's programs know.
enum DeviceCommand : uint32_t {
  kDevReadVersions = 0,
  kDevReadSerialNumber = 1,
  kDevReadMode = 2,
  kDevReboot = 8,
  kDevUploadFirst = 0x20,
  kDevUploadBlock = 0x21,
  kDevStartLoader = 0x22,
  kDevCommitBootLoader = 0x30,
  kDevCommitEeprom = 0x31,
  kDevReadSettings = 0x50,
  kDevWriteSettings = 0x51,
  kDevReadMemory = 0x60,
  kDevWriteMemory = 0x61,
  kDevLearnIr = 0x20001,
  kDevPlayIr = 0x20002,
};

inline constexpr size_t kDevUploadFirstBytes = 128;
inline constexpr uint32_t kDevUploadBlockBytes = 4096;
inline constexpr uint32_t kDevMemoryStepMax = 1024;

// Packet layout: a 56-byte header (sync word, command or status, eight parameters, data
// length, data CRC, header CRC over bytes 0..51), then the data.
inline constexpr size_t kDevHeaderBytes = 56;
inline constexpr size_t kDevMaxPacketBytes = 8192;

struct DeviceRequest {
  uint32_t command = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  std::span<const uint8_t> data;  // a view into the request's bytes
};

// A request as the firmware takes it: whole header, sync word, header CRC, a declared data
// length that matches what arrived, and the data CRC. Nothing when any check fails.
std::optional<DeviceRequest> ParseDeviceRequest(std::span<const uint8_t> bytes);

// A response packet: status, parameters 1 and 2, and (only with status 0) the data.
std::vector<uint8_t> BuildDeviceResponse(uint32_t status, uint32_t param1, uint32_t param2,
                                         std::span<const uint8_t> data);

// The status word of a response, or nothing when it is shorter than a header.
std::optional<uint32_t> ResponseStatusOf(std::span<const uint8_t> response);

// Faults on demand: a header CRC that no longer fits, and a data CRC that no longer fits
// under a header CRC that does.
void BreakHeaderCrc(std::vector<uint8_t>& response);
void BreakDataCrc(std::vector<uint8_t>& response);

}  // namespace zuno::emu
