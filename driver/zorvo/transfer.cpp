// The transfer engine: synchronous USB requests that the calling thread waits for with a
// time-out, the control operations built on them, and transfers that ride on the caller's
// own IRP and MDL so that the driver never copies a byte of their data.
#include "driver/zorvo/zorvo.h"

namespace {

// The time-out the driver waits for one synchronous request. A negative value is taken as
// the longest wait allowed: "wait forever" would let one silent device hold a caller's
// thread for good, and an absolute time would mean nothing to a user-mode caller.
LONG EffectiveTimeout(LONG timeout) {
  if (timeout < 0 || timeout > ZORVO_MAX_TIMEOUT_MS) return ZORVO_MAX_TIMEOUT_MS;
  return timeout;
}

bool Succeeded(NTSTATUS status, const URB& urb) {
  return NT_SUCCESS(status) && USBD_SUCCESS(urb.UrbHeader.Status);
}

// The bytes a control request moved as the stack reports them, never more than asked.
ULONG Limited(const URB& urb, ULONG asked) {
  const ULONG reported = urb.UrbControlDescriptorRequest.TransferBufferLength;
  return reported < asked ? reported : asked;
}

// Sends a control URB; on success of both the request and the URB, the bytes it moved,
// never more than were asked for, whatever the stack reports.
NTSTATUS SendControl(PDEVICE_EXTENSION extension, URB* urb, ULONG* moved, LONG timeout) {
  *moved = 0;
  // Every control request's transfer length sits at the same place in the block.
  const ULONG asked = urb->UrbControlDescriptorRequest.TransferBufferLength;
  const NTSTATUS status =
      SendUsbRequestSync(extension, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout);
  if (Succeeded(status, *urb)) *moved = Limited(*urb, asked);
  return status;
}

void InitUrb(URB* urb, USHORT length, USHORT function) {
  RtlZeroMemory(urb, sizeof(URB));
  urb->UrbHeader.Length = length;
  urb->UrbHeader.Function = function;
}

// URB functions by recipient (0 device, 1 interface, 2 endpoint, 3 other); 0xFFFF: none.
const USHORT kNoFunction = 0xFFFF;
const USHORT kGetStatusByRecipient[4] = {
    URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
    URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_GET_STATUS_FROM_OTHER};
const USHORT kGetDescriptorByRecipient[4] = {
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, kNoFunction};
const USHORT kSetDescriptorByRecipient[4] = {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE,
                                             URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE,
                                             URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, kNoFunction};
const USHORT kSetFeatureByRecipient[4] = {
    URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
    URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, URB_FUNCTION_SET_FEATURE_TO_OTHER};
const USHORT kClearFeatureByRecipient[4] = {
    URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
    URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER};
const USHORT kClassByRecipient[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                     URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
const USHORT kVendorByRecipient[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                      URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};

USHORT ByRecipient(const USHORT (&table)[4], ULONG recipient) {
  return recipient < 4 ? table[recipient] : kNoFunction;
}

// Fills and sends a descriptor URB that the caller keeps, to read its results.
NTSTATUS DescriptorRequest(PDEVICE_EXTENSION extension, USHORT function, PUCHAR buffer,
                           ULONG length, ULONG type, ULONG index, ULONG language, URB* urb,
                           LONG timeout) {
  InitUrb(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), function);
  urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
  urb->UrbControlDescriptorRequest.TransferBufferLength = length;
  urb->UrbControlDescriptorRequest.Index = static_cast<UCHAR>(index);
  urb->UrbControlDescriptorRequest.DescriptorType = static_cast<UCHAR>(type);
  urb->UrbControlDescriptorRequest.LanguageId = static_cast<USHORT>(language);
  return SendUsbRequestSync(extension, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout);
}

NTSTATUS FeatureRequest(PDEVICE_EXTENSION extension, USHORT function, ULONG index, ULONG selector,
                        LONG timeout) {
  if (function == kNoFunction) return STATUS_INVALID_PARAMETER;
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_FEATURE_REQUEST), function);
  urb.UrbControlFeatureRequest.FeatureSelector = static_cast<USHORT>(selector);
  urb.UrbControlFeatureRequest.Index = static_cast<USHORT>(index);
  return SendUsbRequestSync(extension, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout);
}

