// The five operations of the USB access library as the link uses them. The program binds
// the library at run time; tests put a scripted fake behind the same interface.
#pragma once

#include <cstdint>
#include <string>

namespace zuno {

inline constexpr uint16_t kAdapterVendorId = 0x1A92;
inline constexpr uint16_t kHidModeProductId = 0x1000;
inline constexpr uint16_t kBootModeProductId = 0x1001;

inline constexpr uint32_t kBulkOutEndpoint = 0x02;
inline constexpr uint32_t kBulkInEndpoint = 0x82;

// The library's convention, kept as it is because the library interface shows it: every
// operation returns a status that is non-zero on success and zero on failure.
inline constexpr uint32_t kUsbFailed = 0;
constexpr bool UsbSucceeded(uint32_t status) {
  return status != kUsbFailed;
}

class UsbAccess {
 public:
  virtual ~UsbAccess() = default;

  // Non-zero: the device is open. A call while it is open succeeds and keeps it open;
  // after Disconnect it opens the re-enumerated device.
  virtual uint32_t Connect(uint32_t vendorId, uint32_t productId) = 0;
  // Closes the device so that it can re-enumerate. Its result is never looked at.
  virtual uint32_t Disconnect() = 0;
  virtual uint32_t IsConnected() = 0;
  // Non-zero: one whole packet arrived and *received holds its length; 0 on failure or
  // when none came within the timeout.
  virtual uint32_t BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                            uint32_t* received, uint32_t timeoutMs) = 0;
  // Non-zero: the whole packet was sent. *written is not relied on.
  virtual uint32_t BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                             uint32_t* written, uint32_t timeoutMs) = 0;

  // A descriptor that becomes readable when a device may have arrived or left, or -1 when
  // the access layer cannot tell; TakePlugEvents takes what made it readable.
  virtual int PlugEventFd() { return -1; }
  virtual void TakePlugEvents() {}

  // Why the most recent operation failed, in a short sentence (a refused device node, a
  // library that would not start); empty after a success and when the status says all
  // there is to say (no such device, nothing within the timeout).
  virtual std::string LastError() const { return {}; }

  // The system's name of the device that is open, when the access layer has one to give
  // (the driver device "\\.\zorvo-0001"); empty otherwise.
  virtual std::string DeviceName() const { return {}; }
};

}  // namespace zuno
