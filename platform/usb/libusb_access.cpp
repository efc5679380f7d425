#include "platform/usb/libusb_access.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <string>

#include "platform/access_messages.h"

namespace zuno {
namespace {

constexpr int kConfiguration = 1;
constexpr int kInterface = 0;

class LibusbAccess final : public UsbAccess {
 public:
  ~LibusbAccess() override {
    Close();
    if (context_ != nullptr) libusb_exit(context_);
  }

  uint32_t Connect(uint32_t vendorId, uint32_t productId) override {
    if (handle_ != nullptr) return 1;  // already open: stays open
    if (context_ == nullptr && libusb_init(&context_) != 0) {
      context_ = nullptr;
      return 0;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendorId &&
          d.idProduct == productId) {
        found = list[i];
      }
    }
    if (found != nullptr) {
      const int r = libusb_open(found, &handle_);
      if (r == LIBUSB_ERROR_ACCESS) {
        ReportPermissionDenied("/dev/bus/usb/" + Bus(found));
      }
      if (r != 0) handle_ = nullptr;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (handle_ == nullptr) return 0;

    // A kernel driver bound to the interface would keep us from claiming it.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    int current = 0;
    if (libusb_get_configuration(handle_, &current) != 0 ||
        (current != kConfiguration && libusb_set_configuration(handle_, kConfiguration) != 0) ||
        libusb_claim_interface(handle_, kInterface) != 0) {
      libusb_close(handle_);
      handle_ = nullptr;
      return 0;
    }
    return 1;
  }

  uint32_t Disconnect() override {
    Close();
    return 1;
  }

  uint32_t IsConnected() override { return handle_ != nullptr ? 1 : 0; }

  uint32_t BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                    uint32_t timeoutMs) override {
    if (handle_ == nullptr || endpoint > 0xFF || capacity > INT32_MAX) return 0;
    int transferred = 0;
    // The buffer is a multiple of the packet size, so one transfer ends with the short
    // packet that ends one response.
    const int r = libusb_bulk_transfer(handle_, static_cast<unsigned char>(endpoint), buffer,
                                       static_cast<int>(capacity), &transferred, timeoutMs);
    if (r != 0 || transferred < 0) return 0;
    *received = static_cast<uint32_t>(transferred);
    return 1;
  }

  uint32_t BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                     uint32_t timeoutMs) override {
    if (handle_ == nullptr || endpoint > 0xFF || length > INT32_MAX) return 0;
    int transferred = 0;
    const int r = libusb_bulk_transfer(handle_, static_cast<unsigned char>(endpoint),
                                       const_cast<uint8_t*>(data), static_cast<int>(length),
                                       &transferred, timeoutMs);
    if (written != nullptr) *written = static_cast<uint32_t>(transferred < 0 ? 0 : transferred);
    return r == 0 && transferred == static_cast<int>(length) ? 1 : 0;
  }

 private:
  static std::string Bus(libusb_device* device) {
    char text[16];
    std::snprintf(text, sizeof text, "%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return text;
  }

  void Close() {
    if (handle_ == nullptr) return;
    libusb_release_interface(handle_, kInterface);
    libusb_close(handle_);
    handle_ = nullptr;
  }

  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<UsbAccess> MakeLibusbAccess() { return std::make_unique<LibusbAccess>(); }

}  // namespace zuno
