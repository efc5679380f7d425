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
  // The greeting offers version 3 and takes an older one when that is what the other side
  // speaks; calls of a later version then fail without sending anything.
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
  // A bulk IN left waiting at the device, as a host keeps one pending: it ends when the
  // adapter sends a packet (an answer, or one of its own), on a cancel, or when the device
  // leaves. Version 3 carries it beside the connection's other requests; on version 2 it
  // is a bulk IN request that this client ends before each other request and asks for
  // again after it, keeping a packet that came meanwhile. One at a time; false when one
  // is posted already, on version 1, or when it cannot be sent.
  bool PostBulkIn(uint8_t endpoint, uint32_t capacity);
  bool HasPostedIn() const { return posted_.has_value(); }
  struct PostedInEnd {
    enum Kind { kPacket, kFailed, kWaiting } kind = kFailed;
    std::vector<uint8_t> packet;
  };
  // Waits at most `waitMs` for the posted IN to end, or until `wakeFd` (unless -1) is
  // readable. kWaiting: it still waits. kFailed: it ended without a packet (the device
  // left, an overflow, the connection broke) or none was posted.
  PostedInEnd AwaitPostedIn(int waitMs, int wakeFd = -1);
  // Ends the posted IN. A packet that had come already is returned; with `dropDelivered`
  // it is dropped instead and the adapter side told that it was never read.
  std::optional<std::vector<uint8_t>> CancelPostedIn(bool dropDelivered);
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
  // The reply to the request just sent; the end of a posted IN that comes first is kept.
  std::optional<Frame> AwaitReply(uint8_t type, int64_t deadlineMs);
  // Takes `frame` as the posted IN's end if it is one.
  bool TakePostedEnd(Frame& frame);
  // Sends a cancel of the waiting IN; `droppedUnread` tells the adapter side that the
  // packet it sent last never reached the program. False when the connection broke.
  bool SendCancel(uint8_t droppedUnread);
  // Version 2: a bulk IN request holds back every other request, so the posted IN is ended
  // before one and asked for again after it.
  bool SuspendPostedIn();
  void ResumePostedIn();
  bool SendPostedIn();

  std::string socketPath_;
  int fd_ = -1;
  FrameReader reader_;
  std::string error_;
  bool unreachable_ = false;
  int64_t receiveTimeoutSeconds_ = -1;
  uint16_t version_ = 0;
  bool watching_ = false;
  struct PostedIn {
    uint8_t endpoint = 0;
    uint32_t capacity = 0;
    bool onCable = true;         // version 2: false while another request is served
    std::optional<Frame> ended;  // its reply, received and not yet taken
  };
  std::optional<PostedIn> posted_;
};

}  // namespace zuno::cable
