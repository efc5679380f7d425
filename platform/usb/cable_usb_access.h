// The USB access operations over the emulator's virtual cable.
#pragma once

#include <memory>
#include <string>

#include "cable/cable_client.h"
#include "manager/link/usb_access.h"

namespace zuno {

class CableUsbAccess final : public UsbAccess {
 public:
  explicit CableUsbAccess(std::string socketPath) : cable_(socketPath), socketPath_(socketPath) {}

  AccessResult Connect(uint32_t vendorId, uint32_t productId) override;
  AccessResult Disconnect() override;
  bool IsConnected() override { return open_; }
  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override;
  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override;

  // The cable's plug events, on a second connection that only watches (version 2).
  int PlugEventFd() override;
  void TakePlugEvents() override;

 private:
  AccessResult CableFailure(AccessStatus otherwise, std::string detail = {}) const;

  cable::CableClient cable_;
  std::string socketPath_;
  std::unique_ptr<cable::CableClient> watch_;
  bool noPlugEvents_ = false;
  bool open_ = false;
};

}  // namespace zuno
