#include "platform/usb/cable_usb_access.h"

#include <cstring>

namespace zuno {
namespace {

// Larger than any packet the adapter sends; the caller's own capacity is checked on taking it.
constexpr uint32_t kQueuedInCapacity = 64 * 1024;

}  // namespace

uint32_t CableUsbAccess::Finish(bool ok) {
  // The cable's reason only when the cable itself failed: an emulator that answers "no
  // such device" or "nothing came", or none listening at all, leaves none: the status says
  // it all.
  error_ = ok || cable_.unreachable() ? std::string() : cable_.lastError();
  return ok ? 1 : 0;
}

uint32_t CableUsbAccess::Connect(uint32_t vendorId, uint32_t productId) {
  if (vendorId > 0xFFFF || productId > 0xFFFF) return Finish(false);
  cable_.ClearLastError();
  // Asked even while open: the emulator answers yes for a device that is still the one we
  // opened, and reopens one that came back after dropping off.
  open_ = cable_.UsbOpen(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId));
  return Finish(open_);
}

uint32_t CableUsbAccess::Disconnect() {
  open_ = false;
  return cable_.UsbClose() ? 1 : 0;
}

uint32_t CableUsbAccess::BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                  uint32_t* received, uint32_t timeoutMs) {
  if (endpoint > 0xFF || buffer == nullptr || received == nullptr) return Finish(false);
  cable_.ClearLastError();
  const auto packet = cable_.BulkIn(static_cast<uint8_t>(endpoint), capacity, timeoutMs);
  if (!packet || packet->size() > capacity) return Finish(false);
  if (!packet->empty()) std::memcpy(buffer, packet->data(), packet->size());
  *received = static_cast<uint32_t>(packet->size());
  return Finish(true);
}

uint32_t CableUsbAccess::BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                                   uint32_t* written, uint32_t timeoutMs) {
  if (endpoint > 0xFF || (data == nullptr && length > 0)) return Finish(false);
  cable_.ClearLastError();
  // The IN that will carry the adapter's answer is asked for with the OUT: a command then
  // costs one round trip on the cable, as on a host that keeps an IN transfer pending.
  const auto out = static_cast<uint8_t>(endpoint);
  if (!cable_.BulkOutQueueIn(out, {data, length}, timeoutMs, static_cast<uint8_t>(0x80 | out),
                             kQueuedInCapacity)) {
    return Finish(false);
  }
  if (written != nullptr) *written = length;
  return Finish(true);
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
