// The one routine every IRP enters, and the device I/O control handler of the driver's own
// handles.
#include "driver/zorvo/zorvo.h"

namespace {

// Checks every request shares: a system buffer, a header, nothing above 64 KiB.
bool BuffersValid(PIRP Irp, ULONG inputLength, ULONG outputLength) {
  return Irp->AssociatedIrp.SystemBuffer != nullptr && inputLength >= ZORVO_HEADER_SIZE &&
         inputLength <= ZORVO_MAX_BUFFER && outputLength <= ZORVO_MAX_BUFFER;
}

}  // namespace

extern "C" {

BOOLEAN IsOwnFileObject(PDEVICE_EXTENSION Extension, PIRP Irp) {
  PFILE_OBJECT file = Irp->Tail.Overlay.OriginalFileObject;
  return file != nullptr && file->DeviceObject == Extension->Self ? TRUE : FALSE;
}

NTSTATUS NTAPI DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

  // Plug and Play and power go down the stack until the driver handles them itself.
  if (stack->MajorFunction == IRP_MJ_POWER || stack->MajorFunction == IRP_MJ_PNP) {
    return PassIrpDown(extension, Irp, nullptr, nullptr);
  }
  // Requests of other drivers in the stack, and those without a file object.
  if (!IsOwnFileObject(extension, Irp)) return PassIrpDown(extension, Irp, nullptr, nullptr);

  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      if (extension->Started == 0) return CompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
      InterlockedIncrement(&extension->OpenCount);
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      InterlockedDecrement(&extension->OpenCount);
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
      // Pending transfers are not cancelled: the caller cancels its own.
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      if (extension->Started == 0) return CompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
      return DispatchDeviceControl(extension, Irp);
    default: return CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
  }
}

NTSTATUS DispatchDeviceControl(PDEVICE_EXTENSION Extension, PIRP Irp) {
  NTSTATUS status = IoAcquire(Extension);
  if (!NT_SUCCESS(status)) return CompleteIrp(Irp, status, 0);

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);

  ULONG_PTR information = 0;
  if (!BuffersValid(Irp, inputLength, outputLength)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (code == IOCTL_ZORVO_GET_VERSION) {
    if (outputLength < ZORVO_HEADER_SIZE) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      // Words 0 and 5 go back as the caller sent them; the buffer holds them already.
      REQUEST_HEADER answer;
      RtlCopyMemory(&answer, buffer, sizeof answer);
      answer.Param1 = ZORVO_VERSION_WORD1;
      answer.Param2 = ZORVO_VERSION_WORD2;
      answer.Param3 = 0;
      answer.Param4 = 0;
      RtlCopyMemory(buffer, &answer, sizeof answer);
      status = STATUS_SUCCESS;
      information = ZORVO_HEADER_SIZE;
    }
  } else {
    // The device operations come with the transfer engine; until then a request that
    // would need the device finds it in no state to serve it.
    switch (code) {
      case IOCTL_ZORVO_SELECT_CONFIGURATION:
      case IOCTL_ZORVO_GET_CONFIGURATION:
      case IOCTL_ZORVO_SELECT_INTERFACE:
      case IOCTL_ZORVO_GET_INTERFACE:
      case IOCTL_ZORVO_SET_FEATURE:
      case IOCTL_ZORVO_CLEAR_FEATURE:
      case IOCTL_ZORVO_GET_STATUS:
      case IOCTL_ZORVO_SET_DESCRIPTOR:
      case IOCTL_ZORVO_GET_DESCRIPTOR:
      case IOCTL_ZORVO_BULK_WRITE:
      case IOCTL_ZORVO_BULK_READ:
      case IOCTL_ZORVO_CLASS_VENDOR_OUT:
      case IOCTL_ZORVO_CLASS_VENDOR_IN:
      case IOCTL_ZORVO_RESET_PIPE:
      case IOCTL_ZORVO_ABORT_PIPE:
      case IOCTL_ZORVO_RESET_DEVICE:
      case IOCTL_ZORVO_ISO_WRITE:
      case IOCTL_ZORVO_ISO_READ:
      case IOCTL_ZORVO_CLAIM_INTERFACE:
      case IOCTL_ZORVO_RELEASE_INTERFACE: status = STATUS_INVALID_DEVICE_STATE; break;
      default: status = STATUS_INVALID_PARAMETER; break;
    }
  }
  CompleteIrp(Irp, status, information);
  IoRelease(Extension);
  return status;
}

}  // extern "C"
