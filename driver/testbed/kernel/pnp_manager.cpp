// The Plug and Play manager's side of a device's life (start, stop, removals, in the orders
// the platform sends them), a bus driver's answers at its PDOs, and the power manager:
// power IRPs requested by drivers, notifications, and system power transitions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "driver/testbed/kernel/kernel_internal.h"

namespace {

// Drives device stacks through start, stop, removal and power by building an IRP for the top of a
// PDO's stack, sending it and waiting for its finish callback. Set and query power IRPs also pass
// through lanes: PoCallDriver lets one at a time into a device, and PoStartNextPowerIrp hands the
// lane to the next through the power thread. AnswerAtBus ends the trip at the PDO with the
// configured status. gPnpLock guards the handle counts, started stacks and log, gLaneLock the
// lanes; neither is held while a driver's dispatch runs, because drivers call back into code that
// takes them.
std::mutex gPnpLock;
std::atomic<zk::PowerRequests> gPowerRequests{zk::PowerRequests::kLater};
std::map<PDEVICE_OBJECT, int> gOpenHandles;  // by PDO
std::set<PDEVICE_OBJECT> gRemoveWhenClosed;  // PDOs surprise-removed, handles still open
std::set<PDEVICE_OBJECT> gStarted;           // PDOs whose stacks are started
// Counts removals that went through RemoveGone; an orderly RemoveDevice does not add to it.
size_t gCompletedRemovals = 0;
std::vector<zk::PowerEvent> gPowerLog;

// The power manager's serialisation: per device object and per kind (system, device), the
// IRP it holds now and those waiting behind it.
struct PowerLane {
  PIRP active = nullptr;
  std::deque<PIRP> waiting;
};
std::mutex gLaneLock;
std::map<std::pair<PDEVICE_OBJECT, int>, PowerLane> gLanes;

// Other power IRPs, such as IRP_MN_WAIT_WAKE, take no lane; one may stay pending for long and
// would block the rest.
bool Serialised(PIO_STACK_LOCATION stack) {
  return stack->MajorFunction == IRP_MJ_POWER &&
         (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER);
}

// System IRPs use lane 0 and device IRPs lane 1. A driver can therefore hold a system IRP while
// the device IRP it asked for passes through the same device; in one lane the second would wait
// for the first.
int Kind(PIO_STACK_LOCATION stack) {
  return stack->Parameters.Power.Type == SystemPowerState ? 0 : 1;
}

// Runs a power IRP's dispatch at `device`, at DISPATCH_LEVEL unless the device may page.
NTSTATUS DeliverPower(PDEVICE_OBJECT device, PIRP irp, bool answerChecked) {
  const bool raise = (device->Flags & DO_POWER_PAGABLE) == 0;
  // Keeps the caller's level so that it can be restored after the dispatch. With DO_POWER_PAGABLE
  // set, the dispatch runs at whatever level the caller had.
  const KIRQL old = raise ? zk::RaiseIrqlTo(DISPATCH_LEVEL) : KeGetCurrentIrql();
  const NTSTATUS status = zk::Deliver(device, irp, answerChecked);
  if (raise) zk::RaiseIrqlTo(old);
  return status;
}

// Hands the IRP waiting next in the lane to its device, from the power manager's thread.
void StartNext(std::pair<PDEVICE_OBJECT, int> key) {
  PIRP next = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLaneLock);
    PowerLane& lane = gLanes[key];
    lane.active = nullptr;
    if (!lane.waiting.empty()) {
      next = lane.waiting.front();
      lane.waiting.pop_front();
      // Claimed before the IRP is delivered, so one arriving in between queues up behind it
      // instead of overtaking it.
      lane.active = next;
    }
  }
  if (next == nullptr) return;
  PDEVICE_OBJECT device = key.first;
  // Delivered from the power thread, not inside the driver's call to PoStartNextPowerIrp. Its
  // sender already got STATUS_PENDING from PoCallDriver.
  zk::RunOnPowerThread([device, next] { DeliverPower(device, next, false); });
}

// Takes gPnpLock, so it must not be called with that lock held.
void LogPower(zk::PowerEvent event) {
  std::lock_guard<std::mutex> lock(gPnpLock);
  gPowerLog.push_back(event);
}

