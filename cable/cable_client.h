// The host end of the virtual cable: one connection to the emulator, with a blocking
// request/reply call for each operation. Used by the emulator backends of the run-time
// libraries and by tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cable/cable_protocol.h"

namespace zuno::cable {

struct HidDevice {
  uint32_t id = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool writable = false;
  std::string path;
};

class CableClient {
 public:
  explicit CableClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  ~CableClient();
  CableClient(const CableClient&) = delete;
  CableClient& operator=(const CableClient&) = delete;

  // Connects (again, after a failure) and greets the emulator. Calls below do it on demand.
  bool EnsureConnected();
  const std::string& lastError() const { return error_; }

  std::optional<std::vector<HidDevice>> HidList();
  HidWriteStatus HidWrite(uint32_t id, std::span<const uint8_t> report);
  bool UsbOpen(uint16_t vendorId, uint16_t productId);
  bool UsbClose();
  bool BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes, uint32_t timeoutMs);
  // One whole packet of at most `capacity` bytes, or nullopt on a timeout or failure.
  std::optional<std::vector<uint8_t>> BulkIn(uint8_t endpoint, uint32_t capacity,
                                             uint32_t timeoutMs);
  // A control command of the emulator; nullopt when the emulator cannot be reached.
  std::optional<std::string> Control(const std::string& command);

  // Sends one request and waits for its reply frame; exposed for protocol tests.
  std::optional<Frame> Call(uint8_t type, std::span<const uint8_t> body, int waitMs);

 private:
  void Close();
  bool SendAll(std::span<const uint8_t> bytes);
  bool SetReceiveTimeout(int64_t ms);

  std::string socketPath_;
  int fd_ = -1;
  FrameReader reader_;
  std::string error_;
  int64_t receiveTimeoutSeconds_ = -1;
};

}  // namespace zuno::cable
