// The exports of the USB access library, shared by its builds: the five operations the
// program binds, and the optional status and texts. Here, and only here, a backend's
// typed outcome becomes the interface's non-zero/zero and its last status and text. The including
// file defines ZUNO_EXPORT and provides Backend().
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "manager/link/usb_access.h"

namespace zuno_exports {

// Texts handed out by the library live in fixed buffers: a thread-local std::string of a
// library loaded at run time trips leak checkers at exit. The caller copies the text
// before its next call.
inline const char* Keep(char (&buffer)[512], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

// The calling thread's most recent outcome, for USB_LastStatus and USB_LastError: the
// interface reports it beside a non-zero/zero status, and per thread, as the system's own
// last error is, so that one thread's call never overwrites what another is about to read.
struct LastOutcome {
  int32_t status = 0;
  char detail[512] = {};
};
inline LastOutcome& Last() {
  thread_local LastOutcome last;
  return last;
}

// Where an outcome leaves the library: non-zero on success, zero on failure.
inline int32_t Report(const zuno::AccessResult& result) {
  Last().status = static_cast<int32_t>(result.status);
  Keep(Last().detail, result.detail);
  return result.ok() ? 1 : 0;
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

// What the calling thread's most recent operation came to (zuno::AccessStatus); 0 after a
// success.
ZUNO_EXPORT int32_t USB_LastStatus(void) {
  return zuno_exports::Last().status;
}

// The system's words on the calling thread's most recent failure; empty after a success.
ZUNO_EXPORT const char* USB_LastError(void) {
  return zuno_exports::Last().detail;
}

ZUNO_EXPORT const char* USB_DeviceName(void) {
  thread_local char name[512];
  return zuno_exports::Keep(name, Backend().DeviceName());
}