// Sends an IRP built for the top of the PDO's stack and waits until it is finished.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  NTSTATUS status = STATUS_SUCCESS;
  // Captures locals by reference, which holds because the function does not return before the
  // event is set. The status is copied first, since the IRP is released right after.
  irp->Kernel->onFinished = [&done, &status](PIRP finished) {
    status = finished->IoStatus.Status;
    finished->Kernel->freed = true;
    zk::ReleaseIrp(finished);
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  };
  // The reference keeps the top device alive while the IRP runs, even when it is a removal that
  // makes the driver delete that device.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  if (IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
    PoCallDriver(top, irp);
  } else {
    IofCallDriver(top, irp);
  }
  // The final status comes from the finish callback; what the call above returned may just have
  // been STATUS_PENDING.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  ObfDereferenceObject(top);
  return status;
}

// Allocates an IRP with one location for each device from the top down and fills the first one. A
// PDO with two drivers attached gives three locations. The IRP must be sent before the stack
// grows.
PIRP NewStackIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor) {
  PDEVICE_OBJECT top = zk::TopOfStack(pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  // Plug and Play IRPs start as "not supported": only a driver that handles one changes it.
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  return irp;
}

// Does nothing while a driver is still attached or when the PDO is already deleted, so it does not
// trigger IoDeleteDevice's reports.
void DeletePdo(PDEVICE_OBJECT pdo) {
  // The bus deletes its PDO once the device is gone and removed.
  if (pdo->AttachedDevice == nullptr && !pdo->Kernel->deleted) IoDeleteDevice(pdo);
}

}  // namespace

namespace zk {

// The counterpart of TopOfStack: follows attachedTo down to the device that is attached to
// nothing, normally the PDO.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
  while (device->Kernel->attachedTo != nullptr) device = device->Kernel->attachedTo;
  return device;
}

// Looks for lanes that a finished IRP still holds, which means a driver it passed did not call
// PoStartNextPowerIrp. Each is reported and then released, so that the IRPs waiting there still
// run.
void PowerIrpFinished(PIRP irp) {
  // Collected first and handled after the lock is released, because StartNext takes gLaneLock
  // itself.
  std::vector<std::pair<PDEVICE_OBJECT, int>> forgotten;
  {
    std::lock_guard<std::mutex> lock(gLaneLock);
    for (auto& [key, lane] : gLanes) {
      if (lane.active == irp) forgotten.push_back(key);
    }
  }
  for (const auto& key : forgotten) {
    Violation(
        "a power IRP finished without PoStartNextPowerIrp at a device it passed: the "
        "device's next power IRP would never come");
    StartNext(key);
  }
}

void SetPowerRequests(PowerRequests how) {
  gPowerRequests = how;
}

// Clears what this side remembers. ResetKernel calls it after stopping the workers, so no delivery
// is under way on them.
void ResetPnp() {
  gPowerRequests = PowerRequests::kLater;
  {
    std::lock_guard<std::mutex> lock(gLaneLock);
    gLanes.clear();
  }
  std::lock_guard<std::mutex> lock(gPnpLock);
  gOpenHandles.clear();
  gRemoveWhenClosed.clear();
  gStarted.clear();
  gCompletedRemovals = 0;
  gPowerLog.clear();
}

