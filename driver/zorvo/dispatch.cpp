// The one routine every IRP enters, and the device I/O control handler of the driver's own
// handles.
#include "driver/zorvo/zorvo.h"

namespace {

// Checks every request shares: a system buffer, a header, nothing above 64 KiB.
bool BuffersValid(PIRP Irp, ULONG inputLength, ULONG outputLength) {
  return Irp->AssociatedIrp.SystemBuffer != nullptr && inputLength >= ZORVO_HEADER_SIZE &&
         inputLength <= ZORVO_MAX_BUFFER && outputLength <= ZORVO_MAX_BUFFER;
}

// The further size each code needs; an unassigned code meets none.
bool SizeRequirementMet(ULONG code, ULONG inputLength, ULONG outputLength) {
  switch (code) {
    case IOCTL_ZORVO_GET_CONFIGURATION:
    case IOCTL_ZORVO_GET_INTERFACE:
    case IOCTL_ZORVO_GET_DESCRIPTOR:
    case IOCTL_ZORVO_BULK_READ:
    case IOCTL_ZORVO_ISO_WRITE:
    case IOCTL_ZORVO_ISO_READ: return outputLength >= 1;
    case IOCTL_ZORVO_GET_STATUS: return outputLength >= 2;
    case IOCTL_ZORVO_GET_VERSION: return outputLength >= ZORVO_HEADER_SIZE;
    case IOCTL_ZORVO_SET_DESCRIPTOR: return inputLength > ZORVO_HEADER_SIZE;
    case IOCTL_ZORVO_SELECT_CONFIGURATION:
    case IOCTL_ZORVO_SELECT_INTERFACE:
    case IOCTL_ZORVO_SET_FEATURE:
    case IOCTL_ZORVO_CLEAR_FEATURE:
    case IOCTL_ZORVO_BULK_WRITE:
    case IOCTL_ZORVO_CLASS_VENDOR_OUT:
    case IOCTL_ZORVO_CLASS_VENDOR_IN:
    case IOCTL_ZORVO_RESET_PIPE:
    case IOCTL_ZORVO_ABORT_PIPE:
    case IOCTL_ZORVO_RESET_DEVICE:
    case IOCTL_ZORVO_CLAIM_INTERFACE:
    case IOCTL_ZORVO_RELEASE_INTERFACE: return true;
    default: return false;
  }
}

// Codes that reach nothing but the driver's own state: all others go to the device.
bool StaysInTheDriver(ULONG code) {
  return code == IOCTL_ZORVO_GET_VERSION || code == IOCTL_ZORVO_CLAIM_INTERFACE ||
         code == IOCTL_ZORVO_RELEASE_INTERFACE;
}

// Codes that read or rewrite the configuration, the interface table or the claims. (The
// selections take the lock themselves, after reading the device's descriptors.)
bool UsesTable(ULONG code) {
  switch (code) {
    case IOCTL_ZORVO_GET_INTERFACE:
    case IOCTL_ZORVO_RESET_PIPE:
    case IOCTL_ZORVO_ABORT_PIPE:
    case IOCTL_ZORVO_RESET_DEVICE:
    case IOCTL_ZORVO_CLAIM_INTERFACE:
    case IOCTL_ZORVO_RELEASE_INTERFACE: return true;
    default: return false;
  }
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

  // Plug and Play and power, whoever sent them.
  if (stack->MajorFunction == IRP_MJ_POWER) return DispatchPower(extension, Irp);
  if (stack->MajorFunction == IRP_MJ_PNP) return DispatchPnp(extension, Irp);
  const bool own = IsOwnFileObject(extension, Irp) != FALSE;
  // Opens and requests of the driver's own handles need a started device.
  if (own && extension->Started == 0 &&
      (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_DEVICE_CONTROL))
    return CompleteIrp(Irp, STATUS_INVALID_DEVICE_STATE, 0);
  // Every other IRP is counted while the driver has it: a removal waits until it has been
  // handed to the device below (still attached then) or answered here.
  if (!NT_SUCCESS(IoAcquire(extension))) return CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
  // Requests of other drivers in the stack, and those without a file object.
  if (!own) {
    const NTSTATUS status = PassIrpDown(extension, Irp, nullptr, nullptr);
    IoRelease(extension);
    return status;
  }

  NTSTATUS status;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      // The device has no namespace: "\\.\zorvo-0001\anything" is not an open of it,
      // whatever the device's security would say of a path it never checks.
      if (stack->FileObject != nullptr && stack->FileObject->FileName.Length != 0) {
        status = CompleteIrp(Irp, STATUS_ACCESS_DENIED, 0);
        break;
      }
      // The first open brings a sleeping device back before it is used; a device that
      // does not come back is not opened.
      status = STATUS_SUCCESS;
      if (InterlockedIncrement(&extension->OpenCount) == 1 &&
          extension->CurrentPowerState != PowerDeviceD0) {
        status = RequestDevicePower(extension, PowerDeviceD0);
        if (NT_SUCCESS(status) && extension->CurrentPowerState != PowerDeviceD0)
          status = STATUS_DEVICE_NOT_READY;
        if (!NT_SUCCESS(status)) {
          DbgPrint("zorvo: device %lu did not power up for its open (0x%08lx)\n",
                   static_cast<unsigned long>(extension->DeviceNumber),
                   static_cast<unsigned long>(status));
          InterlockedDecrement(&extension->OpenCount);
        }
      }
      status = CompleteIrp(Irp, status, 0);
      break;
    case IRP_MJ_CLOSE:
      // The claims belong to the device; the last handle to go drops them.
      if (InterlockedDecrement(&extension->OpenCount) == 0) {
        LockTable(extension);
        ReleaseAllInterfaces(extension);
        UnlockTable(extension);
      }
      status = CompleteIrp(Irp, STATUS_SUCCESS, 0);
      break;
    case IRP_MJ_CLEANUP:
      // The handle is closed: its transfers still at the stack are cancelled, as the system
      // asks of a driver that keeps requests, or the close (and the claims' release) would
      // wait for a silent device.
      LockTable(extension);
      CancelTransfers(extension, stack->FileObject);
      UnlockTable(extension);
      status = CompleteIrp(Irp, STATUS_SUCCESS, 0);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      // It takes a count of its own, which transfers keep until their completion.
      status = DispatchDeviceControl(extension, Irp);
      break;
    default: status = CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0); break;
  }
  IoRelease(extension);
  return status;
}

