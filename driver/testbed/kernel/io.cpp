// IRPs: allocation, the call down a stack, completion with its routines, cancel, and the
// device I/O control requests drivers build for themselves.
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "driver/testbed/kernel/kernel_internal.h"

namespace {

// The interleaving hooks a test set (zk::SetCallDriverHook, zk::SetCancelHook).
std::mutex gHookLock;
// Guarded by gHookLock, as is gCancelHook. Empty means no hook is set.
zk::CallDriverHook gCallDriverHook;
zk::CancelHook gCancelHook;

// Returns a copy, so the hook runs with gHookLock released: it may block or set another hook
// without a deadlock, and a replacement does not destroy the one running.
zk::CallDriverHook CurrentCallDriverHook() {
  std::lock_guard<std::mutex> lock(gHookLock);
  return gCallDriverHook;
}

zk::CancelHook CurrentCancelHook() {
  std::lock_guard<std::mutex> lock(gHookLock);
  return gCancelHook;
}

std::mutex gIrpLock;
// Holds an IRP from IoAllocateIrp until its last reference goes; gIrpLock guards it.
std::set<PIRP> gIrps;
// One lock for the cancel routines of all IRPs. It is not recursive, so a thread that holds it
// must not acquire it again.
std::mutex gCancelLock;

// The index of the current stack location, 1 for the lowest driver's.
int Level(PIRP irp) {
  return irp->CurrentLocation;
}

// Valid for levels 1 to StackCount. StackCount + 1, where the creator stands, is one past the end
// and has no location to read.
IO_STACK_LOCATION* Location(PIRP irp, int level) {
  return irp->Kernel->stack.data() + (level - 1);
}

// A location is pending when its driver marked it, or when the power manager held the IRP
// back there and answered STATUS_PENDING for it.
bool MarkedPending(PIRP irp, int level) {
  return (Location(irp, level)->Control & SL_PENDING_RETURNED) != 0 ||
         irp->Kernel->heldBy[static_cast<size_t>(level)];
}

// Called by Deliver or by IofCompleteRequest, whichever comes second, because the mark may be made
// only by a completion routine, after the dispatch routine has returned.
void CheckPendingReturn(PIRP irp, int level) {
  if (!MarkedPending(irp, level)) {
    zk::Violation("STATUS_PENDING returned without IoMarkIrpPending (stack location " +
                  std::to_string(level) + ")");
  }
}

// The other half of the rule: an IRP marked pending must be answered with STATUS_PENDING,
// or the caller treats it as done and its completion as a second answer.
void CheckOtherReturn(PIRP irp, int level) {
  if ((Location(irp, level)->Control & SL_PENDING_RETURNED) != 0) {
    zk::Violation(
        "an IRP marked pending (IoMarkIrpPending) answered with another status than "
        "STATUS_PENDING (stack location " +
        std::to_string(level) + ")");
  }
}

}  // namespace

