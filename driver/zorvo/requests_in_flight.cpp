// The driver's own requests while they are at the device: the count a stop or a power-down
// waits on, and the transfers, which stay at the stack until the device answers. A handle's
// cleanup cancels its transfers (the system closes the handle only once every request of
// it has finished), a selection or a reset ends those on the pipes it closes, a stop or a
// power-down all of them, and no request is sent once new ones are held back.
#include "driver/zorvo/zorvo.h"

namespace {

// How long a stop, a power-down or a selection waits for what it cancelled to come back:
// as long as a synchronous request may take.
const LONG kDrainWaitMs = ZORVO_MAX_TIMEOUT_MS;

// A hold on a transfer still at the stack, so that its IRP stays valid while it is
// cancelled; none once it has finished.
bool TryHold(PTRANSFER_CONTEXT context) {
  LONG holds = ReadInterlocked(&context->Holds);
  while (holds > 0) {
    const LONG seen = InterlockedCompareExchange(&context->Holds, holds + 1, holds);
    if (seen == holds) return true;
    holds = seen;
  }
  return false;
}

// The completion routine left the transfer to the last holder: it finishes it here.
void DropHold(PTRANSFER_CONTEXT context) {
  if (InterlockedDecrement(&context->Holds) != 0) return;
  PDEVICE_EXTENSION extension = context->Extension;
  PIRP irp = context->Irp;
  FinishTransfer(context);  // the entry may be freed from here on
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  LeaveRequest(extension);
  IoRelease(extension);
}

bool OnRow(const INTERFACE_ENTRY& row, USBD_PIPE_HANDLE pipe) {
  if (row.Valid == 0) return false;
  for (ULONG i = 0; i < ZORVO_MAX_PIPES; ++i) {
    if (row.Pipes[i].PipeHandle != nullptr && row.Pipes[i].PipeHandle == pipe) return true;
  }
  return false;
}

bool OnPipesOf(PDEVICE_EXTENSION extension, ULONG row, USBD_PIPE_HANDLE pipe) {
  if (row != ZORVO_ALL_INTERFACES)
    return row < ZORVO_MAX_INTERFACES && OnRow(extension->Interfaces[row], pipe);
  for (ULONG n = 0; n < ZORVO_MAX_INTERFACES; ++n) {
    if (OnRow(extension->Interfaces[n], pipe)) return true;
  }
  return false;
}

// Whether a transfer is on the pipes of `row` (any pipe: `pipe` null), or on that pipe.
bool AnyTransferOn(PDEVICE_EXTENSION extension, ULONG row, USBD_PIPE_HANDLE pipe) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->TransfersLock, &irql);
  bool found = false;
  for (PTRANSFER_CONTEXT c = extension->Transfers; c != nullptr && !found; c = c->Next)
    found = pipe != nullptr ? c->Pipe == pipe : OnPipesOf(extension, row, c->Pipe);
  KeReleaseSpinLock(&extension->TransfersLock, irql);
  return found;
}

// Takes a hold on the next transfer of File (every handle's: null) that this pass has not
// cancelled yet; null when none is left.
PTRANSFER_CONTEXT HoldNextToCancel(PDEVICE_EXTENSION extension, PFILE_OBJECT file) {
  KIRQL irql;
  KeAcquireSpinLock(&extension->TransfersLock, &irql);
  PTRANSFER_CONTEXT held = nullptr;
  for (PTRANSFER_CONTEXT c = extension->Transfers; c != nullptr && held == nullptr; c = c->Next) {
    if ((file != nullptr && c->FileObject != file) || c->CancelSent != 0) continue;
    if (!TryHold(c)) continue;
    c->CancelSent = 1;
    held = c;
  }
  KeReleaseSpinLock(&extension->TransfersLock, irql);
  return held;
}

// Waits on a notification event that only this thread clears (the caller is the event's
// one waiter) until `done` holds or the time is up.
template <typename Done>
bool WaitUntil(PKEVENT event, LONG milliseconds, Done done) {
  LARGE_INTEGER wait;
  wait.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  for (;;) {
    KeClearEvent(event);
    if (done()) return true;
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT)
      return done();
  }
}

}  // namespace

