// The outstanding-I/O count that lets removal wait for every counted request, and the two
// IRP routines that all dispatch code shares.
#include "driver/zorvo/zorvo.h"

extern "C" {

VOID InitIoCount(PDEVICE_EXTENSION Extension) {
  KeInitializeEvent(&Extension->RemoveEvent, NotificationEvent, FALSE);
  Extension->Removing = 0;
  Extension->IoCount = 1;
}

NTSTATUS IoAcquire(PDEVICE_EXTENSION Extension) {
  InterlockedIncrement(&Extension->IoCount);
  if (Extension->Removing == 0) return STATUS_SUCCESS;
  // Removal has begun: undo our count and, if it was the last one, let removal go on.
  if (InterlockedDecrement(&Extension->IoCount) == 0) {
    KeSetEvent(&Extension->RemoveEvent, IO_NO_INCREMENT, FALSE);
  }
  return STATUS_DELETE_PENDING;
}

VOID IoRelease(PDEVICE_EXTENSION Extension) {
  if (InterlockedDecrement(&Extension->IoCount) == 0) {
    KeSetEvent(&Extension->RemoveEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID IoReleaseAndWait(PDEVICE_EXTENSION Extension) {
  Extension->Removing = 1;
  IoRelease(Extension);  // the caller's own acquisition
  IoRelease(Extension);  // the 1 that creation put there
  KeWaitForSingleObject(&Extension->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS PassIrpDown(PDEVICE_EXTENSION Extension, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                     PVOID Context) {
  if (Routine != nullptr) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
  } else {
    IoSkipCurrentIrpStackLocation(Irp);
  }
  return IofCallDriver(Extension->LowerDevice, Irp);
}

}  // extern "C"
