/*
 * Each adapter operation becomes one CommandRequest, holding a command code, up to three
 * parameters and optional data, which goes to ExecuteCommand; its Result returns to the caller
 * unchanged. Answers come back either as parameter words of the reply header or as bytes written
 * into the caller's buffer, with a count that carries the capacity in and the received length out.
 * Nothing is kept between calls, so any order among commands is up to the caller.
 */
#include "manager/link/command_set.h"

#include <string>
#include <vector>

#include "manager/base/byte_order.h"

namespace zuno {
namespace {

Result Simple(CommandLink& link, uint32_t command) {
  return link.ExecuteCommand(CommandRequest{command}, ResponsePlaces{});
}

// `param` counts from 1, as CommandHeader::param does: 1 reads params[0], and 0 would index
// outside the array. A null `out` still runs the command and drops the word.
Result ReadWord(CommandLink& link, uint32_t command, int param, uint32_t* out) {
  CommandHeader reply;
  const Result result = link.ExecuteCommand(CommandRequest{command}, ResponsePlaces{&reply});
  if (result == kOk && out != nullptr) *out = reply.param(param);
  return result;
}

}  // namespace

Result ReadVersions(CommandLink& link, uint32_t* bootLoaderVersion, uint32_t* firmwareVersion) {
  CommandHeader reply;
  const Result result =
      link.ExecuteCommand(CommandRequest{kCmdReadVersions}, ResponsePlaces{&reply});
  if (result != kOk) return result;
  // The reply's order is the reverse of the arguments: parameter 2 is the boot loader, parameter 1
  // the firmware.
  if (bootLoaderVersion != nullptr) *bootLoaderVersion = reply.param(2);
  if (firmwareVersion != nullptr) *firmwareVersion = reply.param(1);
  return kOk;
}

Result ReadSerialNumber(CommandLink& link, uint32_t* serialNumber) {
  return ReadWord(link, kCmdReadSerialNumber, 1, serialNumber);
}

Result ReadMode(CommandLink& link, uint32_t* mode) {
  return ReadWord(link, kCmdReadMode, 1, mode);
}

Result RebootAdapter(CommandLink& link) {
  return Simple(link, kCmdReboot);
}

Result UploadFirstPacket(CommandLink& link, std::span<const uint8_t, kUploadFirstSize> head) {
  return link.ExecuteCommand(CommandRequest{kCmdUploadFirst, 0, 0, 0, head}, ResponsePlaces{});
}

// A shorter block, say 100 bytes, still sends 4096 as parameter 2; only the span's size tells its
// real length.
Result UploadBlock(CommandLink& link, uint32_t blockIndex, std::span<const uint8_t> block) {
  return link.ExecuteCommand(
      CommandRequest{kCmdUploadBlock, blockIndex, kUploadBlockSize, 0, block}, ResponsePlaces{});
}

Result StartLoader(CommandLink& link) {
  return Simple(link, kCmdStartLoader);
}
Result CommitBootLoader(CommandLink& link) {
  return Simple(link, kCmdCommitBootLoader);
}
Result CommitEeprom(CommandLink& link) {
  return Simple(link, kCmdCommitEeprom);
}

Result ReadSettingsRecord(CommandLink& link, uint8_t* buffer, uint32_t* length) {
  // Working on a copy keeps *length unchanged when the command fails. A null `length` offers a
  // capacity of 0.
  uint32_t count = length != nullptr ? *length : 0;
  const Result result = link.ExecuteCommand(CommandRequest{kCmdReadSettings},
                                            ResponsePlaces{nullptr, buffer, &count});
  if (result == kOk && length != nullptr) *length = count;
  return result;
}

Result WriteSettingsRecord(CommandLink& link, std::span<const uint8_t> record) {
  return link.ExecuteCommand(CommandRequest{kCmdWriteSettings, 1, 0, 0, record}, ResponsePlaces{});
}

Result ReadMemoryStep(CommandLink& link, uint32_t address, std::span<uint8_t> into) {
  uint32_t count = static_cast<uint32_t>(into.size());
  return link.ExecuteCommand(CommandRequest{kCmdReadMemory, address, count},
                             ResponsePlaces{nullptr, into.data(), &count});
}

Result WriteMemoryStep(CommandLink& link, uint32_t address, std::span<const uint8_t> bytes) {
  return link.ExecuteCommand(
      CommandRequest{kCmdWriteMemory, address, static_cast<uint32_t>(bytes.size()), 0, bytes},
      ResponsePlaces{});
}

Result LearnIrCode(CommandLink& link, std::span<uint8_t, kLearnBufferSize> buffer, uint32_t* count,
                   uint32_t waitMs, uint32_t secondValue) {
  uint32_t received = kLearnBufferSize;
  // The exchange has to outlast the adapter's own wait: a waitMs of 5000 gives a timeout of 5200.
  const Result result = link.ExecuteCommand(CommandRequest{kCmdLearnIr, waitMs, secondValue},
                                            ResponsePlaces{nullptr, buffer.data(), &received},
                                            waitMs + kLearnExtraTimeoutMs);
  if (result == kOk && count != nullptr) *count = received;
  return result;
}

Result PlayIrCode(CommandLink& link, std::span<const uint32_t> pulses, uint32_t frequencyHz,
                  uint32_t useIrLed) {
  // Parameter 1 counts pulses, not bytes: 3 pulses send 3 there and 12 bytes of data. The request
  // only views this vector, which therefore has to live until ExecuteCommand returns.
  std::vector<uint8_t> data(pulses.size() * 4);
  for (size_t i = 0; i < pulses.size(); ++i) StoreLe32(data.data() + 4 * i, pulses[i]);
  return link.ExecuteCommand(
      CommandRequest{kCmdPlayIr, static_cast<uint32_t>(pulses.size()), frequencyHz, useIrLed, data},
      ResponsePlaces{});
}

std::string FormatVersion(uint32_t version) {
  // The high 16 bits are the major number, the low 16 the minor: 0x0001000A gives "1.10".
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFFu);
}

}  // namespace zuno