namespace zk {

// Moves the IRP down to the next driver's location. With two locations the creator stands at 3:
// the first call enters 2, the second enters 1 and notes that 2 forwarded, and a third is refused
// with the IRP unchanged.
bool EnterLocation(PDEVICE_OBJECT device, PIRP irp) {
  const int caller = Level(irp);
  if (caller <= 1) {
    Violation("IofCallDriver with no stack location left");
    return false;
  }
  if (irp->Kernel->completing) Violation("IofCallDriver on an IRP that was completed");
  // The creator stands above the last location and has no dispatch routine to judge, so nothing is
  // noted for it.
  if (caller <= irp->StackCount) irp->Kernel->forwardedBy[static_cast<size_t>(caller)] = true;
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
  // An IRP that was taken back can be sent through this location again; a flag left from the
  // earlier trip would hide a dispatch routine that does nothing with it.
  irp->Kernel->forwardedBy[static_cast<size_t>(Level(irp))] = false;
  return true;
}

// Calls the dispatch routine for the location EnterLocation has just entered and holds its answer
// against what became of the IRP. With answerChecked false, a marked IRP answered with another
// status is not reported.
NTSTATUS Deliver(PDEVICE_OBJECT device, PIRP irp, bool answerChecked) {
  const int level = Level(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  // A count rather than a flag: a completion routine that takes the IRP back clears `completing`,
  // but the completion still shows as a difference here.
  const uint64_t completionsBefore = irp->Kernel->completions;
  // A driver above that marked the location and then skipped it down answered for itself.
  const bool markedBefore = MarkedPending(irp, level);

  // The dispatch routine may complete the IRP and have it freed before it returns; this reference
  // keeps it readable for the checks below.
  irp->Kernel->references.fetch_add(1);
  const NTSTATUS status = device->DriverObject->MajorFunction[major](device, irp);
  if (status == STATUS_PENDING) {
    bool finished;
    {
      // Setting the answer and reading `finished` under one lock pairs with the end of
      // IofCompleteRequest. If this runs first, the completion finds the answer in its copy and
      // checks it; if the completion was first, the check falls to this thread.
      std::lock_guard<std::mutex> lock(irp->Kernel->pendingLock);
      irp->Kernel->returnedPendingBy[static_cast<size_t>(level)] = true;
      finished = irp->Kernel->finished;
    }
    if (finished) CheckPendingReturn(irp, level);
  } else {
    if (answerChecked && !markedBefore) {
      bool finished;
      {
        std::lock_guard<std::mutex> lock(irp->Kernel->pendingLock);
        irp->Kernel->returnedOtherBy[static_cast<size_t>(level)] = true;
        finished = irp->Kernel->finished;
      }
      // Before the IRP is finished a completion routine may still mark the location; the
      // finish looks again.
      if (finished) CheckOtherReturn(irp, level);
    }
    // Forwarding counts as handling the IRP even when the lower driver still holds it, so both
    // conditions must fail before this is a finding.
    if (irp->Kernel->completions == completionsBefore &&
        !irp->Kernel->forwardedBy[static_cast<size_t>(level)]) {
      Violation(
          "a dispatch routine returned with its IRP neither completed, passed on nor "
          "pending (major function " +
          std::to_string(major) + ")");
    }
  }
  ReleaseIrp(irp);
  return status;
}

// Drops one reference; the caller must not touch the IRP afterwards. fetch_sub gives the old
// value, so 1 means this was the last. The IRP leaves gIrps before it is deleted, so ResetIo
// cannot delete it again.
void ReleaseIrp(PIRP irp) {
  if (irp->Kernel->references.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> lock(gIrpLock);
    gIrps.erase(irp);
  }
  delete irp->Kernel;
  delete irp;
}

size_t OutstandingIrps() {
  std::lock_guard<std::mutex> lock(gIrpLock);
  return gIrps.size();
}

void RunCallDriverHook(PDEVICE_OBJECT device, PIRP irp) {
  if (const CallDriverHook hook = CurrentCallDriverHook()) hook(device, irp);
}

void SetCallDriverHook(CallDriverHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gCallDriverHook = std::move(hook);
}

void SetCancelHook(CancelHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gCancelHook = std::move(hook);
}

// Deletes the remaining IRPs whatever their reference counts, so no thread may still be sending,
// completing or cancelling one.
void ResetIo() {
  SetCallDriverHook(nullptr);
  SetCancelHook(nullptr);
  std::lock_guard<std::mutex> lock(gIrpLock);
  for (PIRP irp : gIrps) {
    delete irp->Kernel;
    delete irp;
  }
  gIrps.clear();
}

}  // namespace zk

namespace {
void FinishBuiltRequest(PIRP done, uint8_t* systemBuffer, ULONG systemBytes, PVOID OutputBuffer,
                        ULONG OutputBufferLength);
}  // namespace

extern "C" {

// The creator's IRP starts above its highest location. For StackSize 2, CurrentLocation is 3 and
// the per-level vectors have 4 entries, so that levels 1 to 3 index them directly and entry 0
// stays unused. A size below 1 gives null.
PIRP NTAPI IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  zk::RequireIrql("IoAllocateIrp", DISPATCH_LEVEL);
  if (StackSize < 1) return nullptr;
  PIRP irp = new IRP;
  // Zeroes the cancel routine, the user's event and the status block pointer, which later code
  // tests for null. It must come before Kernel is set.
  std::memset(irp, 0, sizeof(IRP));
  irp->Type = 6;
  irp->Size = sizeof(IRP);
  irp->Kernel = new zk::IrpKernelPart;
  irp->Kernel->stack.assign(static_cast<size_t>(StackSize), IO_STACK_LOCATION{});
  irp->Kernel->forwardedBy.assign(static_cast<size_t>(StackSize) + 2, false);
  irp->Kernel->returnedPendingBy.assign(static_cast<size_t>(StackSize) + 2, false);
  irp->Kernel->returnedOtherBy.assign(static_cast<size_t>(StackSize) + 2, false);
  irp->Kernel->heldBy.assign(static_cast<size_t>(StackSize) + 2, false);
  irp->StackCount = StackSize;
  irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  // One past the last location: the creator fills IoGetNextIrpStackLocation.
  irp->Tail.Overlay.CurrentStackLocation = irp->Kernel->stack.data() + StackSize;
  irp->IoStatus.Status = STATUS_SUCCESS;
  std::lock_guard<std::mutex> lock(gIrpLock);
  gIrps.insert(irp);
  return irp;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
  zk::RequireIrql("IoFreeIrp", DISPATCH_LEVEL);
  // FinishBuiltRequest drops the creator's reference of such an IRP; dropping it here too would
  // take away a reference someone else holds.
  if (Irp->Kernel->threaded) {
    zk::Violation(
        "IoFreeIrp on a threaded IRP (built by IoBuildDeviceIoControlRequest): the I/O manager "
        "frees it when it completes, and its event and status block are never set");
    return;
  }
  // The exchange lets one call through, so the creator's reference is dropped once. The memory
  // lasts until calls still using the IRP drop theirs.
  if (Irp->Kernel->freed.exchange(true)) {
    zk::Violation("IoFreeIrp on an IRP already freed");
    return;
  }
  zk::ReleaseIrp(Irp);
}

// The hook runs before the IRP moves, so it sees the sender's location and may hold the request
// there.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  zk::RequireIrql("IoCallDriver", DISPATCH_LEVEL);
  zk::RunCallDriverHook(DeviceObject, Irp);
  // The next location exists only above level 1; EnterLocation reports the other case. A power IRP
  // is reported but still delivered.
  if (Irp->CurrentLocation > 1 && IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
    zk::Violation("a power IRP passed on with IoCallDriver; power IRPs go through PoCallDriver");
  }
  // The IRP is not completed on this path: the caller still has it.
  if (!zk::EnterLocation(DeviceObject, Irp)) return STATUS_INVALID_PARAMETER;
  return zk::Deliver(DeviceObject, Irp, true);
}

