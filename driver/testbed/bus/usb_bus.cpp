/*
 * Emulates the USB stack below a driver: it takes IRPs at a PDO, turns their URBs into requests on
 * a device model, and completes them with the model's answers. Dispatch filters by device state,
 * SubmitUrb routes by function, and Pend records the request in pending_ before the model sees it.
 * From then on, whoever removes the entry completes the IRP, be it Answered, CancelRoutine or
 * EndPending. lock_ guards that table and the pipe and configuration state. It is not recursive,
 * so code that holds it must not call the methods that lock it themselves.
 */
#include "driver/testbed/bus/usb_bus.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "driver/testbed/kernel/kernel_internal.h"

namespace zbus {
namespace {

// Picks the IRP status that goes with a URB status. Any error without its own case, such as a
// stall, becomes STATUS_UNSUCCESSFUL.
NTSTATUS IrpStatusFor(USBD_STATUS usbd) {
  if (USBD_SUCCESS(usbd)) return STATUS_SUCCESS;
  switch (usbd) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// Walks the descriptors of a configuration without ever reading past `size`: the next
// descriptor of `type` after `from`, or npos. A bLength of 0 or one running past the end
// ends the walk.
constexpr size_t npos = static_cast<size_t>(-1);
// A match at `from` itself counts, so a caller looking for the following one must start at `at +
// c[at]`. A descriptor of the right type but shorter than `minimum` is stepped over, which lets
// callers read `minimum` bytes from the result without another bounds check.
size_t NextDescriptor(const std::vector<uint8_t>& c, size_t from, uint8_t type, size_t minimum) {
  size_t at = from;
  while (at + 2 <= c.size()) {
    const size_t length = c[at];
    if (length < 2 || at + length > c.size()) return npos;
    if (c[at + 1] == type && length >= minimum) return at;
    at += length;
  }
  return npos;
}

// Both numbers must match, because each alternate setting has an interface descriptor of its own
// with the same interface number.
size_t FindInterface(const std::vector<uint8_t>& c, uint8_t number, uint8_t alternate) {
  for (size_t at = NextDescriptor(c, 0, USB_INTERFACE_DESCRIPTOR_TYPE, 9); at != npos;
       at = NextDescriptor(c, at + c[at], USB_INTERFACE_DESCRIPTOR_TYPE, 9)) {
    if (c[at + 2] == number && c[at + 3] == alternate) return at;
  }
  return npos;
}

// A plain buffer pointer wins over the MDL when both are given. TransferUrb relies on this order
// when it checks the MDL's size only for a null pointer.
uint8_t* TransferData(PVOID buffer, PMDL mdl) {
  if (buffer != nullptr) return static_cast<uint8_t*>(buffer);
  return static_cast<uint8_t*>(zk::MdlData(mdl));
}

}  // namespace

// The more specific id, with the revision, comes first. The descriptor's fields are low byte
// first: d[8] = 0x34 and d[9] = 0x12 print as VID_1234. A descriptor shorter than 18 bytes lacks
// the full set of fields and gets the fixed id.
std::vector<std::string> BusDevice::HardwareIds(const std::vector<uint8_t>& d) {
  if (d.size() < 18) return {"USB\\UNKNOWN"};
  const unsigned vendor = static_cast<unsigned>(d[8] | (d[9] << 8));
  const unsigned product = static_cast<unsigned>(d[10] | (d[11] << 8));
  const unsigned revision = static_cast<unsigned>(d[12] | (d[13] << 8));
  char full[64];
  char plain[64];
  std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product, revision);
  std::snprintf(plain, sizeof plain, "USB\\VID_%04X&PID_%04X", vendor, product);
  return {full, plain};
}

BusDevice::BusDevice(std::shared_ptr<DeviceModel> model, zk::PdoConfig config)
    : model_(std::move(model)) {
  if (config.hardwareIds.empty()) config.hardwareIds = HardwareIds(model_->DeviceDescriptor());
  // The PDO keeps a raw `this`, which is why the destructor has to replace this dispatch.
  config.dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); };
  pdo_ = zk::CreatePdo(config);
}

BusDevice::~BusDevice() {
  // The order matters: first new requests are refused and pending ones handed to the bus thread,
  // then that thread is drained, and only then does the PDO lose its way into this object.
  Unplug();
  zk::DrainBusThread();
  // The PDO may outlive this object until its removal: it then answers as a bus answers
  // for a device it no longer has. One already removed and deleted needs nothing.
  zk::SetPdoDispatch(pdo_, [](PDEVICE_OBJECT pdo, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) return zk::AnswerAtBus(pdo, irp);
    return zk::CompleteAtBus(irp, STATUS_NO_SUCH_DEVICE);
  });
}

bool BusDevice::plugged() const {
  std::lock_guard<std::mutex> lock(lock_);
  return plugged_;
}

