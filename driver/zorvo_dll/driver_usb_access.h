// The USB access operations through the zorvo driver: the driver's device for the adapter
// found by its name and device descriptor, its configuration selected and interface 0
// claimed, bulk transfers as device I/O control requests on the caller's own buffers.
#pragma once

#include <functional>
#include <string>

#include "manager/link/usb_access.h"

namespace zuno {

class DriverUsbAccess final : public UsbAccess {
 public:
  // `beforeSearch` runs before each search for the device (lets devices on their way
  // arrive first); may be empty.
  explicit DriverUsbAccess(std::function<void()> beforeSearch = nullptr);
  ~DriverUsbAccess() override;

  AccessResult Connect(uint32_t vendorId, uint32_t productId) override;
  AccessResult Disconnect() override;
  bool IsConnected() override { return handle_ != nullptr; }
  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override;
  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override;
  // The name of the driver device that is open ("\\.\zorvo-0001"), empty when none is.
  std::string DeviceName() const override { return name_; }

 private:
  // One transfer in flight on the device; lives until the driver has given it back.
  struct Pending;
  // Opens the device of that number if it is the adapter asked for; null otherwise.
  void* OpenIfAdapter(unsigned number, uint32_t vendorId, uint32_t productId);
  // Whether the device behind the held handle is still there (it cannot become another
  // device without leaving first).
  bool HeldDeviceIsThere();
  AccessResult Submit(Pending* p, unsigned long code, uint32_t endpoint, uint8_t* data,
                      uint32_t length);
  // Waits for a submitted transfer at most `timeoutMs`; on time-out cancels it and, if it
  // is not back after a short grace, aborts its pipe. Returns only once it is back.
  AccessResult Finish(Pending* p, uint32_t timeoutMs);
  // What a transfer's system error means for the caller.
  AccessResult TransferFailure(unsigned long error) const;

  std::function<void()> beforeSearch_;
  void* handle_ = nullptr;  // the open device
  std::string name_;
};

}  // namespace zuno
