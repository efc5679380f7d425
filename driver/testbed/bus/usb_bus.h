// An emulated USB bus under the driver, in our kernel layer: one PDO per device, serving the
// internal requests a USB client driver sends (URBs, port reset and cycle) the way a host
// controller's stack does. What the device answers comes from a device model behind it;
// requests stay pending until the model answers, can be cancelled, and complete on the bus
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cable/cable_protocol.h"
#include "driver/testbed/kernel/kernel.h"
#include "driver/testbed/kernel/nt_usb.h"

namespace zbus {

// The setup packet of a request on endpoint 0.
using Setup = zuno::cable::SetupPacket;

// A device's answer to one request.
struct Answer {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  std::vector<uint8_t> in;  // data of a device-to-host request (at most what was asked)
  // The request's IRP succeeds whatever the URB's status (a stack that reports the error in
  // the URB only).
  bool irpSucceeds = false;
  // The length the stack reports in the URB, when not what it moved (a stack that claims
  // more than it moved, or than was asked).
  std::optional<ULONG> reportedLength;
  // An isochronous IN, packet by packet: what the device sent in each packet's frame and
  // how that packet ended. `in` then holds the buffer as the controller left it, each
  // packet's data at its own offset. Empty: every packet takes from `in` in turn.
  struct Packet {
    ULONG length = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
  };
  std::vector<Packet> packets;
  static Answer Ok(std::vector<uint8_t> in = {}) {
    return Answer{USBD_STATUS_SUCCESS, std::move(in), false, std::nullopt};
  }
  static Answer Stall() { return Answer{USBD_STATUS_STALL_PID, {}, false, std::nullopt}; }
  // An IN whose packet is longer than the transfer asked for: a babble on a real bus, which
  // fails the transfer and loses the packet.
  static Answer InOf(std::vector<uint8_t> packet, uint32_t length) {
    if (packet.size() > length)
      return Answer{USBD_STATUS_INVALID_PARAMETER, {}, false, std::nullopt};
    return Ok(std::move(packet));
  }
};

using Done = std::function<void(Answer)>;

// What stands behind a PDO. Each call gets an id and a Done to call once, from any thread,
// now or later; after Cancel(id) the model may still call it, and the answer is dropped.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  // The device descriptor, read once when the device is plugged (for its hardware IDs).
  virtual std::vector<uint8_t> DeviceDescriptor() = 0;
  virtual void Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) = 0;
  // Bulk, interrupt and isochronous transfers; `length` is what an IN asks for.
  virtual void Transfer(uint64_t id, uint8_t endpoint, uint32_t length, std::vector<uint8_t> out,
                        Done done) = 0;
  virtual void Cancel(uint64_t id) { (void)id; }
  // Port reset, or a port cycle (`cycle`: the device re-enumerates unconfigured).
  virtual USBD_STATUS ResetPort(bool cycle) {
    (void)cycle;
    return USBD_STATUS_SUCCESS;
  }
};

// One PDO on the bus with its model.
class BusDevice {
 public:
  BusDevice(std::shared_ptr<DeviceModel> model, zk::PdoConfig config);
  ~BusDevice();
  BusDevice(const BusDevice&) = delete;
  BusDevice& operator=(const BusDevice&) = delete;

  PDEVICE_OBJECT pdo() const { return pdo_; }
  DeviceModel& model() { return *model_; }
  // The device left: pending requests fail as a host controller fails them, new ones too.
  void Unplug();
  // Whether pending requests carry a cancel routine (a bus that sets none, as some
  // independent kernels' USB stacks do, leaves a cancelled request pending until the
  // device answers or its pipe is aborted).
  void SetCancelable(bool cancelable) { cancelable_ = cancelable; }
  // Whether the cancel routine completes the request itself, on the cancelling thread before
  // IoCancelIrp returns (as many stacks do), instead of later from the bus thread.
  void SetCancelCompletesAtOnce(bool atOnce) { cancelAtOnce_ = atOnce; }
  // The bus itself fails every request from now on with this status (the host controller's
  // error, USBD_STATUS_INTERNAL_HC_ERROR in the URB, or, `urbUntouched`, a lower driver that
  // fails the IRP and leaves the URB as it came), at once and without asking the device;
  // STATUS_SUCCESS ends that.
  void FailRequests(NTSTATUS status, bool urbUntouched = false) {
    failLeavesUrb_ = urbUntouched;
    failStatus_ = status;
  }
  // The stack reports this many pipes in every interface a selection fills, whatever room
  // the URB had for them (a stack that overstates the count); 0 ends that.
  void ReportPipes(ULONG pipes) { reportedPipes_ = pipes; }
  bool plugged() const;
  // Requests pending at the device now.
  size_t PendingCount() const;
  // The active configuration value the bus selected (0: none).
  uint8_t configurationValue() const;
  // Hardware IDs from a device descriptor: "USB\VID_v&PID_p&REV_r" and "USB\VID_v&PID_p".
  static std::vector<std::string> HardwareIds(const std::vector<uint8_t>& deviceDescriptor);