size_t BusDevice::PendingCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pending_.size();
}

uint8_t BusDevice::configurationValue() const {
  std::lock_guard<std::mutex> lock(lock_);
  return configurationValue_;
}

// Ends each pending request that `which` selects. The predicate runs under lock_ and must not take
// it. Entries leave the table before the model hears of the cancel, so an answer that still
// arrives finds nothing in Answered and is dropped.
void BusDevice::EndPending(const std::function<bool(const Pending&)>& which, USBD_STATUS usbd,
                           NTSTATUS status) {
  std::vector<std::pair<uint64_t, Pending>> ended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A request whose cancel routine already runs is that routine's to complete.
      if (which(it->second) && Claim(it->second)) {
        ended.emplace_back(it->first, it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after the lock is released, because the model may answer or call back from inside Cancel.
  for (auto& [id, p] : ended) {
    model_->Cancel(id);
    CompleteLater(p.irp, p.urb, usbd, status);
  }
}

// Control and selection requests have a null pipe and are not touched. That also keeps a selection
// from ending other control requests while its commit closes the old pipes.
void BusDevice::ClosePipes(const char* by, const std::function<bool(const Pipe*)>& closing) {
  size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [id, p] : pending_) {
      if (p.pipe != nullptr && closing(p.pipe)) ++open;
    }
  }
  if (open == 0) return;
  // The stack would go on with a request on a handle that no longer exists.
  zk::Violation(std::string(by) + " closed pipes with " + std::to_string(open) +
                " transfer(s) still pending on them");
  EndPending([&](const Pending& p) { return p.pipe != nullptr && closing(p.pipe); },
             USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

void BusDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared before the sweep, so that requests dispatched from here on are refused instead of
    // joining a table that has already been emptied.
    plugged_ = false;
  }
  EndPending([](const Pending&) { return true; }, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
}

// Finishes an IRP that has already been marked pending. Both statuses are written before the
// completion is queued, since the IRP and URB belong to the driver again once it runs. Port
// requests have no URB and pass null.
void BusDevice::CompleteLater(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
  if (urb != nullptr) urb->UrbHeader.Status = usbd;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  zk::RunOnBusThread([irp] { IofCompleteRequest(irp, IO_NO_INCREMENT); });
}

// Refuses a request that has not been marked pending, so its status goes straight back from
// Dispatch. With a null `urb` only the IRP carries the failure.
NTSTATUS BusDevice::Fail(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
  if (urb != nullptr) urb->UrbHeader.Status = usbd;
  return zk::CompleteAtBus(irp, status);
}

// The checks run from the widest to the narrowest: PnP and power first, as they must work even for
// a device that is gone, then unsupported majors, then gone, asleep and the injected failure, and
// last the request itself.
NTSTATUS BusDevice::Dispatch(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // As a host controller's stack does: the device's removal fails what it still has and
  // everything after; a device put to sleep gets what it had cancelled and takes nothing
  // until it is back in D0.
  if (stack->MajorFunction == IRP_MJ_PNP && (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL ||
                                             stack->MinorFunction == IRP_MN_REMOVE_DEVICE)) {
    removed_ = true;
    EndPending([](const Pending&) { return true; }, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
  }
  if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == DevicePowerState) {
    // PowerDeviceD0 is 1 and D3 is 4, so anything above D0 counts as asleep and a set-power to D0
    // wakes the device. The same offset explains the `- 1` in the message below: 4 prints as D3.
    const bool sleeping = stack->Parameters.Power.State.DeviceState > PowerDeviceD0;
    asleep_ = sleeping;
    // A driver ends its own requests before it lets the device sleep: the stack below is
    // not there to clean up after it (and a real one may leave them pending).
    if (sleeping && PendingCount() != 0) {
      zk::Violation("the device put in D" +
                    std::to_string(stack->Parameters.Power.State.DeviceState - 1) + " with " +
                    std::to_string(PendingCount()) + " request(s) of its driver still pending");
      EndPending([](const Pending&) { return true; }, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    }
  }
  if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER)
    return zk::AnswerAtBus(pdo_, irp);
  if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
    return zk::CompleteAtBus(irp, STATUS_NOT_SUPPORTED);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  // Argument1 is a URB only under the submit code. For any other code null is passed, so that Fail
  // does not write a status through an unrelated pointer.
  if (!plugged() || removed_)
    return Fail(irp, code == IOCTL_INTERNAL_USB_SUBMIT_URB ? urb : nullptr, USBD_STATUS_DEVICE_GONE,
                STATUS_NO_SUCH_DEVICE);
  if (asleep_) {
    zk::Violation("a request sent to a device in D3");
    return Fail(irp, code == IOCTL_INTERNAL_USB_SUBMIT_URB ? urb : nullptr, USBD_STATUS_DEVICE_GONE,
                STATUS_DEVICE_POWERED_OFF);
  }
  // Read once into `failure`, so the value tested is also the value returned. With failLeavesUrb_
  // set the URB's status stays as the driver left it, and only the IRP tells of the failure.
  if (const NTSTATUS failure = failStatus_; !NT_SUCCESS(failure))
    return Fail(irp, code == IOCTL_INTERNAL_USB_SUBMIT_URB && !failLeavesUrb_ ? urb : nullptr,
                USBD_STATUS_INTERNAL_HC_ERROR, failure);
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      if (urb == nullptr) return zk::CompleteAtBus(irp, STATUS_INVALID_PARAMETER);
      return SubmitUrb(irp, urb);
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
      const USBD_STATUS status = model_->ResetPort(code == IOCTL_INTERNAL_USB_CYCLE_PORT);
      if (code == IOCTL_INTERNAL_USB_CYCLE_PORT && USBD_SUCCESS(status)) {
        // A cycled port comes back unconfigured.
        ClosePipes("a port cycle", [](const Pipe*) { return true; });
        std::lock_guard<std::mutex> lock(lock_);
        configurationValue_ = 0;
        livePipes_.clear();
        selectedInterfaces_.clear();
      }
      IoMarkIrpPending(irp);
      CompleteLater(irp, nullptr, status, IrpStatusFor(status));
      return STATUS_PENDING;
    }
    default: return zk::CompleteAtBus(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS BusDevice::SubmitUrb(PIRP irp, PURB urb) {
  // The stack writes the URB, and a buffer it was given without an MDL, when it completes the
  // request at DISPATCH_LEVEL: neither may be pageable.
  if (zk::InPagedPool(urb)) zk::Violation("a URB in paged pool handed to the USB stack");
  // These four functions keep other data where a transfer URB has its buffer fields, so reading a
  // buffer pointer from them would test a meaningless value.
  if (urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION &&
      urb->UrbHeader.Function != URB_FUNCTION_SELECT_INTERFACE &&
      urb->UrbHeader.Function != URB_FUNCTION_ABORT_PIPE &&
      urb->UrbHeader.Function != URB_FUNCTION_RESET_PIPE &&
      urb->UrbBulkOrInterruptTransfer.TransferBufferMDL == nullptr &&
      zk::InPagedPool(urb->UrbBulkOrInterruptTransfer.TransferBuffer))
    zk::Violation("a transfer buffer in paged pool handed to the USB stack");
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: return TransferUrb(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE: return PipeUrb(irp, urb);
    // Everything else is tried as a control request. ControlUrb refuses the codes it does not
    // know.
    default: return ControlUrb(irp, urb);
  }
}

// Registers a request, then lets `start` hand it to the model. `commit`, if given, runs in
// Answered only when the device accepts the request, which is how a selection takes effect late.
// `start` is called before Pend returns, so callers may capture locals by reference in it, but
// `commit` outlives the call and must own what it uses.
NTSTATUS BusDevice::Pend(PIRP irp, PURB urb, const Pipe* pipe,
                         const std::function<void(uint64_t id, Done done)>& start,
                         std::function<void()> commit) {
  // Marked before anything can complete the IRP. Every path from here returns STATUS_PENDING,
  // which has to go with this mark.
  IoMarkIrpPending(irp);
  // Copied once, so the entry and the branch below agree even if the setting changes meanwhile.
  const bool cancelable = cancelable_;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    id = nextId_++;
    pending_[id] = Pending{irp, urb, pipe, std::move(commit), cancelable};
  }
  // Set before the cancel routine is installed, because that routine finds its object and its
  // entry through these two slots and may run at once.
  irp->Tail.Overlay.DriverContext[0] = this;
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(id));
  if (!cancelable) {
    start(id, [this, id](Answer answer) { Answered(id, std::move(answer)); });
    return STATUS_PENDING;
  }
  IoSetCancelRoutine(irp, CancelRoutine);
  // The cancel flag may have been set before the routine was installed. If taking the routine back
  // yields null, a canceller has already claimed it and CancelRoutine completes the IRP. Otherwise
  // it is completed here, without the model ever seeing the request.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before the routine was in place: nobody else will complete it.
    {
      std::lock_guard<std::mutex> lock(lock_);
      pending_.erase(id);
    }
    CompleteLater(irp, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  // The model may answer inside this call, as a scripted device often does, so the IRP must not be
  // touched afterwards.
  start(id, [this, id](Answer answer) { Answered(id, std::move(answer)); });
  return STATUS_PENDING;
}

void NTAPI BusDevice::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  // The I/O manager calls this routine with the cancel spin lock held. It is released first, at
  // the IRQL saved in the IRP, before lock_ or the model is used.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* self = static_cast<BusDevice*>(irp->Tail.Overlay.DriverContext[0]);
  const auto id =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[1]));
  Pending p;
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    const auto it = self->pending_.find(id);
    // An entry that is missing was removed by another path, and that path completes the IRP.
    if (it == self->pending_.end()) return;
    p = it->second;
    self->pending_.erase(it);
  }
  self->model_->Cancel(id);
  // Completes through CompleteAtBus here instead of queueing to the bus thread. The URB needs no
  // null check, since Pend is only called with a URB.
  if (self->cancelAtOnce_) {
    p.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    zk::CompleteAtBus(p.irp, STATUS_CANCELLED);
    return;
  }
  CompleteLater(p.irp, p.urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Takes the model's answer, on whichever thread the model delivers it. Once the entry is claimed
// and removed, no cancel or unplug can complete the request, so the URB can be written without the
// lock.
void BusDevice::Answered(uint64_t id, Answer answer) {
  Pending p;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;  // cancelled, aborted or unplugged meanwhile
    if (!Claim(it->second)) return;    // its cancel routine completes it
    p = it->second;
    pending_.erase(it);
  }
  const USHORT function = p.urb->UrbHeader.Function;
  const bool ok = USBD_SUCCESS(answer.status);
  // Runs before the completion, so the driver finds the new pipes and configuration in force as
  // soon as its request returns. lock_ is free here because the commits take it themselves.
  if (ok && p.commit) p.commit();
  if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
      function == URB_FUNCTION_ISOCH_TRANSFER) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = p.urb->UrbBulkOrInterruptTransfer;
    if ((p.pipe->endpoint & 0x80) != 0) {
      // The copy is held to the driver's buffer: a 512-byte answer to a 64-byte read copies 64. A
      // failed IN copies nothing.
      const size_t n = ok ? std::min<size_t>(answer.in.size(), t.TransferBufferLength) : 0;
      if (n > 0)
        std::memcpy(TransferData(t.TransferBuffer, t.TransferBufferMDL), answer.in.data(), n);
      // A model may report a length that differs from what was copied, to show the driver a count
      // it has to check.
      t.TransferBufferLength = answer.reportedLength.value_or(static_cast<ULONG>(n));
      if (function == URB_FUNCTION_ISOCH_TRANSFER) {
        _URB_ISOCH_TRANSFER& iso = p.urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
          const size_t start = iso.IsoPacket[i].Offset;
          if (i < answer.packets.size()) {
            // The controller reports what came in the packet's frame, even more than its
            // slot holds (a babble): the driver must hold it to the slot.
            iso.IsoPacket[i].Length = answer.packets[i].length;
            iso.IsoPacket[i].Status = answer.packets[i].status;
            continue;
          }
          // Packets without a result of their own get their share of the data by offset. With n =
          // 100 and 64-byte slots, the packet at offset 0 gets 64, the one at 64 gets 36, and the
          // one at 128 gets 0.
          iso.IsoPacket[i].Length = static_cast<ULONG>(
              start >= n ? 0 : std::min<size_t>(n - start, iso.IsoPacket[i].Length));
          iso.IsoPacket[i].Status = answer.status;
        }
      }
    } else if (!ok) {
      t.TransferBufferLength = 0;
    }
  } else if (function != URB_FUNCTION_SELECT_CONFIGURATION &&
             function != URB_FUNCTION_SELECT_INTERFACE) {
    // Control requests keep their transfer fields at one place.
    _URB_CONTROL_DESCRIPTOR_REQUEST& c = p.urb->UrbControlDescriptorRequest;
    const bool in = (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (in) {
      const size_t n = ok ? std::min<size_t>(answer.in.size(), c.TransferBufferLength) : 0;
      if (n > 0)
        std::memcpy(TransferData(c.TransferBuffer, c.TransferBufferMDL), answer.in.data(), n);
      c.TransferBufferLength = answer.reportedLength.value_or(static_cast<ULONG>(n));
    } else if (!ok) {
      c.TransferBufferLength = 0;
    }
  }
  // With irpSucceeds the IRP reports success while the URB carries the error, so a driver that
  // looks at the IRP alone misses it.
  CompleteLater(p.irp, p.urb, answer.status,
                answer.irpSucceeds ? STATUS_SUCCESS : IrpStatusFor(answer.status));
}

