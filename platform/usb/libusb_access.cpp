#include "platform/usb/libusb_access.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/posix/access_messages.h"
#include "platform/usb/uevent_monitor.h"

namespace zuno {
namespace {

constexpr int kConfiguration = 1;
constexpr int kInterface = 0;

// What a libusb error code comes to, with libusb's own name for it.
AccessResult Outcome(int code, const std::string& what) {
  AccessStatus status = AccessStatus::kIoError;
  switch (code) {
    case LIBUSB_ERROR_ACCESS: status = AccessStatus::kAccessRefused; break;
    case LIBUSB_ERROR_NO_DEVICE: status = AccessStatus::kGone; break;
    case LIBUSB_ERROR_NOT_FOUND: status = AccessStatus::kNoDevice; break;
    case LIBUSB_ERROR_BUSY: status = AccessStatus::kBusy; break;
    case LIBUSB_ERROR_TIMEOUT: status = AccessStatus::kTimeOut; break;
    case LIBUSB_ERROR_PIPE: status = AccessStatus::kStalled; break;
    default: break;
  }
  return AccessFailed(status, what + ": " + libusb_error_name(code));
}

class LibusbAccess final : public UsbAccess {
 public:
  explicit LibusbAccess(const LibusbApi& api) : api_(api) {}
  ~LibusbAccess() override {
    Close();
    if (context_ != nullptr) api_.exit(context_);
  }

  AccessResult Connect(uint32_t vendorId, uint32_t productId) override {
    if (context_ == nullptr) {
      const int r = api_.init(&context_);
      if (r != 0) {
        context_ = nullptr;
        return Outcome(r, "libusb-1.0 does not start");
      }
    }
    libusb_device** list = nullptr;
    const ssize_t count = api_.get_device_list(context_, &list);
    libusb_device* found = nullptr;
    bool heldIsPresent = false;
    libusb_device* held = handle_ != nullptr ? api_.get_device(handle_) : nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      if (api_.get_device_descriptor(list[i], &d) != 0 || d.idVendor != vendorId ||
          d.idProduct != productId) {
        continue;
      }
      if (found == nullptr) found = list[i];
      if (list[i] == held) heldIsPresent = true;
    }
    // A call while open must keep the device open, but the device behind an old handle may
    // have re-enumerated (a loader start, the reboot after an update, an unplug): such a
    // handle reaches nothing any more and is replaced by one on the device now present.
    // (A list that could not be taken says nothing about the held device: it is kept.)
    if (handle_ != nullptr && count >= 0 && !heldIsPresent) Close();
    AccessResult result = handle_ != nullptr ? AccessDone()
                          : count < 0        ? Outcome(static_cast<int>(count), "device list")
                                             : AccessFailed(AccessStatus::kNoDevice);
    if (handle_ == nullptr && found != nullptr) {
      const std::string node = "/dev/bus/usb/" + Bus(found);
      const int r = api_.open(found, &handle_);
      if (r == LIBUSB_ERROR_ACCESS) {
        result = AccessFailed(AccessStatus::kAccessRefused, PermissionDeniedDetail(node));
      } else if (r != 0) {
        result = Outcome(r, node + " not opened");
      }
      if (r != 0) {
        handle_ = nullptr;
      } else if (const int c = Configure(); c != 0) {
        result = Outcome(c, node + ": interface 0 not claimed");
        api_.close(handle_);
        handle_ = nullptr;
      } else {
        result = AccessDone();
      }
    }
    if (count >= 0) api_.free_device_list(list, 1);
    return result;
  }

  AccessResult Disconnect() override {
    Close();
    return AccessDone();
  }

  bool IsConnected() override { return handle_ != nullptr; }

  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override {
    if (handle_ == nullptr) return AccessFailed(AccessStatus::kNoDevice, "no device is open");
    if (endpoint > 0xFF || capacity > INT32_MAX)
      return AccessFailed(AccessStatus::kIoError, "endpoint or capacity out of range");
    int transferred = 0;
    // The buffer is a multiple of the packet size, so one transfer ends with the short
    // packet that ends one response.
    const int r = api_.bulk_transfer(handle_, static_cast<unsigned char>(endpoint), buffer,
                                     static_cast<int>(capacity), &transferred, timeoutMs);
    DropIfGone(r);
    if (r != 0) return Outcome(r, "bulk IN");
    if (transferred < 0) return AccessFailed(AccessStatus::kIoError, "bulk IN: negative length");
    *received = static_cast<uint32_t>(transferred);
    return AccessDone();
  }

  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override {
    if (handle_ == nullptr) return AccessFailed(AccessStatus::kNoDevice, "no device is open");
    if (endpoint > 0xFF || length > INT32_MAX)
      return AccessFailed(AccessStatus::kIoError, "endpoint or length out of range");
    int transferred = 0;
    const int r = api_.bulk_transfer(handle_, static_cast<unsigned char>(endpoint),
                                     const_cast<uint8_t*>(data), static_cast<int>(length),
                                     &transferred, timeoutMs);
    DropIfGone(r);
    if (written != nullptr) *written = static_cast<uint32_t>(transferred < 0 ? 0 : transferred);
    if (r != 0) return Outcome(r, "bulk OUT");
    if (transferred != static_cast<int>(length))
      return AccessFailed(AccessStatus::kIoError, "bulk OUT: " + std::to_string(transferred) +
                                                      " of " + std::to_string(length) + " bytes");
    return AccessDone();
  }

  int PlugEventFd() override {
    if (!monitor_) monitor_ = std::make_unique<UeventMonitor>();
    return monitor_->fd();
  }
  void TakePlugEvents() override {
    if (monitor_) monitor_->Drain();
  }

 private:
  std::unique_ptr<UeventMonitor> monitor_;
  std::string Bus(libusb_device* device) const {
    char text[16];
    std::snprintf(text, sizeof text, "%03u/%03u", api_.get_bus_number(device),
                  api_.get_device_address(device));
    return text;
  }

  // 0, or the libusb error that kept the interface from being claimed.
  int Configure() {
    // A kernel driver bound to the interface would keep us from claiming it.
    api_.set_auto_detach_kernel_driver(handle_, 1);
    int current = 0;
    int r = api_.get_configuration(handle_, &current);
    if (r == 0 && current != kConfiguration) r = api_.set_configuration(handle_, kConfiguration);
    if (r == 0) r = api_.claim_interface(handle_, kInterface);
    return r;
  }

  // A device that went away never comes back under the same handle: the next Connect
  // opens whatever device is present then.
  void DropIfGone(int transferResult) {
    if (transferResult == LIBUSB_ERROR_NO_DEVICE) Close();
  }

  void Close() {
    if (handle_ == nullptr) return;
    api_.release_interface(handle_, kInterface);
    api_.close(handle_);
    handle_ = nullptr;
  }

  const LibusbApi& api_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

}  // namespace

const LibusbApi& SystemLibusb() {
  static const LibusbApi api = {
      libusb_init,
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_get_device_descriptor,
      libusb_get_bus_number,
      libusb_get_device_address,
      libusb_open,
      libusb_close,
      libusb_get_device,
      libusb_set_auto_detach_kernel_driver,
      libusb_get_configuration,
      libusb_set_configuration,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_bulk_transfer,
  };
  return api;
}

std::unique_ptr<UsbAccess> MakeLibusbAccess(const LibusbApi& api) {
  return std::make_unique<LibusbAccess>(api);
}

}  // namespace zuno
