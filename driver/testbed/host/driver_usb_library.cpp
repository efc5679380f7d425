// libzuno-driver-testbed.so: the USB access library's path through the zorvo driver on
// Linux, for tests and benchmarks only (never installed). libzorvo.so loads it from its own
// folder when ZUNO_USB_PATH=driver asks for it and hands every call to it; here the
// driver's backend runs on our kernel layer, with the emulator's adapter on its bus.
//
// A Verifier finding never ends the program that loaded the library: the operation it
// happened in fails with a reason that says so, every finding is printed on standard error
// as a line beginning with "verifier:", and so is what the driver left behind when the
// program ends. The test or program that runs the path looks for those lines.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "driver/testbed/host/driver_host.h"
#include "driver/zorvo_dll/driver_usb_access.h"
#include "manager/link/library_abi.h"

#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))
zuno::UsbAccess& Backend();

#include "platform/usb/usb_exports.h"

namespace {

// Stops the driver when the program ends, after the backend closed its device, so that
// pool the driver left is counted and printed.
struct DriverHostAtExit {
  ~DriverHostAtExit() {
    const int problems = zorvo_host::DriverHost::Shutdown();
    if (problems != 0) {
      std::fprintf(stderr, "verifier: %d finding(s) in the driver's run\n", problems);
      std::fflush(stderr);
    }
  }
};

// The driver's backend, with a Verifier finding turned into a failure of the operation
// during which it happened.
class VerifiedUsbAccess final : public zuno::UsbAccess {
 public:
  explicit VerifiedUsbAccess(zorvo_host::DriverHost& host)
      : host_(host), inner_([this] { host_.Settle(); }) {}

  zuno::AccessResult Connect(uint32_t vendorId, uint32_t productId) override {
    zuno::AccessResult result = inner_.Connect(vendorId, productId);
    if (result.status == zuno::AccessStatus::kNoDevice && !host_.NoDevicesReason().empty())
      result.detail = host_.NoDevicesReason();
    return Checked(std::move(result));
  }
  zuno::AccessResult Disconnect() override { return Checked(inner_.Disconnect()); }
  bool IsConnected() override { return inner_.IsConnected(); }
  zuno::AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                              uint32_t* received, uint32_t timeoutMs) override {
    return Checked(inner_.BulkRead(endpoint, buffer, capacity, received, timeoutMs));
  }
  zuno::AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                               uint32_t* written, uint32_t timeoutMs) override {
    return Checked(inner_.BulkWrite(endpoint, data, length, written, timeoutMs));
  }
  std::string DeviceName() const override { return inner_.DeviceName(); }

 private:
  zuno::AccessResult Checked(zuno::AccessResult result) {
    const int found = host_.Violations();
    if (found == reported_) return result;
    reported_ = found;
    return zuno::AccessFailed(zuno::AccessStatus::kIoError,
                              "verifier: the driver broke a kernel rule (" + std::to_string(found) +
                                  " finding(s) so far, printed above)");
  }

  zorvo_host::DriverHost& host_;
  zuno::DriverUsbAccess inner_;
  int reported_ = 0;
};

std::unique_ptr<zuno::UsbAccess> MakeBackend() {
  const char* socket = std::getenv("ZUNO_EMULATOR");
  if (socket == nullptr || *socket == '\0') {
    std::fprintf(stderr,
                 "zorvo: ZUNO_USB_PATH=driver runs the driver on the emulator's bus only: "
                 "set ZUNO_EMULATOR as well\n");
    return std::make_unique<zuno::DriverUsbAccess>();
  }
  static DriverHostAtExit atExit;
  return std::make_unique<VerifiedUsbAccess>(zorvo_host::DriverHost::Start(socket));
}

}  // namespace

zuno::UsbAccess& Backend() {
  static const std::unique_ptr<zuno::UsbAccess> backend = MakeBackend();
  return *backend;
}