NTSTATUS PipeRequest(PDEVICE_EXTENSION extension, USHORT function, ULONG address, LONG timeout) {
  if (extension->ConfigurationValue == 0) return STATUS_INVALID_DEVICE_STATE;
  USBD_PIPE_HANDLE pipe;
  if (!FindPipe(extension, address, &pipe)) return STATUS_INVALID_PARAMETER;
  URB urb;
  InitUrb(&urb, sizeof(_URB_PIPE_REQUEST), function);
  urb.UrbPipeRequest.PipeHandle = pipe;
  return SendUsbRequestSync(extension, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout);
}

// A descriptor read or write by the recipient's URB function: on success *BytesReturned is
// what moved, never more than Length; a request that did not go through leaves it as it was.
NTSTATUS DescriptorTransfer(PDEVICE_EXTENSION Extension, const USHORT (&byRecipient)[4],
                            PUCHAR Buffer, ULONG Length, ULONG DescriptorType, ULONG Recipient,
                            ULONG DescriptorIndex, ULONG LanguageId, PULONG BytesReturned,
                            LONG Timeout) {
  const USHORT function = ByRecipient(byRecipient, Recipient);
  if (function == kNoFunction) return STATUS_INVALID_PARAMETER;
  URB urb;
  const NTSTATUS status = DescriptorRequest(Extension, function, Buffer, Length, DescriptorType,
                                            DescriptorIndex, LanguageId, &urb, Timeout);
  if (Succeeded(status, urb)) *BytesReturned = Limited(urb, Length);
  return status;
}

}  // namespace

extern "C" {

NTSTATUS NTAPI SyncComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  // The IRP is the waiter's again: it takes the status and completes it a second time.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendUsbRequestSync(PDEVICE_EXTENSION Extension, PVOID Argument, ULONG IoControlCode,
                            LONG Timeout) {
  const LONG timeout = EffectiveTimeout(Timeout);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus;
  PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, Extension->UrbTarget, nullptr, 0, nullptr,
                                           0, TRUE, nullptr, &ioStatus);
  if (irp == nullptr) return STATUS_NO_MEMORY;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = Argument;
  next->Parameters.Others.Argument2 = nullptr;
  IoSetCompletionRoutine(irp, SyncComplete, &done, TRUE, TRUE, TRUE);

  if (IofCallDriver(Extension->UrbTarget, irp) == STATUS_PENDING) {
    LARGE_INTEGER wait;
    wait.QuadPart = -static_cast<LONGLONG>(timeout) * 10000;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT)
      IoCancelIrp(irp);
  }
  // However long the stack takes once cancelled, the IRP and its URB stay ours until then.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS GetConfiguration(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PULONG BytesReturned,
                          LONG Timeout) {
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST), URB_FUNCTION_GET_CONFIGURATION);
  urb.UrbControlGetConfigurationRequest.TransferBuffer = Buffer;
  urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
  return SendControl(Extension, &urb, BytesReturned, Timeout);
}

NTSTATUS GetInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber, PUCHAR Buffer,
                      PULONG BytesReturned, LONG Timeout) {
  *BytesReturned = 0;
  if (Extension->ConfigurationValue == 0) return STATUS_INVALID_DEVICE_STATE;
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST), URB_FUNCTION_GET_INTERFACE);
  urb.UrbControlGetInterfaceRequest.TransferBuffer = Buffer;
  urb.UrbControlGetInterfaceRequest.TransferBufferLength = 1;
  urb.UrbControlGetInterfaceRequest.Interface = static_cast<USHORT>(InterfaceNumber);
  return SendControl(Extension, &urb, BytesReturned, Timeout);
}

