// libzorvo.so: the USB access library the program binds at run time. The backend is the
// emulator's virtual cable when ZUNO_EMULATOR names its socket, else libusb; with
// ZUNO_USB_PATH=driver as well, the zorvo driver on our kernel layer inside the program,
// with the emulator's adapter on its emulated bus.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/host/driver_host.h"
#include "manager/link/library_abi.h"
#include "platform/usb/cable_usb_access.h"
#include "platform/usb/driver_usb_access.h"
#include "platform/usb/libusb_access.h"

#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Ends the in-program driver when the program ends, after the backend closed its device:
// a Verifier finding or pool the driver left makes the exit status non-zero.
struct DriverHostGuard {
  ~DriverHostGuard() {
    if (zorvo_host::DriverHost::Shutdown() != 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(kVerifierExitStatus);
    }
  }
  static constexpr int kVerifierExitStatus = 3;
};

std::unique_ptr<zuno::UsbAccess> MakeBackend() {
  const char* socket = std::getenv("ZUNO_EMULATOR");
  const bool emulator = socket != nullptr && *socket != '\0';
  const char* path = std::getenv("ZUNO_USB_PATH");
  if (path != nullptr && std::string(path) == "driver") {
    if (!emulator) {
      std::fprintf(stderr,
                   "zorvo: ZUNO_USB_PATH=driver runs the driver on the emulator's bus only: "
                   "set ZUNO_EMULATOR as well\n");
      return std::make_unique<zuno::DriverUsbAccess>();
    }
    static DriverHostGuard guard;
    zorvo_host::DriverHost& host = zorvo_host::DriverHost::Start(socket);
    return std::make_unique<zuno::DriverUsbAccess>([&host] { host.Settle(); });
  }
  if (emulator) return std::make_unique<zuno::CableUsbAccess>(socket);
  return zuno::MakeLibusbAccess();
}

zuno::UsbAccess& Backend() {
  static const std::unique_ptr<zuno::UsbAccess> backend = MakeBackend();
  return *backend;
}

// Texts handed out by the library live in fixed buffers, not thread-local storage: that of
// a library loaded at run time trips leak checkers at exit. The caller copies the text
// before its next call.
const char* Keep(char (&buffer)[512], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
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
  static char reason[512];
  return Keep(reason, Backend().LastError());
}

ZUNO_EXPORT const char* USB_DeviceName(void) {
  static char name[512];
  return Keep(name, Backend().DeviceName());
}