// Walks from the completing driver's location up past the highest one, running the completion
// routines on the way. A routine may stop the walk by taking the IRP back; a later completion then
// resumes from the location reached. Only a walk that gets to the top marks the IRP finished.
VOID FASTCALL IofCompleteRequest(PIRP Irp, KPRIORITY PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  zk::RequireIrql("IoCompleteRequest", DISPATCH_LEVEL);
  if (Irp->Kernel->completing.exchange(true)) {
    zk::Violation("an IRP completed twice");
    return;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) zk::Violation("an IRP completed with STATUS_PENDING");
  // Read as IoSetCancelRoutine writes it: an IoCancelIrp on another thread may be taking
  // the (already cleared) routine at this moment.
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
    zk::Violation("an IRP completed with its cancel routine still set");
  Irp->Kernel->completions++;
  // A completion routine may free the IRP; this reference keeps it alive until one of the two
  // exits releases it.
  Irp->Kernel->references.fetch_add(1);

  while (Level(Irp) <= Irp->StackCount) {
    PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = MarkedPending(Irp, Level(Irp));
    // A driver's completion routine is stored in the location below its own. The IRP therefore
    // moves up before the call, and the routine gets the device of the driver that set it. From
    // location 1 of 2 that is location 2's device; from location 2 the creator's routine gets
    // null.
    const PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
    PVOID context = done->Context;
    const UCHAR control = done->Control;
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    const bool upperExists = Level(Irp) <= Irp->StackCount;
    PDEVICE_OBJECT upper = upperExists ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    // Read anew at each level, since a routine below may have changed the status and so which
    // routines above are invoked.
    const NTSTATUS status = Irp->IoStatus.Status;
    const bool invoke =
        routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                               (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                               (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
    if (invoke) {
      // A routine that takes the IRP back may hand it to a thread that completes it again
      // before the routine has even returned (the signal-and-wait pattern): from here on,
      // this completion no longer owns the IRP unless the routine gives it back.
      Irp->Kernel->completing = false;
      const NTSTATUS r = routine(upper, Irp, context);
      // Ends without setting `finished` or running onFinished: the new owner may already have
      // completed or freed the IRP, so only this call's reference is dropped.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) {
        zk::ReleaseIrp(Irp);
        return;
      }
      // The routine gave the IRP back, so this completion claims it again. If the flag is already
      // set, another completion began in the meantime.
      if (Irp->Kernel->completing.exchange(true)) zk::Violation("an IRP completed twice");
      if (Irp->PendingReturned && upperExists &&
          (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) == 0) {
        zk::Violation(
            "a completion routine returned without propagating PendingReturned "
            "(IoMarkIrpPending)");
      }
    } else if (Irp->PendingReturned && upperExists) {
      // With no routine called at this level nobody else can carry the mark up, so it is done
      // here; above the highest location there is nothing to mark.
      IoMarkIrpPending(Irp);
    }
  }
  std::vector<bool> returnedPending;
  std::vector<bool> returnedOther;
  {
    // Copies the answers in the same step that sets `finished`: an answer recorded later is
    // checked by Deliver itself. The checks then run outside the lock.
    std::lock_guard<std::mutex> lock(Irp->Kernel->pendingLock);
    Irp->Kernel->finished = true;
    returnedPending = Irp->Kernel->returnedPendingBy;
    returnedOther = Irp->Kernel->returnedOtherBy;
  }
  for (int level = 1; level <= Irp->StackCount; ++level) {
    if (returnedPending[static_cast<size_t>(level)]) CheckPendingReturn(Irp, level);
    if (returnedOther[static_cast<size_t>(level)]) CheckOtherReturn(Irp, level);
  }
  if (Irp->Kernel->power) zk::PowerIrpFinished(Irp);
  // For a built request this queues the work that drops the creator's reference, perhaps on
  // another thread before this call ends; the reference taken above still covers the last line.
  if (Irp->Kernel->onFinished) Irp->Kernel->onFinished(Irp);
  zk::ReleaseIrp(Irp);
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  gCancelLock.lock();
  *Irql = zk::RaiseIrqlTo(DISPATCH_LEVEL);
}

// Takes the IRQL that the acquire handed out; a cancel routine finds it in the IRP's CancelIrql.
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  zk::RaiseIrqlTo(Irql);
  gCancelLock.unlock();
}