NTSTATUS GetStatus(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index, PUCHAR Buffer,
                   PULONG BytesReturned, LONG Timeout) {
  *BytesReturned = 0;
  const USHORT function = ByRecipient(kGetStatusByRecipient, Recipient);
  if (function == kNoFunction) return STATUS_INVALID_PARAMETER;
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_GET_STATUS_REQUEST), function);
  urb.UrbControlGetStatusRequest.TransferBuffer = Buffer;
  urb.UrbControlGetStatusRequest.TransferBufferLength = 2;
  urb.UrbControlGetStatusRequest.Index = static_cast<USHORT>(Index);
  return SendControl(Extension, &urb, BytesReturned, Timeout);
}

NTSTATUS GetDescriptor(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG Length,
                       ULONG DescriptorType, ULONG Recipient, ULONG DescriptorIndex,
                       ULONG LanguageId, PULONG BytesReturned, LONG Timeout) {
  *BytesReturned = 0;
  return DescriptorTransfer(Extension, kGetDescriptorByRecipient, Buffer, Length, DescriptorType,
                            Recipient, DescriptorIndex, LanguageId, BytesReturned, Timeout);
}

NTSTATUS SetDescriptor(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG Length,
                       ULONG DescriptorType, ULONG Recipient, ULONG DescriptorIndex,
                       ULONG LanguageId, PULONG BytesReturned, LONG Timeout) {
  return DescriptorTransfer(Extension, kSetDescriptorByRecipient, Buffer, Length, DescriptorType,
                            Recipient, DescriptorIndex, LanguageId, BytesReturned, Timeout);
}

NTSTATUS SetFeature(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index,
                    ULONG FeatureSelector, LONG Timeout) {
  return FeatureRequest(Extension, ByRecipient(kSetFeatureByRecipient, Recipient), Index,
                        FeatureSelector, Timeout);
}

NTSTATUS ClearFeature(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index,
                      ULONG FeatureSelector, LONG Timeout) {
  return FeatureRequest(Extension, ByRecipient(kClearFeatureByRecipient, Recipient), Index,
                        FeatureSelector, Timeout);
}

NTSTATUS ClassOrVendorRequest(PDEVICE_EXTENSION Extension, ULONG Type, ULONG Recipient,
                              ULONG Request, ULONG Value, ULONG Index, PVOID Buffer, ULONG Length,
                              ULONG Direction, PULONG BytesReturned, LONG Timeout) {
  *BytesReturned = 0;
  USHORT function = kNoFunction;
  if (Type == 1) function = ByRecipient(kClassByRecipient, Recipient);
  if (Type == 2) function = ByRecipient(kVendorByRecipient, Recipient);
  if (function == kNoFunction) return STATUS_INVALID_PARAMETER;
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), function);
  urb.UrbControlVendorClassRequest.TransferFlags = Direction | USBD_SHORT_TRANSFER_OK;
  urb.UrbControlVendorClassRequest.TransferBuffer = Buffer;
  urb.UrbControlVendorClassRequest.TransferBufferLength = Length;
  urb.UrbControlVendorClassRequest.Request = static_cast<UCHAR>(Request);
  urb.UrbControlVendorClassRequest.Value = static_cast<USHORT>(Value);
  urb.UrbControlVendorClassRequest.Index = static_cast<USHORT>(Index);
  ULONG moved;
  const NTSTATUS status = SendControl(Extension, &urb, &moved, Timeout);
  if (Direction == USBD_TRANSFER_DIRECTION_IN) *BytesReturned = moved;
  return status;
}

NTSTATUS AbortPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout) {
  return PipeRequest(Extension, URB_FUNCTION_ABORT_PIPE, EndpointAddress, Timeout);
}

NTSTATUS ResetPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout) {
  return PipeRequest(Extension, URB_FUNCTION_RESET_PIPE, EndpointAddress, Timeout);
}

NTSTATUS ResetDevice(PDEVICE_EXTENSION Extension, LONG Timeout) {
  // A port whose reset fails may still come back through a cycle; only the cycle counts.
  (void)SendUsbRequestSync(Extension, nullptr, IOCTL_INTERNAL_USB_RESET_PORT, Timeout);
  return SendUsbRequestSync(Extension, nullptr, IOCTL_INTERNAL_USB_CYCLE_PORT, Timeout);
}

