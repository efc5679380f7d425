// The USB access operations over the emulator's virtual cable.
#pragma once

#include <string>

#include "cable/cable_client.h"
#include "manager/link/usb_access.h"

namespace zuno {

class CableUsbAccess final : public UsbAccess {
 public:
  explicit CableUsbAccess(std::string socketPath) : cable_(std::move(socketPath)) {}

  uint32_t Connect(uint32_t vendorId, uint32_t productId) override;
  uint32_t Disconnect() override;
  uint32_t IsConnected() override { return open_ ? 1 : 0; }
  uint32_t BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                    uint32_t timeoutMs) override;
  uint32_t BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                     uint32_t timeoutMs) override;

  const std::string& lastError() const { return cable_.lastError(); }

 private:
  cable::CableClient cable_;
  bool open_ = false;
};

}  // namespace zuno