// Cancel is set before the routine is taken, so a driver that sets its routine and then tests
// Cancel cannot miss the request. TRUE means a cancel routine was called, not that the IRP has
// completed.
BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  zk::RequireIrql("IoCancelIrp", DISPATCH_LEVEL);
  Irp->Cancel = TRUE;
  if (const zk::CancelHook hook = CurrentCancelHook()) hook(Irp);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Taking the routine and clearing it is one step, so it cannot be called twice. Null means none
  // was set or the driver has already taken it back.
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  // The routine releases the cancel lock itself.
  PDEVICE_OBJECT device =
      Level(Irp) <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  // The routine may complete the IRP and so end its life; nothing here touches it afterwards.
  routine(device, Irp);
  return TRUE;
}

// Fills the location the first driver will see and arranges for the results to be delivered in the
// calling thread. Only a buffered, non-internal request gets a system buffer; the others carry the
// caller's pointers as they are. The output buffer, event and status block must stay valid until
// the request finishes.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  zk::RequireIrql("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL);
  // One location for each driver in the target's stack, so the request can travel to its bottom.
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction =
      InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->RequestorMode = KernelMode;
  const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
  uint8_t* systemBuffer = nullptr;
  if (!InternalDeviceIoControl && method == METHOD_BUFFERED &&
      (InputBufferLength > 0 || OutputBufferLength > 0)) {
    // One buffer serves both directions, so it takes the larger length: 16 bytes in and 64 out
    // give 64, of which the first 16 are copied from the input.
    const ULONG size =
        InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    // What follows the input is whatever the pool held, as on the platform.
    systemBuffer = zk::NewSystemBuffer(size);
    if (InputBufferLength > 0) std::memcpy(systemBuffer, InputBuffer, InputBufferLength);
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
  } else {
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    irp->UserBuffer = OutputBuffer;
  }
  // The request may be completed on any thread; its results go back through an APC to this one.
  const std::thread::id issuer = std::this_thread::get_id();
  // Must equal the size given to NewSystemBuffer, because FreeSystemBuffer looks for the guard
  // bytes right after that many bytes.
  const ULONG systemBytes = systemBuffer == nullptr                  ? 0
                            : InputBufferLength > OutputBufferLength ? InputBufferLength
                                                                     : OutputBufferLength;
  irp->Kernel->threaded = true;
  irp->Kernel->onFinished = [systemBuffer, systemBytes, OutputBuffer, OutputBufferLength,
                             issuer](PIRP done) {
    zk::QueueCompletionApc(issuer, [=] {
      FinishBuiltRequest(done, systemBuffer, systemBytes, OutputBuffer, OutputBufferLength);
    });
  };
  return irp;
}

}  // extern "C"

