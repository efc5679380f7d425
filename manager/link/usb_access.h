// The operations of the USB access library as the link uses them. The program binds the
// library at run time; tests put a scripted fake behind the same interface.
#pragma once

#include <cstdint>
#include <string>

#include "manager/base/access_status.h"

namespace zuno {

inline constexpr uint16_t kAdapterVendorId = 0x1A92;
inline constexpr uint16_t kHidModeProductId = 0x1000;
inline constexpr uint16_t kBootModeProductId = 0x1001;

inline constexpr uint32_t kBulkOutEndpoint = 0x02;
inline constexpr uint32_t kBulkInEndpoint = 0x82;

inline bool UsbSucceeded(const AccessResult& result) {
  return result.ok();
}

// Every operation is called from one thread at a time (the adapter's job); none keeps a
// caller's buffer after it returns.
class UsbAccess {
 public:
  virtual ~UsbAccess() = default;

  // Opens the adapter with these IDs and claims its interface: kNoDevice when none is
  // there, kAccessRefused or kBusy when one is there but cannot be had. Does not wait for
  // a device (the caller's wait does). A call while open succeeds and keeps it open, unless
  // the device behind it left: then it opens the re-enumerated device.
  virtual AccessResult Connect(uint32_t vendorId, uint32_t productId) = 0;
  // Closes the device so that it can re-enumerate; returns at once. Its result is never
  // looked at.
  virtual AccessResult Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // Blocks until one whole packet arrived (*received holds its length), at most
  // `timeoutMs` (0: no limit); kTimeOut when none came, with the transfer cancelled and
  // nothing of it left behind. kGone when the device left.
  virtual AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                uint32_t* received, uint32_t timeoutMs) = 0;
  // Blocks until the whole packet was sent, at most `timeoutMs`; on kTimeOut the transfer
  // was cancelled. *written is not relied on.
  virtual AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                                 uint32_t* written, uint32_t timeoutMs) = 0;

  // A descriptor that becomes readable when a device may have arrived or left, or -1 when
  // the access layer cannot tell; TakePlugEvents takes what made it readable. Neither
  // blocks.
  virtual int PlugEventFd() { return -1; }
  virtual void TakePlugEvents() {}

  // The system's name of the device that is open, when the access layer has one to give
  // (the driver device "\\.\zorvo-0001"); empty otherwise.
  virtual std::string DeviceName() const { return {}; }
};

}  // namespace zuno