// Builds the 8-byte setup packet's fields from the URB: first type and request from the function
// code, then value and index from wherever that kind of URB keeps them, then the length and the
// data to send.
NTSTATUS BusDevice::ControlUrb(PIRP irp, PURB urb) {
  _URB_CONTROL_DESCRIPTOR_REQUEST& c = urb->UrbControlDescriptorRequest;
  Setup setup;
  bool in = false;
  const USHORT f = urb->UrbHeader.Function;
  // Recipient in the low bits: device 0, interface 1, endpoint 2, other 3.
  auto descriptor = [&](uint8_t type, uint8_t recipient, uint8_t request, bool toHost) {
    setup.requestType = static_cast<uint8_t>((toHost ? 0x80 : 0) | type | recipient);
    setup.request = request;
    in = toHost;
  };
  switch (f) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: descriptor(0, 0, 6, true); break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: descriptor(0, 1, 6, true); break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: descriptor(0, 2, 6, true); break;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE: descriptor(0, 0, 7, false); break;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE: descriptor(0, 1, 7, false); break;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: descriptor(0, 2, 7, false); break;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE: descriptor(0, 0, 3, false); break;
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE: descriptor(0, 1, 3, false); break;
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: descriptor(0, 2, 3, false); break;
    case URB_FUNCTION_SET_FEATURE_TO_OTHER: descriptor(0, 3, 3, false); break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: descriptor(0, 0, 1, false); break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: descriptor(0, 1, 1, false); break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: descriptor(0, 2, 1, false); break;
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: descriptor(0, 3, 1, false); break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: descriptor(0, 0, 0, true); break;
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE: descriptor(0, 1, 0, true); break;
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: descriptor(0, 2, 0, true); break;
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: descriptor(0, 3, 0, true); break;
    case URB_FUNCTION_GET_CONFIGURATION: descriptor(0, 0, 8, true); break;
    case URB_FUNCTION_GET_INTERFACE: descriptor(0, 1, 10, true); break;
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER: {
      // VENDOR_OTHER does not lie next to the other vendor codes, so the range test misses it and
      // the next line has to exclude it by name.
      const bool vendor = f >= URB_FUNCTION_VENDOR_DEVICE && f <= URB_FUNCTION_VENDOR_ENDPOINT;
      const bool isClass = !vendor && f != URB_FUNCTION_VENDOR_OTHER;
      uint8_t recipient = 3;
      if (f == URB_FUNCTION_CLASS_DEVICE || f == URB_FUNCTION_VENDOR_DEVICE) recipient = 0;
      if (f == URB_FUNCTION_CLASS_INTERFACE || f == URB_FUNCTION_VENDOR_INTERFACE) recipient = 1;
      if (f == URB_FUNCTION_CLASS_ENDPOINT || f == URB_FUNCTION_VENDOR_ENDPOINT) recipient = 2;
      const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& v = urb->UrbControlVendorClassRequest;
      // Class requests use type 0x20 and vendor ones 0x40: a class request to an interface without
      // the IN flag becomes 0x21.
      descriptor(isClass ? 0x20 : 0x40, recipient, v.Request,
                 (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0);
      setup.value = v.Value;
      setup.index = v.Index;
      break;
    }
    default: return Fail(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  }
  // The setup fields each request keeps in its own place.
  if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
      f == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
      f == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT ||
      f == URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE || f == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE ||
      f == URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT) {
    // Type in the high byte, index in the low one: type 2 with index 0 gives 0x0200.
    setup.value = static_cast<uint16_t>((c.DescriptorType << 8) | c.Index);
    setup.index = c.LanguageId;
  } else if (setup.request == 3 || setup.request == 1) {
    // A class or vendor request may also be numbered 1 or 3. The type bits tell them apart and
    // keep the value and index already taken from its own fields.
    if ((setup.requestType & 0x60) == 0) {
      setup.value = urb->UrbControlFeatureRequest.FeatureSelector;
      setup.index = urb->UrbControlFeatureRequest.Index;
    }
  } else if (f == URB_FUNCTION_GET_INTERFACE) {
    setup.index = urb->UrbControlGetInterfaceRequest.Interface;
  } else if (setup.request == 0 && (setup.requestType & 0x60) == 0) {
    setup.index = urb->UrbControlGetStatusRequest.Index;
  }
  // Standard feature requests have no data stage, so the length is forced to 0 and the buffer
  // fields are not read for them.
  const bool isFeature =
      (setup.requestType & 0x60) == 0 && (setup.request == 3 || setup.request == 1);
  const ULONG length = isFeature ? 0 : c.TransferBufferLength;
  // The setup packet's length has 16 bits: 0x10000 would be cut to 0 and the data stage lost.
  if (length > 0xFFFF)
    return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  uint8_t* data = isFeature ? nullptr : TransferData(c.TransferBuffer, c.TransferBufferMDL);
  if (length > 0 && data == nullptr)
    return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  setup.length = static_cast<uint16_t>(length);
  // The direction of the data stage, for the answer's copy.
  if (!isFeature) {
    // The function code decides the direction, whatever flag the driver set. Answered reads this
    // flag to choose between copying data in and leaving the buffer alone.
    if (in)
      c.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    else
      c.TransferFlags &= ~static_cast<ULONG>(USBD_TRANSFER_DIRECTION_IN);
  }
  std::vector<uint8_t> out;
  // The outgoing bytes are copied now, so the model has its own data and does not depend on the
  // driver's buffer.
  if (!in && length > 0) out.assign(data, data + length);
  return Pend(irp, urb, nullptr, [this, setup, &out](uint64_t id, Done done) {
    model_->Control(id, setup, std::move(out), std::move(done));
  });
}