// Answers a Plug and Play or power IRP that has reached the PDO. With answersLater set it runs
// twice for one IRP: the first pass marks it pending and posts the second, which answeringLater
// lets through to the real answer.
NTSTATUS AnswerAtBus(PDEVICE_OBJECT pdo, PIRP irp) {
  if (pdo->Kernel->pdo.answersLater && !irp->Kernel->answeringLater) {
    // Pending, then answered from the bus thread: completion routines above see
    // PendingReturned and must carry it up.
    irp->Kernel->answeringLater = true;
    // Must come before the post: the bus thread may complete and release the IRP at any moment
    // after that.
    IoMarkIrpPending(irp);
    RunOnBusThread([pdo, irp] { AnswerAtBus(pdo, irp); });
    return STATUS_PENDING;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const PdoConfig& config = pdo->Kernel->pdo;
  if (stack->MajorFunction == IRP_MJ_POWER) {
    // Releases the PDO's lane before completion, while the IRP's current location still names this
    // device.
    PoStartNextPowerIrp(irp);
    const bool deviceSet = stack->MinorFunction == IRP_MN_SET_POWER &&
                           stack->Parameters.Power.Type == DevicePowerState;
    // A failure configured for device power applies to set-power IRPs of the device type alone;
    // other power IRPs, and those where it is a success code, get powerStatus.
    if (deviceSet && !NT_SUCCESS(config.devicePowerStatus)) {
      return CompleteAtBus(irp, config.devicePowerStatus);
    }
    return CompleteAtBus(irp, config.powerStatus);
  }
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_CAPABILITIES: {
      if (!NT_SUCCESS(config.capabilitiesStatus))
        return CompleteAtBus(irp, config.capabilitiesStatus);
      PDEVICE_CAPABILITIES c = stack->Parameters.DeviceCapabilities.Capabilities;
      // Fills the caller's structure with the configured device state for each system state. The
      // other capability fields, apart from SurpriseRemovalOK, are left as the sender set them.
      for (int s = 0; s < PowerSystemMaximum; ++s) c->DeviceState[s] = config.deviceStates[s];
      c->SurpriseRemovalOK = config.surpriseRemovalOK ? 1 : 0;
      return CompleteAtBus(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE: return CompleteAtBus(irp, config.startStatus);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: return CompleteAtBus(irp, STATUS_SUCCESS);
    // A request the bus does not handle goes back with the status it arrived with:
    // STATUS_NOT_SUPPORTED from NewStackIrp, unless a driver above changed it.
    default: return CompleteAtBus(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Sends one Plug and Play IRP down the stack and returns its final status. The capabilities
// pointer is used by the capabilities query alone.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities) {
  PIRP irp = NewStackIrp(pdo, IRP_MJ_PNP, minor);
  if (minor == IRP_MN_QUERY_CAPABILITIES)
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = capabilities;
  return SendAndWait(pdo, irp);
}

// Starts the stack, then queries its capabilities. If the start fails, the drivers get a remove
// IRP, and the start's status is returned, not the removal's.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo) {
  const NTSTATUS status = SendPnp(pdo, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) {
    // The drivers above the PDO are unloaded from it; the device stays on the bus.
    SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    return status;
  }
  DEVICE_CAPABILITIES capabilities;
  // Zeroed and given its size and version before sending, because drivers read these and the bus
  // fills in just part of the rest.
  std::memset(&capabilities, 0, sizeof capabilities);
  capabilities.Size = sizeof capabilities;
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &capabilities);
  std::lock_guard<std::mutex> lock(gPnpLock);
  // From here on SetSystemPower includes this stack, until a stop or removal takes it out.
  gStarted.insert(pdo);
  return status;
}

namespace {

void ForgetStarted(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> lock(gPnpLock);
  gStarted.erase(pdo);
}

// A query the stack may refuse (then it hears the cancel), followed by the change itself.
NTSTATUS QueryThen(PDEVICE_OBJECT pdo, UCHAR query, UCHAR cancel, UCHAR change) {
  const NTSTATUS status = SendPnp(pdo, query);
  if (!NT_SUCCESS(status)) {
    SendPnp(pdo, cancel);
    return status;
  }
  // Done before the change is sent, so a system power transition beginning now no longer picks
  // this stack.
  ForgetStarted(pdo);
  return SendPnp(pdo, change);
}

// The removal of a device that is gone, and the bus's deletion of its PDO after it.
void RemoveGone(PDEVICE_OBJECT pdo) {
  SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  // Comes after the remove IRP, in which the drivers above detach; DeletePdo leaves a PDO alone
  // while something is attached to it.
  DeletePdo(pdo);
  std::lock_guard<std::mutex> lock(gPnpLock);
  ++gCompletedRemovals;
}

}  // namespace

NTSTATUS StopDevice(PDEVICE_OBJECT pdo) {
  return QueryThen(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_STOP_DEVICE);
}

// Orderly removal, refused with STATUS_ACCESS_DENIED before any IRP is sent while handles are
// open. The PDO itself is kept, unlike after a surprise removal.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
  {
    std::lock_guard<std::mutex> lock(gPnpLock);
    const auto open = gOpenHandles.find(pdo);
    if (open != gOpenHandles.end() && open->second > 0) return STATUS_ACCESS_DENIED;
  }
  return QueryThen(pdo, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                   IRP_MN_REMOVE_DEVICE);
}

// Tells the stack that its device is gone. The remove IRP follows at once if no handle is open;
// otherwise it waits for the last NoteHandleClosed.
void SurpriseRemoveDevice(PDEVICE_OBJECT pdo) {
  ForgetStarted(pdo);
  SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
  {
    std::lock_guard<std::mutex> lock(gPnpLock);
    // Checked after the surprise-removal IRP has finished, so handles closed during it no longer
    // delay the removal.
    if (gOpenHandles[pdo] > 0) {
      gRemoveWhenClosed.insert(pdo);
      return;
    }
  }
  RemoveGone(pdo);
}

void NoteHandleOpened(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> lock(gPnpLock);
  ++gOpenHandles[pdo];
}

void NoteHandleClosed(PDEVICE_OBJECT pdo) {
  {
    std::lock_guard<std::mutex> lock(gPnpLock);
    // With two handles open on a surprise-removed PDO, the first close leaves 1 and returns; the
    // second leaves 0, takes the PDO out of the set and goes on to the removal. Without a surprise
    // removal the set has no entry, so closing the last handle removes nothing.
    if (--gOpenHandles[pdo] > 0 || gRemoveWhenClosed.erase(pdo) == 0) return;
  }
  RemoveGone(pdo);
}

size_t CompletedRemovals() {
  std::lock_guard<std::mutex> lock(gPnpLock);
  return gCompletedRemovals;
}

// Sends a system set-power IRP to each started stack in turn, waiting for each to finish. A
// failure does not stop the loop; when several stacks fail, the last failure is returned.
NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state) {
  std::vector<PDEVICE_OBJECT> stacks;
  {
    std::lock_guard<std::mutex> lock(gPnpLock);
    // Copied so that gPnpLock is free during the sends, in which drivers reach LogPower.
    stacks.assign(gStarted.begin(), gStarted.end());
  }
  NTSTATUS result = STATUS_SUCCESS;
  for (PDEVICE_OBJECT pdo : stacks) {
    PIRP irp = NewStackIrp(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = PowerActionSleep;
    const NTSTATUS status = SendAndWait(pdo, irp);
    zk::PowerEvent done{zk::PowerEvent::kSystemIrpDone};
    done.device = pdo;
    done.type = SystemPowerState;
    done.state = static_cast<ULONG>(state);
    LogPower(done);
    if (!NT_SUCCESS(status)) result = status;
  }
  // Waits for power work posted up to now, such as device power IRPs that drivers requested during
  // the transition.
  DrainPowerRequests();
  return result;
}

std::vector<PowerEvent> PowerLog() {
  std::lock_guard<std::mutex> lock(gPnpLock);
  return gPowerLog;
}

void ClearPowerLog() {
  std::lock_guard<std::mutex> lock(gPnpLock);
  gPowerLog.clear();
}

}  // namespace zk

