// libzorvo.so: the USB access library the program binds at run time. The backend is the
// emulator's virtual cable when ZUNO_EMULATOR names its socket, else libusb.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "manager/link/library_abi.h"
#include "platform/usb/cable_usb_access.h"
#include "platform/usb/libusb_access.h"

#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

zuno::UsbAccess& Backend() {
  static const std::unique_ptr<zuno::UsbAccess> backend = []() -> std::unique_ptr<zuno::UsbAccess> {
    const char* socket = std::getenv("ZUNO_EMULATOR");
    if (socket != nullptr && *socket != '\0') return std::make_unique<zuno::CableUsbAccess>(socket);
    return zuno::MakeLibusbAccess();
  }();
  return *backend;
}

}  // namespace

ZUNO_EXPORT int32_t USB_Connect(uint32_t vendorId, uint32_t productId) {
  return static_cast<int32_t>(Backend().Connect(vendorId, productId));
}

ZUNO_EXPORT int32_t USB_Disconnect(void) {
  return static_cast<int32_t>(Backend().Disconnect());
}

ZUNO_EXPORT int32_t USB_IsConnected(void) {
  return static_cast<int32_t>(Backend().IsConnected());
}

ZUNO_EXPORT int32_t USB_BulkRead(uint32_t endpoint, void* buffer, uint32_t capacity,
                                 uint32_t* received, uint32_t timeoutMs) {
  if (buffer == nullptr || received == nullptr) return 0;
  return static_cast<int32_t>(
      Backend().BulkRead(endpoint, static_cast<uint8_t*>(buffer), capacity, received, timeoutMs));
}

ZUNO_EXPORT int32_t USB_BulkWrite(uint32_t endpoint, const void* buffer, uint32_t length,
                                  uint32_t* written, uint32_t timeoutMs) {
  if (buffer == nullptr && length > 0) return 0;
  return static_cast<int32_t>(Backend().BulkWrite(endpoint, static_cast<const uint8_t*>(buffer),
                                                  length, written, timeoutMs));
}

ZUNO_EXPORT int32_t USB_PlugEventFd(void) {
  return Backend().PlugEventFd();
}

ZUNO_EXPORT void USB_TakePlugEvents(void) {
  Backend().TakePlugEvents();
}

ZUNO_EXPORT const char* USB_LastError(void) {
  // A fixed buffer, not thread-local storage: that of a library loaded at run time trips
  // leak checkers at exit. The caller copies the text before its next call.
  static char reason[512];
  const std::string text = Backend().LastError();
  const size_t n = std::min(text.size(), sizeof reason - 1);
  std::memcpy(reason, text.data(), n);
  reason[n] = '\0';
  return reason;
}
