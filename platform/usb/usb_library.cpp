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
// The exports every build of the library shares take their backend from here.
zuno::UsbAccess& Backend();

#include "platform/usb/usb_exports.h"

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

}  // namespace

zuno::UsbAccess& Backend() {
  static const std::unique_ptr<zuno::UsbAccess> backend = MakeBackend();
  return *backend;
}

ZUNO_EXPORT int32_t USB_PlugEventFd(void) {
  return Backend().PlugEventFd();
}

ZUNO_EXPORT void USB_TakePlugEvents(void) {
  Backend().TakePlugEvents();
}