// Needs lock_ held by the caller. The handle is only compared with the live pipes and not
// dereferenced until it is found, so a stale or made-up handle gives null.
const BusDevice::Pipe* BusDevice::FindPipe(USBD_PIPE_HANDLE handle) const {
  const auto* pipe = static_cast<const Pipe*>(handle);
  return livePipes_.count(pipe) != 0 ? pipe : nullptr;
}

NTSTATUS BusDevice::TransferUrb(PIRP irp, PURB urb) {
  _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
  const Pipe* pipe;
  {
    std::lock_guard<std::mutex> lock(lock_);
    pipe = FindPipe(t.PipeHandle);
  }
  if (pipe == nullptr)
    return Fail(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
  // The function must fit the pipe: isochronous URBs go to isochronous pipes only, and bulk or
  // interrupt URBs to the others. The length limit is the MaximumTransferSize the driver gave when
  // it selected the interface.
  if (iso != (pipe->type == UsbdPipeTypeIsochronous) || t.TransferBufferLength > pipe->maxTransfer)
    return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  uint8_t* data = TransferData(t.TransferBuffer, t.TransferBufferMDL);
  // An empty transfer needs no buffer. The MDL's size matters only when the data is reached
  // through the MDL.
  if (t.TransferBufferLength > 0 &&
      (data == nullptr ||
       (t.TransferBuffer == nullptr && t.TransferBufferMDL->ByteCount < t.TransferBufferLength)))
    return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  if (iso) {
    const _URB_ISOCH_TRANSFER& s = urb->UrbIsochronousTransfer;
    // The subtraction is unsigned and wraps for a URB shorter than its fixed part. The first test
    // below refuses such a URB before `room` or the packet count is looked at. A URB with space
    // for 3 packet descriptors gives room 3, and a count of 4 is refused.
    const size_t room = (urb->UrbHeader.Length - offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) /
                        sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    if (urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket) ||
        s.NumberOfPackets == 0 || s.NumberOfPackets > room)
      return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  std::vector<uint8_t> out;
  const bool in = (pipe->endpoint & 0x80) != 0;
  if (!in && t.TransferBufferLength > 0) out.assign(data, data + t.TransferBufferLength);
  const uint32_t length = t.TransferBufferLength;
  // The pipe pointer stays valid while the request is pending, even if a selection closes the
  // pipe, because PruneDeadPipes spares pipes that pending_ refers to.
  return Pend(irp, urb, pipe, [this, pipe, length, &out](uint64_t id, Done done) {
    model_->Transfer(id, pipe->endpoint, length, std::move(out), std::move(done));
  });
}

// Serves both abort and reset. The model hears of an abort only through the Cancel calls for the
// transfers it ends, and of a reset not at all.
NTSTATUS BusDevice::PipeUrb(PIRP irp, PURB urb) {
  const Pipe* pipe;
  {
    std::lock_guard<std::mutex> lock(lock_);
    pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
  }
  if (pipe == nullptr) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    return zk::CompleteAtBus(irp, STATUS_INVALID_PARAMETER);
  }
  if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
    // Runs first, so the completions of the aborted transfers are queued ahead of the abort's own.
    EndPending([pipe](const Pending& p) { return p.pipe == pipe; }, USBD_STATUS_CANCELED,
               STATUS_CANCELLED);
  }
  IoMarkIrpPending(irp);
  CompleteLater(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  return STATUS_PENDING;
}