 private:
  struct Pipe {
    uint8_t interface = 0;
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t maxPacket = 0;
    uint32_t maxTransfer = 0;
  };
  struct Pending {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    const Pipe* pipe = nullptr;
    // Runs when the device accepted the request and it is still ours to complete: the
    // bus's own state changes with it, and the URB is written only while it is alive.
    std::function<void()> commit;
    bool cancelable = true;  // carries the bus's cancel routine
  };
  // Takes a pending request for completion, unless its cancel routine already has it.
  static bool Claim(const Pending& p) {
    return !p.cancelable || IoSetCancelRoutine(p.irp, nullptr) != nullptr;
  }

  NTSTATUS Dispatch(PIRP irp);
  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
  NTSTATUS SelectInterface(PIRP irp, PURB urb);
  NTSTATUS ControlUrb(PIRP irp, PURB urb);
  NTSTATUS TransferUrb(PIRP irp, PURB urb);
  NTSTATUS PipeUrb(PIRP irp, PURB urb);
  // Hands a request to the model; the IRP stays pending until it answers or is cancelled.
  NTSTATUS Pend(PIRP irp, PURB urb, const Pipe* pipe,
                const std::function<void(uint64_t id, Done done)>& start,
                std::function<void()> commit = nullptr);
  void Answered(uint64_t id, Answer answer);
  // A selection about to close the pipes `closing` picks: none may have a transfer pending.
  void ClosePipes(const char* by, const std::function<bool(const Pipe*)>& closing);
  static void NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  // Ends the pending requests `which` picks (and its cancel routine does not already have)
  // with these statuses, and tells the model they are gone.
  void EndPending(const std::function<bool(const Pending&)>& which, USBD_STATUS usbd,
                  NTSTATUS status);
  // Completes on the bus thread, with the URB's and the IRP's status.
  static void CompleteLater(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status);
  static NTSTATUS Fail(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status);
  // Fills the interface information of a selection from the configuration's descriptors.
  bool FillInterface(const std::vector<uint8_t>& configuration, PUSBD_INTERFACE_INFORMATION info,
                     ULONG infoBytes, std::vector<std::unique_ptr<Pipe>>* made);
  const Pipe* FindPipe(USBD_PIPE_HANDLE handle) const;

  std::shared_ptr<DeviceModel> model_;
  PDEVICE_OBJECT pdo_ = nullptr;
  mutable std::mutex lock_;
  bool plugged_ = true;
  std::atomic<bool> cancelable_{true};
  std::atomic<bool> cancelAtOnce_{false};
  std::atomic<NTSTATUS> failStatus_{STATUS_SUCCESS};
  std::atomic<bool> failLeavesUrb_{false};
  std::atomic<ULONG> reportedPipes_{0};
  std::atomic<bool> removed_{false};  // surprise-removed or removed: nothing more is served
  std::atomic<bool> asleep_{false};   // in a device power state below D0
  uint64_t nextId_ = 1;
  std::map<uint64_t, Pending> pending_;
  std::vector<uint8_t> configuration_;  // the active configuration's descriptors
  uint8_t configurationValue_ = 0;
  // The pipes opened (a handle is the address of its entry); those of the active
  // selections are live. One that is neither live nor named by a pending request is freed
  // at the next selection.
  std::vector<std::unique_ptr<Pipe>> pipes_;
  void PruneDeadPipes();
  std::set<const Pipe*> livePipes_;
  // The interfaces the active configuration's selection included: the only ones a
  // SELECT_INTERFACE may name.
  std::set<uint8_t> selectedInterfaces_;
};

}  // namespace zbus
