#include "manager/link/command_link.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace zuno {
namespace {

std::unique_ptr<uint8_t[]> TakeBuffer(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

Result CommandLink::SendCommand(const CommandRequest& request, uint32_t timeoutMs) {
  const PacketFields fields{request.command, request.param1, request.param2, request.param3,
                            request.data};
  const size_t size = PacketSize(fields);
  if (size > UINT32_MAX) return kLinkOutOfMemory;  // no packet that large can be described
  std::unique_ptr<uint8_t[]> packet = TakeBuffer(size);
  if (!packet) return kLinkOutOfMemory;
  EncodePacket(fields, std::span<uint8_t>(packet.get(), size));
  uint32_t written = 0;  // not relied on: a successful write counts as the whole packet
  AccessResult sent = usb_.BulkWrite(kBulkOutEndpoint, packet.get(), static_cast<uint32_t>(size),
                                     &written, timeoutMs);
  if (sent.ok()) {
    if (!lastFailure_.ok()) lastFailure_ = AccessDone();
    return kOk;
  }
  lastFailure_ = std::move(sent);
  return kLinkWriteFailed;
}

Result CommandLink::ReceiveResponse(ResponsePlaces places, uint32_t timeoutMs) {
  std::unique_ptr<uint8_t[]> buffer = TakeBuffer(kResponseBufferSize);
  if (!buffer) return kLinkOutOfMemory;
  uint32_t received = 0;
  if (AccessResult got =
          usb_.BulkRead(kBulkInEndpoint, buffer.get(), kResponseBufferSize, &received, timeoutMs);
      !got.ok()) {
    lastFailure_ = std::move(got);
    return kLinkReadFailed;
  }
  if (!lastFailure_.ok()) lastFailure_ = AccessDone();
  // A library that reports more than it was given room for must not make us read past
  // the buffer: such a count can only be a broken packet.
  if (received > kResponseBufferSize) return kLinkLengthMismatch;

  CheckedPacket packet;
  const Result check = CheckPacket(std::span<const uint8_t>(buffer.get(), received), &packet);
  if (check != kOk) return check;
  if (packet.header.status() != ResultCode(kOk)) return Result{packet.header.status()};

  if (places.header != nullptr) *places.header = packet.header;
  const uint32_t length = packet.header.dataLength;
  if (length > 0) {
    if (places.data != nullptr && places.count != nullptr && *places.count > 0) {
      if (length > *places.count) return kLinkBufferTooSmall;
      std::memcpy(places.data, packet.data.data(), length);
      *places.count = length;
    }
    // Data for a caller that gave no place are dropped; the result stays 0.
  } else if (places.count != nullptr) {
    *places.count = 0;
  }
  return kOk;
}

Result CommandLink::ExecuteCommand(const CommandRequest& request, ResponsePlaces places,
                                   uint32_t timeoutMs) {
  Result result = SendCommand(request, timeoutMs);
  if (result == kOk) {
    CommandHeader header;
    ResponsePlaces own = places;
    own.header = &header;
    result = ReceiveResponse(own, timeoutMs);
    if (result == kOk && places.header != nullptr) *places.header = header;
  }
  if (result != kOk) LogFailure(result);
  return result;
}

void CommandLink::LogFailure(Result result) {
  if (result == kStatusRamboot) {
    log_.LogLine("Устройство в режиме \"ramboot\"");
  } else {
    log_.LogLine("Ошибка команды: " + FormatResultCode(result));
  }
  log_.LogLine("Переподключите устройство и попробуйте ещё раз");
}

}  // namespace zuno