// Fills the driver's interface information from configuration `c` and creates one Pipe per
// endpoint in `made`. The handles written here are not yet valid: they work once the caller's
// commit puts the pipes in livePipes_. On false, `info` may be half written and `made` half full,
// so the caller must drop both.
bool BusDevice::FillInterface(const std::vector<uint8_t>& c, PUSBD_INTERFACE_INFORMATION info,
                              ULONG infoBytes, std::vector<std::unique_ptr<Pipe>>* made) {
  const size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  // infoBytes is what is left of the URB, and the driver's own Length must lie between the fixed
  // part and that. This bounds every write below and the caller's step to the next entry.
  if (infoBytes < head || info->Length < head || info->Length > infoBytes) return false;
  const size_t room = (info->Length - head) / sizeof(USBD_PIPE_INFORMATION);
  const size_t at = FindInterface(c, info->InterfaceNumber, info->AlternateSetting);
  if (at == npos) return false;
  const uint8_t endpoints = c[at + 4];
  // Both the pipe count the driver states and the space its Length really gives must cover the
  // endpoints, or the loop would write past the entry.
  if (info->NumberOfPipes < endpoints || room < endpoints) return false;
  info->Class = c[at + 5];
  info->SubClass = c[at + 6];
  info->Protocol = c[at + 7];
  info->InterfaceHandle = info;  // any value the client hands back unchanged
  info->NumberOfPipes = endpoints;
  size_t from = at + c[at];
  for (uint8_t i = 0; i < endpoints; ++i) {
    const size_t e = NextDescriptor(c, from, USB_ENDPOINT_DESCRIPTOR_TYPE, 7);
    // An interface descriptor before the endpoint ends this interface's list.
    const size_t next = NextDescriptor(c, from, USB_INTERFACE_DESCRIPTOR_TYPE, 9);
    // If the descriptor promises 2 endpoints but only one comes before the next interface, the
    // selection fails instead of borrowing the neighbour's endpoint.
    if (e == npos || (next != npos && next < e)) return false;
    auto pipe = std::make_unique<Pipe>();
    pipe->interface = info->InterfaceNumber;
    pipe->endpoint = c[e + 2];
    // The low two bits give the transfer type. Values other than 1 and 3 are treated as bulk.
    const uint8_t attributes = c[e + 3] & 3;
    pipe->type = attributes == 1   ? UsbdPipeTypeIsochronous
                 : attributes == 3 ? UsbdPipeTypeInterrupt
                                   : UsbdPipeTypeBulk;
    pipe->maxPacket = static_cast<uint16_t>(c[e + 4] | (c[e + 5] << 8));
    // The limit is taken from the driver's input, not from the descriptor, and TransferUrb
    // enforces it.
    pipe->maxTransfer = info->Pipes[i].MaximumTransferSize;
    info->Pipes[i].EndpointAddress = pipe->endpoint;
    info->Pipes[i].PipeType = pipe->type;
    info->Pipes[i].MaximumPacketSize = pipe->maxPacket;
    info->Pipes[i].Interval = c[e + 6];
    info->Pipes[i].PipeHandle = pipe.get();
    made->push_back(std::move(pipe));
    from = e + c[e];
  }
  // A test can make the stack report another pipe count than the one filled in. This comes last,
  // so the pipes themselves match the descriptors.
  if (const ULONG reported = reportedPipes_.load(); reported != 0) info->NumberOfPipes = reported;
  return true;
}

