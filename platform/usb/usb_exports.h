// The exports of the USB access library, shared by its builds: the five operations the
// program binds, and the optional status and texts. Here, and only here, a backend's
// typed outcome becomes the interface's non-zero/zero and its last status and text. The including
// file defines ZUNO_EXPORT and provides Backend().
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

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

// The most recent operation's outcome, kept for USB_LastStatus and USB_LastError: the
// library interface reports it beside a non-zero/zero status, one caller at a time.
inline zuno::AccessResult& Last() {
  static zuno::AccessResult last;
  return last;
}

// Where an outcome leaves the library: non-zero on success, zero on failure.
inline int32_t Report(zuno::AccessResult result) {
  const int32_t status = result.ok() ? 1 : 0;
  Last() = std::move(result);
  return status;
}

}  // namespace zuno_exports

ZUNO_EXPORT int32_t USB_Connect(uint32_t vendorId, uint32_t productId) {
  return zuno_exports::Report(Backend().Connect(vendorId, productId));
}

ZUNO_EXPORT int32_t USB_Disconnect(void) {
  return zuno_exports::Report(Backend().Disconnect());
}

ZUNO_EXPORT int32_t USB_IsConnected(void) {
  return Backend().IsConnected() ? 1 : 0;
}

ZUNO_EXPORT int32_t USB_BulkRead(uint32_t endpoint, void* buffer, uint32_t capacity,
                                 uint32_t* received, uint32_t timeoutMs) {
  if (buffer == nullptr || received == nullptr)
    return zuno_exports::Report(zuno::AccessFailed(zuno::AccessStatus::kIoError, "no buffer"));
  return zuno_exports::Report(
      Backend().BulkRead(endpoint, static_cast<uint8_t*>(buffer), capacity, received, timeoutMs));
}

ZUNO_EXPORT int32_t USB_BulkWrite(uint32_t endpoint, const void* buffer, uint32_t length,
                                  uint32_t* written, uint32_t timeoutMs) {
  if (buffer == nullptr && length > 0)
    return zuno_exports::Report(zuno::AccessFailed(zuno::AccessStatus::kIoError, "no data"));
  return zuno_exports::Report(Backend().BulkWrite(endpoint, static_cast<const uint8_t*>(buffer),
                                                  length, written, timeoutMs));
}

// What the most recent failed operation came to (zuno::AccessStatus); 0 after a success.
ZUNO_EXPORT int32_t USB_LastStatus(void) {
  return static_cast<int32_t>(zuno_exports::Last().status);
}

// The system's words on the most recent failure; empty after a success.
ZUNO_EXPORT const char* USB_LastError(void) {
  static char reason[512];
  return zuno_exports::Keep(reason, zuno_exports::Last().detail);
}

ZUNO_EXPORT const char* USB_DeviceName(void) {
  static char name[512];
  return zuno_exports::Keep(name, Backend().DeviceName());
}