extern "C" {

VOID InitRequestsInFlight(PDEVICE_EXTENSION Extension) {
  Extension->Transfers = nullptr;
  KeInitializeSpinLock(&Extension->TransfersLock);
  Extension->ActiveRequests = 0;
  Extension->StopHeld = 0;
  Extension->PowerHeld = 0;
  KeInitializeEvent(&Extension->TransferEnded, NotificationEvent, FALSE);
  KeInitializeEvent(&Extension->Idle, NotificationEvent, TRUE);
  KeInitializeEvent(&Extension->DrainLock, SynchronizationEvent, TRUE);
}

NTSTATUS HeldBack(PDEVICE_EXTENSION Extension) {
  if (ReadInterlocked(&Extension->StopHeld) != 0) return STATUS_INVALID_DEVICE_STATE;
  if (ReadInterlocked(&Extension->PowerHeld) != 0) return STATUS_DEVICE_NOT_READY;
  return STATUS_SUCCESS;
}

BOOLEAN EnterRequest(PDEVICE_EXTENSION Extension, NTSTATUS* Refusal) {
  InterlockedIncrement(&Extension->ActiveRequests);
  // Counted first, then the holds read: a drain that holds requests back after this either
  // waits for this one or is seen here.
  const NTSTATUS refusal = HeldBack(Extension);
  if (NT_SUCCESS(refusal)) return TRUE;
  LeaveRequest(Extension);
  *Refusal = refusal;
  return FALSE;
}

VOID LeaveRequest(PDEVICE_EXTENSION Extension) {
  if (InterlockedDecrement(&Extension->ActiveRequests) == 0)
    KeSetEvent(&Extension->Idle, IO_NO_INCREMENT, FALSE);
}

VOID TrackTransfer(PDEVICE_EXTENSION Extension, PTRANSFER_CONTEXT Context) {
  KIRQL irql;
  KeAcquireSpinLock(&Extension->TransfersLock, &irql);
  Context->Next = Extension->Transfers;
  Extension->Transfers = Context;
  KeReleaseSpinLock(&Extension->TransfersLock, irql);
}

VOID CancelTransfers(PDEVICE_EXTENSION Extension, PFILE_OBJECT File) {
  // IoCancelIrp runs the cancel routine below, which may complete the IRP at once: the
  // list's lock is never held across it. The hold keeps the IRP and the entry valid.
  while (PTRANSFER_CONTEXT c = HoldNextToCancel(Extension, File)) {
    IoCancelIrp(c->Irp);
    DropHold(c);
  }
}

BOOLEAN DrainTransfers(PDEVICE_EXTENSION Extension, ULONG Row) {
  if (!AnyTransferOn(Extension, Row, nullptr)) return TRUE;
  // Abort each pipe that has a transfer: the stack gives every request on it back, also
  // one that a cancel alone would leave waiting for the device.
  for (ULONG n = 0; n < ZORVO_MAX_INTERFACES; ++n) {
    if (Row != ZORVO_ALL_INTERFACES && n != Row) continue;
    const INTERFACE_ENTRY& row = Extension->Interfaces[n];
    if (row.Valid == 0) continue;
    for (ULONG i = 0; i < ZORVO_MAX_PIPES; ++i) {
      const USBD_PIPE_HANDLE pipe = row.Pipes[i].PipeHandle;
      if (pipe == nullptr) continue;
      if (AnyTransferOn(Extension, Row, pipe))
        (void)SendPipeRequest(Extension, URB_FUNCTION_ABORT_PIPE, pipe, kDrainWaitMs);
    }
  }
  const bool gone = WaitUntil(&Extension->TransferEnded, kDrainWaitMs,
                              [&] { return !AnyTransferOn(Extension, Row, nullptr); });
  if (!gone) {
    DbgPrint("zorvo: device %lu: transfers still at the stack after their pipes' abort\n",
             static_cast<unsigned long>(Extension->DeviceNumber));
  }
  return gone ? TRUE : FALSE;
}

VOID HoldAndDrain(PDEVICE_EXTENSION Extension, volatile LONG* Held) {
  InterlockedExchange(Held, 1);
  KeWaitForSingleObject(&Extension->DrainLock, Executive, KernelMode, FALSE, nullptr);
  // A transfer that got past the hold before it was set is in the list by the time the
  // table lock is ours; one after it sees the hold under the lock and is not sent.
  LockTable(Extension);
  (void)DrainTransfers(Extension, ZORVO_ALL_INTERFACES);
  UnlockTable(Extension);
  // Synchronous requests end by themselves within their time-out; the drained transfers
  // release their counts as they finish.
  if (!WaitUntil(&Extension->Idle, 2 * kDrainWaitMs,
                 [&] { return ReadInterlocked(&Extension->ActiveRequests) == 0; })) {
    DbgPrint("zorvo: device %lu: %ld request(s) still at the device\n",
             static_cast<unsigned long>(Extension->DeviceNumber),
             static_cast<long>(ReadInterlocked(&Extension->ActiveRequests)));
  }
  KeSetEvent(&Extension->DrainLock, IO_NO_INCREMENT, FALSE);
}

}  // extern "C"