namespace {

// In the issuing thread: the output copied back, the caller's status block and event, and
// the IRP freed.
void FinishBuiltRequest(PIRP done, uint8_t* systemBuffer, ULONG systemBytes, PVOID OutputBuffer,
                        ULONG OutputBufferLength) {
  {
    ULONG_PTR information = done->IoStatus.Information;
    if (systemBuffer != nullptr) {
      // Limits the copy to the caller's buffer: with 64 bytes of output and Information 80, the
      // finding is reported and 64 bytes are copied.
      if (information > OutputBufferLength) {
        zk::Violation("a buffered IRP completed with Information above its output length");
        information = OutputBufferLength;
      }
      // A failed request leaves the caller's output buffer untouched.
      if (NT_SUCCESS(done->IoStatus.Status) && information > 0)
        std::memcpy(OutputBuffer, systemBuffer, information);
      zk::FreeSystemBuffer(systemBuffer, systemBytes);
    }
    // The output and status block are written before the event is set, since a waiter reads them
    // as soon as it wakes and may then release their memory.
    if (done->UserIosb != nullptr) *done->UserIosb = done->IoStatus;
    if (done->UserEvent != nullptr) KeSetEvent(done->UserEvent, IO_NO_INCREMENT, FALSE);
    done->Kernel->freed = true;
    zk::ReleaseIrp(done);  // the creator's reference: the I/O manager frees the IRP
  }
}

}  // namespace
