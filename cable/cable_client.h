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
  // The greeting offers version 2 and takes version 1 when that is what the other side
  // speaks; version 2's calls then fail without sending anything.
  bool EnsureConnected();
  const std::string& lastError() const { return error_; }
  // So that a caller can tell a failure of its own call from an older one.
  void ClearLastError() {
    error_.clear();
    unreachable_ = false;
  }
  // The last failure was that no emulator listens on the socket: for the program that is
  // a cable with nothing at its end, not a fault worth a reason.
  bool unreachable() const { return unreachable_; }
  // The version agreed with the emulator; 0 before the first greeting.
  uint16_t version() const { return version_; }

  std::optional<std::vector<HidDevice>> HidList();
  HidWriteStatus HidWrite(uint32_t id, std::span<const uint8_t> report);
  // kUsbOpenBusy: the device is there, and another connection holds it. A reply that
  // cannot be read is kUsbOpenNoDevice with lastError set.
  UsbOpenStatus UsbOpen(uint16_t vendorId, uint16_t productId);
  bool UsbClose();
  bool BulkOut(uint8_t endpoint, std::span<const uint8_t> bytes, uint32_t timeoutMs);
  // One whole packet of at most `capacity` bytes, or nullopt on a timeout or failure.
  std::optional<std::vector<uint8_t>> BulkIn(uint8_t endpoint, uint32_t capacity,
                                             uint32_t timeoutMs);
  // A control command of the emulator; nullopt when the emulator cannot be reached.
  std::optional<std::string> Control(const std::string& command);

  // Version 2.
  // The devices on the cable (none, or the adapter in its present mode).
  std::optional<std::vector<UsbDeviceInfo>> UsbDevices();
  struct ControlResult {
    ControlStatus status = kControlNoDevice;
    std::vector<uint8_t> in;  // a device-to-host request's data
  };
  // A request on endpoint 0 of the open device; `out` is the data of a host-to-device one.
  std::optional<ControlResult> ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                               uint16_t index, uint16_t length,
                                               std::span<const uint8_t> out, uint32_t timeoutMs);
  // A bulk OUT with the IN that will carry its answer asked for at once, so that the
  // adapter's response leaves as soon as it is there instead of a cable round trip later.
  // The next BulkIn on `inEndpoint` takes that answer; any other call cancels it first.
  // Against a version 1 adapter side this is a plain BulkOut.
  bool BulkOutQueueIn(uint8_t endpoint, std::span<const uint8_t> bytes, uint32_t timeoutMs,
                      uint8_t inEndpoint, uint32_t inCapacity);
  // Turns this connection into a stream of plug events; gives the devices present now.
  // Nothing else may be called on it afterwards but NextPlugEvent.
  std::optional<std::vector<UsbDeviceInfo>> Watch();
  // The next plug event, waiting at most `waitMs` (0: only what has arrived). nullopt on
  // a timeout; *closed is set when the connection is gone.
  std::optional<PlugEvent> NextPlugEvent(int waitMs, bool* closed);
  // The socket, for a caller that waits on several things at once (readable: an event).
  int fd() const { return fd_; }

  // Sends one request and waits for its reply frame; exposed for protocol tests.
  std::optional<Frame> Call(uint8_t type, std::span<const uint8_t> body, int waitMs);

 private:
  void Close();
  bool Greet(uint16_t offer);
  bool SendAll(std::span<const uint8_t> bytes);
  bool SetReceiveTimeout(int64_t ms);
  // The next frame, waiting until `deadlineMs` (steady clock); nullopt on a timeout (the
  // connection stays) or a failure (*failed set, the connection closed). `precise` keeps
  // to the deadline to the millisecond at the cost of a second system call per wait.
  std::optional<Frame> Receive(int64_t deadlineMs, bool* failed, bool precise);
  std::optional<Frame> AwaitReply(uint8_t type, int64_t deadlineMs);
  // Ends a queued IN that nobody took: the emulator answers it (empty) and the cancel.
  bool CancelQueuedIn();

  std::string socketPath_;
  int fd_ = -1;
  FrameReader reader_;
  std::string error_;
  bool unreachable_ = false;
  int64_t receiveTimeoutSeconds_ = -1;
  uint16_t version_ = 0;
  bool watching_ = false;
  std::optional<uint8_t> queuedIn_;  // the endpoint of a queued bulk IN not yet taken
  uint32_t queuedInTimeoutMs_ = 0;
};

}  // namespace zuno::cable
