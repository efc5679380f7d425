// The exports of the USB access library, shared by its builds: the five operations the
// program binds, and the optional texts. The including file defines ZUNO_EXPORT and
// provides Backend().
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "manager/link/usb_access.h"

namespace zuno_exports {

// Texts handed out by the library live in fixed buffers, not thread-local storage: that of
// a library loaded at run time trips leak checkers at exit. The caller copies the text
// before its next call.
inline const char* Keep(char (&buffer)[512], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace zuno_exports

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

ZUNO_EXPORT const char* USB_LastError(void) {
  static char reason[512];
  return zuno_exports::Keep(reason, Backend().LastError());
}

ZUNO_EXPORT const char* USB_DeviceName(void) {
  static char name[512];
  return zuno_exports::Keep(name, Backend().DeviceName());
}