// Needs lock_ held. A pipe is freed only when it is neither live nor named by a pending request,
// because Answered still reads the endpoint of a closed pipe. Null pipes of control requests end
// up in the set and match nothing.
void BusDevice::PruneDeadPipes() {
  std::set<const Pipe*> used(livePipes_.begin(), livePipes_.end());
  for (const auto& [id, p] : pending_) used.insert(p.pipe);
  pipes_.erase(std::remove_if(
                   pipes_.begin(), pipes_.end(),
                   [&](const std::unique_ptr<Pipe>& pipe) { return used.count(pipe.get()) == 0; }),
               pipes_.end());
}

// Checks the driver's descriptor and interface list, prepares the pipes, then sends
// SET_CONFIGURATION. Nothing of the bus state changes until the device accepts it, so a refused
// request leaves the old configuration and its pipes in use. A null descriptor means unconfigure:
// value 0, no interfaces and no pipes.
NTSTATUS BusDevice::SelectConfiguration(PIRP irp, PURB urb) {
  _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
  const size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  if (urb->UrbHeader.Length < head)
    return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  // Shared, because the commit is stored in a std::function, which must be copyable, and a vector
  // of unique_ptr is not.
  auto made = std::make_shared<std::vector<std::unique_ptr<Pipe>>>();
  auto configuration = std::make_shared<std::vector<uint8_t>>();
  uint8_t value = 0;
  if (s.ConfigurationDescriptor != nullptr) {
    // The client's buffer holds the whole configuration, as its wTotalLength says.
    const auto* d = reinterpret_cast<const uint8_t*>(s.ConfigurationDescriptor);
    // Low byte first: 0x20, 0x00 is 32. Less than the 9 bytes of the header itself is refused.
    const size_t total = static_cast<size_t>(d[2] | (d[3] << 8));
    if (total < 9) return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // The stack parses as many bytes as wTotalLength says, whatever the buffer holds.
    if (const size_t buffer = zk::PoolBlockBytes(d); buffer != 0 && total > buffer) {
      zk::Violation("a configuration descriptor whose wTotalLength (" + std::to_string(total) +
                    ") runs past its buffer of " + std::to_string(buffer) + " bytes");
      return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    value = d[5];
    // A copy, since SelectInterface looks up alternate settings in it long after this request,
    // when the driver's buffer may be freed.
    configuration->assign(d, d + total);
    auto* at = reinterpret_cast<uint8_t*>(&s.Interface);
    const auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    // The entries lie one behind the other, each as long as its own Length says. FillInterface has
    // checked that Length against the remaining bytes, so `at` moves forward and never passes
    // `end`.
    for (uint8_t n = 0; n < d[4]; ++n) {
      auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
      if (at >= end ||
          !FillInterface(*configuration, info, static_cast<ULONG>(end - at), made.get()))
        return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      at += info->Length;
    }
  }
  Setup setup;
  setup.request = 9;  // SET_CONFIGURATION
  setup.value = value;
  auto interfaces = std::make_shared<std::set<uint8_t>>();
  // A second walk, made only after every entry has passed FillInterface, so each Length can be
  // followed without checks. SelectInterface accepts only the numbers gathered here.
  if (s.ConfigurationDescriptor != nullptr) {
    const auto* at = reinterpret_cast<const uint8_t*>(&s.Interface);
    for (uint8_t n = 0; n < configuration->at(4); ++n) {
      const auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(at);
      interfaces->insert(info->InterfaceNumber);
      at += info->Length;
    }
  }
  auto commit = [this, urb, value, made, configuration, interfaces] {
    // Called before locking, as ClosePipes takes lock_ itself. The selection's own entry has
    // already left pending_.
    ClosePipes("a configuration selection", [](const Pipe*) { return true; });
    std::lock_guard<std::mutex> lock(lock_);
    configurationValue_ = value;
    configuration_ = *configuration;
    selectedInterfaces_ = *interfaces;
    livePipes_.clear();
    for (auto& pipe : *made) {
      // Moving the unique_ptr does not move the Pipe, so the address given to the driver as its
      // handle stays the same.
      livePipes_.insert(pipe.get());
      pipes_.push_back(std::move(pipe));
    }
    // Only after the new pipes are live, or they would be freed along with the old ones.
    PruneDeadPipes();
    // The handle is the address of configurationValue_, which SelectInterface compares against.
    // Unconfiguring returns null.
    urb->UrbSelectConfiguration.ConfigurationHandle =
        value == 0 ? nullptr : reinterpret_cast<USBD_CONFIGURATION_HANDLE>(&configurationValue_);
  };
  return Pend(
      irp, urb, nullptr,
      [this, setup](uint64_t id, Done done) { model_->Control(id, setup, {}, std::move(done)); },
      commit);
}

// Switches one interface of the current configuration to another alternate setting. The pipes are
// prepared from the saved descriptors now and swapped in when the device accepts the request.
NTSTATUS BusDevice::SelectInterface(PIRP irp, PURB urb) {
  _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
  const size_t head = offsetof(_URB_SELECT_INTERFACE, Interface);
  auto made = std::make_shared<std::vector<std::unique_ptr<Pipe>>>();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Needs a configured device, the handle that SelectConfiguration returned, and an interface
    // that was part of that selection. The lock is held because configuration_ is read throughout
    // FillInterface.
    if (configurationValue_ == 0 || s.ConfigurationHandle != &configurationValue_ ||
        urb->UrbHeader.Length < head ||
        selectedInterfaces_.count(s.Interface.InterfaceNumber) == 0 ||
        !FillInterface(configuration_, &s.Interface,
                       static_cast<ULONG>(urb->UrbHeader.Length - head), made.get()))
      return Fail(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  Setup setup;
  // A standard request to an interface, host to device: the alternate setting travels in the value
  // and the interface number in the index.
  setup.requestType = 0x01;
  setup.request = 11;  // SET_INTERFACE
  setup.value = s.Interface.AlternateSetting;
  setup.index = s.Interface.InterfaceNumber;
  const uint8_t number = s.Interface.InterfaceNumber;
  auto commit = [this, made, number] {
    ClosePipes("an interface selection",
               [number](const Pipe* pipe) { return pipe->interface == number; });
    std::lock_guard<std::mutex> lock(lock_);
    // Drops only this interface's handles, so transfers on the other interfaces go on undisturbed.
    // Erasing returns the next iterator, which keeps the loop valid.
    for (auto it = livePipes_.begin(); it != livePipes_.end();)
      it = (*it)->interface == number ? livePipes_.erase(it) : std::next(it);
    for (auto& pipe : *made) {
      livePipes_.insert(pipe.get());
      pipes_.push_back(std::move(pipe));
    }
    PruneDeadPipes();
  };
  return Pend(
      irp, urb, nullptr,
      [this, setup](uint64_t id, Done done) { model_->Control(id, setup, {}, std::move(done)); },
      commit);
}

}  // namespace zbus