NTSTATUS BuildTransferUrb(ULONG Direction, PTRANSFER_CONTEXT Context, PDEVICE_EXTENSION Extension,
                          USHORT Function, ULONG EndpointAddress, ULONG PacketSize, PMDL Mdl,
                          ULONG Length) {
  USBD_PIPE_HANDLE pipe;
  if (!FindPipe(Extension, EndpointAddress, &pipe)) return STATUS_INVALID_PARAMETER;
  const ULONG flags = Direction | USBD_SHORT_TRANSFER_OK;
  if (Function == URB_FUNCTION_ISOCH_TRANSFER) {
    if (PacketSize < 1) return STATUS_INVALID_PARAMETER;
    const ULONG packets = Length / PacketSize + (Length % PacketSize != 0 ? 1 : 0);
    if (packets > ZORVO_MAX_ISO_PACKETS) return STATUS_INVALID_PARAMETER;
    // Room for one packet descriptor more than used, as the block's own size holds one.
    const ULONG size = static_cast<ULONG>(sizeof(_URB_ISOCH_TRANSFER) +
                                          packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    PURB urb = static_cast<PURB>(AllocateNonPaged(size));
    if (urb == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(urb, size);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(size);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = Length;
    iso.TransferBufferMDL = Mdl;
    iso.StartFrame = 0;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
      iso.IsoPacket[i].Offset = i * PacketSize;
      iso.IsoPacket[i].Length = PacketSize;
    }
    Context->Urb = urb;
    return STATUS_SUCCESS;
  }
  const ULONG size = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  PURB urb = static_cast<PURB>(AllocateNonPaged(size));
  if (urb == nullptr) return STATUS_NO_MEMORY;
  RtlZeroMemory(urb, size);
  _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
  bulk.Hdr.Length = static_cast<USHORT>(size);
  bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.PipeHandle = pipe;
  bulk.TransferFlags = flags;
  bulk.TransferBufferLength = Length;
  bulk.TransferBufferMDL = Mdl;  // NULL with length 0: a zero-length packet
  bulk.TransferBuffer = nullptr;
  Context->Urb = urb;
  return STATUS_SUCCESS;
}

NTSTATUS SubmitTransfer(PDEVICE_EXTENSION Extension, PIRP Irp, ULONG Direction, USHORT Function,
                        ULONG EndpointAddress, ULONG PacketSize, PMDL Mdl, ULONG Length) {
  PTRANSFER_CONTEXT context =
      static_cast<PTRANSFER_CONTEXT>(AllocateNonPaged(sizeof(TRANSFER_CONTEXT)));
  if (context == nullptr) {
    IoRelease(Extension);
    return CompleteIrp(Irp, STATUS_NO_MEMORY, 0);
  }
  context->Urb = nullptr;
  context->Extension = Extension;
  // From the pipe's look-up until its URB is with the stack, no selection closes it.
  LockTable(Extension);
  const NTSTATUS built = Extension->ConfigurationValue == 0
                             ? STATUS_INVALID_DEVICE_STATE
                             : BuildTransferUrb(Direction, context, Extension, Function,
                                                EndpointAddress, PacketSize, Mdl, Length);
  if (!NT_SUCCESS(built)) {
    UnlockTable(Extension);
    ExFreePool(context);
    IoRelease(Extension);
    return CompleteIrp(Irp, built, 0);
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = context->Urb;
  IoSetCompletionRoutine(Irp, TransferComplete, context, TRUE, TRUE, TRUE);
  const NTSTATUS status = IofCallDriver(Extension->UrbTarget, Irp);
  UnlockTable(Extension);
  return status;
}

NTSTATUS NTAPI TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(Context);
  PURB urb = context->Urb;
  PDEVICE_EXTENSION extension = context->Extension;
  // Bulk and isochronous blocks keep their length at the same place. Never more than the
  // caller's buffer, whatever the stack reports.
  const ULONG buffer =
      IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG reported = NT_SUCCESS(Irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status)
                             ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength
                             : 0;
  const ULONG moved = reported < buffer ? reported : buffer;
  ExFreePool(urb);
  ExFreePool(context);
  Irp->IoStatus.Information = moved;
  IoRelease(extension);
  return STATUS_SUCCESS;
}

}  // extern "C"