extern "C" {

// Sends a power IRP to a device, at once if its lane is free. If another IRP holds the lane, this
// one is queued there and the caller gets STATUS_PENDING; StartNext delivers it later.
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  zk::RequireIrql("PoCallDriver", DISPATCH_LEVEL);
  // The location is tested first: at 1 or below there is no next stack location to read. Such
  // IRPs, and those that are not power IRPs, are left to IofCallDriver.
  if (Irp->CurrentLocation <= 1 || IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
    return IofCallDriver(DeviceObject, Irp);
  Irp->Kernel->power = true;
  zk::RunCallDriverHook(DeviceObject, Irp);
  // Moves the IRP to the device's location, so the lane test below reads the current location and
  // no longer the next one.
  if (!zk::EnterLocation(DeviceObject, Irp)) return STATUS_INVALID_PARAMETER;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (Serialised(stack)) {
    std::lock_guard<std::mutex> lock(gLaneLock);
    // The key is the device, not the stack, so an IRP may wait at one device while another is
    // being handled further down.
    PowerLane& lane = gLanes[{DeviceObject, Kind(stack)}];
    if (lane.active != nullptr) {
      // Held back: the caller hears STATUS_PENDING, and its completion routine will see
      // PendingReturned.
      {
        std::lock_guard<std::mutex> pending(Irp->Kernel->pendingLock);
        Irp->Kernel->heldBy[static_cast<size_t>(Irp->CurrentLocation)] = true;
        Irp->Kernel->returnedPendingBy[static_cast<size_t>(Irp->CurrentLocation)] = true;
      }
      lane.waiting.push_back(Irp);
      return STATUS_PENDING;
    }
    // Held until the device calls PoStartNextPowerIrp, not until its dispatch returns. The lock is
    // released before delivery, since the dispatch may call back into it.
    lane.active = Irp;
  }
  return DeliverPower(DeviceObject, Irp, true);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  zk::RequireIrql("PoStartNextPowerIrp", DISPATCH_LEVEL);
  zk::PowerEvent e{zk::PowerEvent::kStartNextPowerIrp};
  // An IRP above its first stack location belongs to no device; the call is then logged with a
  // null device and nothing else happens.
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  e.device = device;
  LogPower(e);
  if (device == nullptr) return;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (!Serialised(stack)) return;
  const std::pair<PDEVICE_OBJECT, int> key{device, Kind(stack)};
  {
    std::lock_guard<std::mutex> lock(gLaneLock);
    const auto lane = gLanes.find(key);
    // Covers a second call for the same IRP: the first one passed the lane on, so active is by
    // then null or another IRP.
    if (lane == gLanes.end() || lane->second.active != Irp) {
      zk::Violation("PoStartNextPowerIrp for a power IRP the device does not hold (called twice?)");
      return;
    }
  }
  StartNext(key);
}

// Logs the announcement and returns the device state announced before. After D0, announcing D3
// returns D0 and stores D3; a system-state announcement leaves the stored state unchanged.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
  zk::RequireIrql("PoSetPowerState", DISPATCH_LEVEL);
  zk::PowerEvent e{zk::PowerEvent::kSetPowerState};
  e.device = DeviceObject;
  e.type = Type;
  e.state = Type == DevicePowerState ? static_cast<ULONG>(State.DeviceState)
                                     : static_cast<ULONG>(State.SystemState);
  LogPower(e);
  POWER_STATE previous;
  previous.DeviceState = DeviceObject->Kernel->announced;
  if (Type == DevicePowerState) DeviceObject->Kernel->announced = State.DeviceState;
  return previous;
}

