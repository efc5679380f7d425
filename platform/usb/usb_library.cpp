// libzorvo.so: the USB access library the program binds at run time. The backend is the
// emulator's virtual cable when ZUNO_EMULATOR names its socket, else libusb. With
// ZUNO_USB_PATH=driver, every call goes to the driver test bed's library
// (libzuno-driver-testbed.so, built beside this one for tests and never installed), which
// runs the zorvo driver on our kernel layer; nothing of it is linked in here.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "manager/link/library_abi.h"
#include "manager/link/library_binding.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/usb/cable_usb_access.h"
#include "platform/usb/libusb_access.h"

#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))
// The exports every build of the library shares take their backend from here.
zuno::UsbAccess& Backend();

#include "platform/usb/usb_exports.h"

namespace {

constexpr const char* kDriverTestBedFile = "libzuno-driver-testbed.so";

// Stands in for a backend that could not be had: every operation fails with its reason.
class UnavailableUsbAccess final : public zuno::UsbAccess {
 public:
  explicit UnavailableUsbAccess(std::string reason) : reason_(std::move(reason)) {}
  zuno::AccessResult Connect(uint32_t, uint32_t) override { return Failed(); }
  zuno::AccessResult Disconnect() override { return zuno::AccessDone(); }
  bool IsConnected() override { return false; }
  zuno::AccessResult BulkRead(uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t) override {
    return Failed();
  }
  zuno::AccessResult BulkWrite(uint32_t, const uint8_t*, uint32_t, uint32_t*, uint32_t) override {
    return Failed();
  }

 private:
  zuno::AccessResult Failed() const {
    return zuno::AccessFailed(zuno::AccessStatus::kIoError, reason_);
  }
  std::string reason_;
};

// The folder this library was loaded from.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Backend), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::unique_ptr<zuno::UsbAccess> LoadDriverTestBed() {
  zuno::DlLibraryLoader loader;
  auto bound = zuno::LoadUsbLibrary(loader, OwnFolder(), kDriverTestBedFile);
  if (bound != nullptr) return bound;
  const char* why = dlerror();
  return std::make_unique<UnavailableUsbAccess>(
      std::string("ZUNO_USB_PATH=driver needs the driver test bed, ") + kDriverTestBedFile +
      ", beside libzorvo.so (a test build has it; an installed program does not)" +
      (why != nullptr ? std::string(": ") + why : std::string()));
}

std::unique_ptr<zuno::UsbAccess> MakeBackend() {
  const char* path = std::getenv("ZUNO_USB_PATH");
  if (path != nullptr && std::string(path) == "driver") return LoadDriverTestBed();
  const char* socket = std::getenv("ZUNO_EMULATOR");
  if (socket != nullptr && *socket != '\0') return std::make_unique<zuno::CableUsbAccess>(socket);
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