NTSTATUS DispatchDeviceControl(PDEVICE_EXTENSION Extension, PIRP Irp) {
  NTSTATUS status = IoAcquire(Extension);
  if (!NT_SUCCESS(status)) return CompleteIrp(Irp, status, 0);

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
  PMDL mdl = Irp->MdlAddress;

  if (!BuffersValid(Irp, inputLength, outputLength) ||
      !SizeRequirementMet(code, inputLength, outputLength)) {
    CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    IoRelease(Extension);
    return STATUS_INVALID_PARAMETER;
  }
  // A device powered down (the system asleep or on its way) is sent nothing: the request
  // fails at once, and the caller may try again once the system is back.
  if (Extension->CurrentPowerState != PowerDeviceD0 && !StaysInTheDriver(code)) {
    CompleteIrp(Irp, STATUS_DEVICE_NOT_READY, 0);
    IoRelease(Extension);
    return STATUS_DEVICE_NOT_READY;
  }
  // Counted from here to its end while it may reach the device: a stop or a power-down
  // waits for it, and refuses it once they have begun.
  const bool reachesDevice = !StaysInTheDriver(code);
  NTSTATUS refusal = STATUS_SUCCESS;
  if (reachesDevice && !EnterRequest(Extension, &refusal)) {
    CompleteIrp(Irp, refusal, 0);
    IoRelease(Extension);
    return refusal;
  }
  REQUEST_HEADER header;
  RtlCopyMemory(&header, buffer, sizeof header);
  const LONG timeout = header.Timeout;
  PUCHAR data = buffer + ZORVO_HEADER_SIZE;  // what a writer sends follows the header
  const ULONG dataLength = inputLength - ZORVO_HEADER_SIZE;

  // What the header's words mean depends on the control code (zorvo_ioctl.h); each case
  // names them as it takes them.
  // The transfers complete their IRP and release both counts themselves, now or later.
  switch (code) {
    case IOCTL_ZORVO_BULK_WRITE:
    case IOCTL_ZORVO_BULK_READ: {
      const ULONG endpointAddress = header.Param1;
      return SubmitTransfer(
          Extension, Irp,
          code == IOCTL_ZORVO_BULK_WRITE ? USBD_TRANSFER_DIRECTION_OUT : USBD_TRANSFER_DIRECTION_IN,
          URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, endpointAddress, 0, mdl, outputLength);
    }
    case IOCTL_ZORVO_ISO_WRITE:
    case IOCTL_ZORVO_ISO_READ: {
      const ULONG endpointAddress = header.Param1;
      const ULONG packetSize = header.Param2;
      return SubmitTransfer(
          Extension, Irp,
          code == IOCTL_ZORVO_ISO_WRITE ? USBD_TRANSFER_DIRECTION_OUT : USBD_TRANSFER_DIRECTION_IN,
          URB_FUNCTION_ISOCH_TRANSFER, endpointAddress, packetSize, mdl, outputLength);
    }
    default: break;
  }

  ULONG returned = 0;
  const bool usesTable = UsesTable(code);
  if (usesTable) LockTable(Extension);
  switch (code) {
    case IOCTL_ZORVO_GET_VERSION: {
      // Words 0 and 5 go back as the caller sent them; the buffer holds them already.
      REQUEST_HEADER answer = header;
      answer.Param1 = ZORVO_VERSION_WORD1;
      answer.Param2 = ZORVO_VERSION_WORD2;
      answer.Param3 = 0;
      answer.Param4 = 0;
      RtlCopyMemory(buffer, &answer, sizeof answer);
      status = STATUS_SUCCESS;
      returned = ZORVO_HEADER_SIZE;
      break;
    }
    case IOCTL_ZORVO_SELECT_CONFIGURATION: {
      const ULONG configurationValue = header.Param1;
      status = SelectConfiguration(Extension, configurationValue, timeout);
      break;
    }
    case IOCTL_ZORVO_GET_CONFIGURATION:
      status = GetConfiguration(Extension, buffer, &returned, timeout);
      break;
    case IOCTL_ZORVO_SELECT_INTERFACE: {
      const ULONG interfaceNumber = header.Param1;
      const ULONG alternateSetting = header.Param2;
      status = SelectInterface(Extension, interfaceNumber, alternateSetting, timeout);
      break;
    }
    case IOCTL_ZORVO_GET_INTERFACE: {
      const ULONG interfaceNumber = header.Param1;
      status = GetInterface(Extension, interfaceNumber, buffer, &returned, timeout);
      break;
    }
    case IOCTL_ZORVO_SET_FEATURE:
    case IOCTL_ZORVO_CLEAR_FEATURE: {
      const ULONG recipient = header.Param1;
      const ULONG featureSelector = header.Param2;
      const ULONG index = header.Param3;
      status = code == IOCTL_ZORVO_SET_FEATURE
                   ? SetFeature(Extension, recipient, index, featureSelector, timeout)
                   : ClearFeature(Extension, recipient, index, featureSelector, timeout);
      break;
    }
    case IOCTL_ZORVO_GET_STATUS: {
      const ULONG recipient = header.Param1;
      const ULONG index = header.Param2;
      status = GetStatus(Extension, recipient, index, buffer, &returned, timeout);
      break;
    }
    case IOCTL_ZORVO_SET_DESCRIPTOR:
    case IOCTL_ZORVO_GET_DESCRIPTOR: {
      const ULONG descriptorType = header.Param1;
      const ULONG descriptorIndex = header.Param2;
      const ULONG languageId = header.Param3;
      const ULONG recipient = header.Param4;
      if (code == IOCTL_ZORVO_SET_DESCRIPTOR) {
        status = SetDescriptor(Extension, data, dataLength, descriptorType, recipient,
                               descriptorIndex, languageId, &returned, timeout);
        // The system copies the count back from the request buffer: never past its end.
        if (returned > outputLength) returned = outputLength;
      } else {
        status = GetDescriptor(Extension, buffer, outputLength, descriptorType, recipient,
                               descriptorIndex, languageId, &returned, timeout);
      }
      break;
    }
    case IOCTL_ZORVO_CLASS_VENDOR_OUT:
    case IOCTL_ZORVO_CLASS_VENDOR_IN: {
      const ULONG type = header.Param1;  // class or vendor
      const ULONG recipient = header.Param2;
      const ULONG request = header.Param3;
      const ULONG value = header.Param4;
      const ULONG index = header.Param5;
      if (code == IOCTL_ZORVO_CLASS_VENDOR_OUT) {
        status = ClassOrVendorRequest(Extension, type, recipient, request, value, index,
                                      dataLength != 0 ? data : nullptr, dataLength,
                                      USBD_TRANSFER_DIRECTION_OUT, &returned, timeout);
      } else {
        status = ClassOrVendorRequest(Extension, type, recipient, request, value, index, buffer,
                                      outputLength, USBD_TRANSFER_DIRECTION_IN, &returned, timeout);
      }
      break;
    }
    case IOCTL_ZORVO_RESET_PIPE:
    case IOCTL_ZORVO_ABORT_PIPE: {
      const ULONG endpointAddress = header.Param1;
      status = code == IOCTL_ZORVO_RESET_PIPE ? ResetPipe(Extension, endpointAddress, timeout)
                                              : AbortPipe(Extension, endpointAddress, timeout);
      break;
    }
    case IOCTL_ZORVO_RESET_DEVICE: status = ResetDevice(Extension, timeout); break;
    case IOCTL_ZORVO_CLAIM_INTERFACE:
    case IOCTL_ZORVO_RELEASE_INTERFACE: {
      const ULONG interfaceNumber = header.Param1;
      status = code == IOCTL_ZORVO_CLAIM_INTERFACE ? ClaimInterface(Extension, interfaceNumber)
                                                   : ReleaseInterface(Extension, interfaceNumber);
      break;
    }
    default: status = STATUS_INVALID_PARAMETER; break;
  }
  if (usesTable) UnlockTable(Extension);
  CompleteIrp(Irp, status, NT_SUCCESS(status) ? returned : 0);
  // Before the removal count goes: the extension is there as long as it is held.
  if (reachesDevice) LeaveRequest(Extension);
  IoRelease(Extension);
  return status;
}

}  // extern "C"