// Builds a device power IRP for the top of the device's stack and sends it directly or from the
// power thread, depending on SetPowerRequests. Refusal gives STATUS_INSUFFICIENT_RESOURCES before
// anything is logged or allocated, and the completion function is not called.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp) {
  zk::RequireIrql("PoRequestPowerIrp", DISPATCH_LEVEL);
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  const zk::PowerRequests how = gPowerRequests.load();
  if (how == zk::PowerRequests::kRefused) return STATUS_INSUFFICIENT_RESOURCES;
  zk::PowerEvent e{zk::PowerEvent::kRequest};
  e.device = DeviceObject;
  e.state = static_cast<ULONG>(PowerState.DeviceState);
  LogPower(e);
  PIRP irp = NewStackIrp(DeviceObject, IRP_MJ_POWER, MinorFunction);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = PowerState;
  // Stored before sending, because in the at-once mode the IRP can finish inside send().
  if (Irp != nullptr) *Irp = irp;
  irp->Kernel->onFinished = [DeviceObject, MinorFunction, PowerState, CompletionFunction,
                             Context](PIRP finished) {
    zk::PowerEvent done{zk::PowerEvent::kRequestDone};
    done.device = DeviceObject;
    done.state = static_cast<ULONG>(PowerState.DeviceState);
    LogPower(done);
    // Copied so that the completion function gets a valid status block after the IRP is released.
    IO_STATUS_BLOCK status = finished->IoStatus;
    finished->Kernel->freed = true;
    zk::ReleaseIrp(finished);
    if (CompletionFunction != nullptr)
      CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
  };
  auto send = [DeviceObject, irp, PowerState] {
    zk::PowerEvent sent{zk::PowerEvent::kRequestSent};
    sent.device = DeviceObject;
    sent.state = static_cast<ULONG>(PowerState.DeviceState);
    LogPower(sent);
    // Looked up when the IRP is sent, and referenced so that the top device survives the call.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PoCallDriver(top, irp);
    ObfDereferenceObject(top);
  };
  // Usually sent from the power manager's own thread; the platform may also send it, and
  // see it finished, before returning (the callback then runs inside the requester, even
  // inside a completion routine of the IRP it asked for it in). STATUS_PENDING either way.
  if (how == zk::PowerRequests::kAtOnce) {
    send();
  } else {
    zk::RunOnPowerThread(send);
  }
  return STATUS_PENDING;
}

}  // extern "C"
