#include "platform/usb/cable_usb_access.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zuno {
namespace {

// Larger than any packet the adapter sends: a packet too large for the caller's buffer is
// then seen, and reported with its size, instead of ending as an empty IN.
constexpr uint32_t kInCapacity = 64 * 1024;

}  // namespace

AccessResult CableUsbAccess::CableFailure(AccessStatus otherwise, std::string detail) const {
  // An emulator that is not listening is a cable with nothing at its end: no device. The
  // cable's own failure (a broken frame, a closed connection) is an I/O error with its words;
  // otherwise the emulator answered, and what it said is `otherwise`.
  if (cable_.unreachable()) return AccessFailed(AccessStatus::kNoDevice);
  if (!cable_.lastError().empty()) return AccessFailed(AccessStatus::kIoError, cable_.lastError());
  return AccessFailed(otherwise, std::move(detail));
}

AccessResult CableUsbAccess::Connect(uint32_t vendorId, uint32_t productId) {
  if (vendorId > 0xFFFF || productId > 0xFFFF) return AccessFailed(AccessStatus::kNoDevice);
  cable_.ClearLastError();
  // Asked even while open: the emulator answers yes for a device that is still the one we
  // opened, and reopens one that came back after dropping off.
  const cable::UsbOpenStatus status =
      cable_.UsbOpen(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId));
  open_ = status == cable::kUsbOpened;
  if (open_) return AccessDone();
  if (status == cable::kUsbOpenBusy)
    return AccessFailed(AccessStatus::kBusy, "the emulator's adapter is held by another program");
  return CableFailure(AccessStatus::kNoDevice);
}

AccessResult CableUsbAccess::Disconnect() {
  open_ = false;
  cable_.ClearLastError();
  return cable_.UsbClose() ? AccessDone() : CableFailure(AccessStatus::kIoError);
}

AccessResult CableUsbAccess::BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                      uint32_t* received, uint32_t timeoutMs) {
  if (endpoint > 0xFF || buffer == nullptr || received == nullptr)
    return AccessFailed(AccessStatus::kIoError, "bad bulk IN arguments");
  cable_.ClearLastError();
  // Asked for only now, when the caller wants the answer: the adapter keeps its response
  // until an IN takes it.
  const auto packet =
      cable_.BulkIn(static_cast<uint8_t>(endpoint), std::max(capacity, kInCapacity), timeoutMs);
  // The cable's IN ends without data on the caller's time-out and on a device that is gone
  // alike; a device that is gone refuses the next open, which tells them apart.
  if (!packet) return CableFailure(AccessStatus::kTimeOut);
  if (packet->size() > capacity)
    return AccessFailed(AccessStatus::kIoError, "a packet of " + std::to_string(packet->size()) +
                                                    " bytes for a buffer of " +
                                                    std::to_string(capacity));
  if (!packet->empty()) std::memcpy(buffer, packet->data(), packet->size());
  *received = static_cast<uint32_t>(packet->size());
  return AccessDone();
}

AccessResult CableUsbAccess::BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                                       uint32_t* written, uint32_t timeoutMs) {
  if (endpoint > 0xFF || (data == nullptr && length > 0))
    return AccessFailed(AccessStatus::kIoError, "bad bulk OUT arguments");
  cable_.ClearLastError();
  if (!cable_.BulkOut(static_cast<uint8_t>(endpoint), {data, length}, timeoutMs)) {
    // The emulator refuses an OUT only for a device that is not open any more. Said in the
    // cable's words, as libusb says it in its own.
    return CableFailure(AccessStatus::kGone, "bulk OUT: the adapter left the cable");
  }
  if (written != nullptr) *written = length;
  return AccessDone();
}

int CableUsbAccess::PlugEventFd() {
  if (!watch_ && !noPlugEvents_) {
    watch_ = std::make_unique<cable::CableClient>(socketPath_);
    if (!watch_->Watch()) {
      // An adapter side of version 1 has none to give, now or later; one that cannot be
      // reached is asked again at the next wait. Meanwhile the wait looks on a period.
      noPlugEvents_ = watch_->version() == 1;
      watch_.reset();
      return -1;
    }
  }
  if (!watch_) return -1;
  return watch_->fd();
}

void CableUsbAccess::TakePlugEvents() {
  if (!watch_) return;
  bool closed = false;
  while (watch_->NextPlugEvent(0, &closed)) {
  }
  // A watch the emulator closed (it stopped) is started again at the next wait.
  if (closed) watch_.reset();
}

}  // namespace zuno
