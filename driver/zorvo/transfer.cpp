// The transfer engine: synchronous USB requests that the calling thread waits for with a
// time-out, the control operations built on them, and transfers that ride on the caller's
// own IRP and MDL so that the driver copies none of their data (only an isochronous read
// whose packets came back short has its data moved together).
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

// A request without data: nothing but its status tells that the device refused it.
NTSTATUS FeatureRequest(PDEVICE_EXTENSION extension, USHORT function, ULONG index, ULONG selector,
                        LONG timeout) {
  if (function == kNoFunction) return STATUS_INVALID_PARAMETER;
  URB urb;
  InitUrb(&urb, sizeof(_URB_CONTROL_FEATURE_REQUEST), function);
  urb.UrbControlFeatureRequest.FeatureSelector = static_cast<USHORT>(selector);
  urb.UrbControlFeatureRequest.Index = static_cast<USHORT>(index);
  return UrbResult(SendUsbRequestSync(extension, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout),
                   &urb);
}

NTSTATUS PipeRequest(PDEVICE_EXTENSION extension, USHORT function, ULONG address, LONG timeout) {
  if (extension->ConfigurationValue == 0) return STATUS_INVALID_DEVICE_STATE;
  USBD_PIPE_HANDLE pipe;
  if (!FindPipe(extension, address, &pipe)) return STATUS_INVALID_PARAMETER;
  return SendPipeRequest(extension, function, pipe, timeout);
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

// An isochronous read: packet i's data lies at i × the packet size, as long as the device
// sent in that frame; a packet that failed brought none. The packets' data is moved
// together at the start of the buffer, in order, and its length returned; nothing moves
// when every packet but the last came back full. The stack's lengths are held to the
// packets' slots, so nothing is read or written outside the buffer whatever it reports.
ULONG GatherIsochronousData(PURB urb, PMDL mdl, ULONG buffer, ULONG packetSize) {
  const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  // The block has room for the packets it was built with, whatever the stack says now.
  const ULONG header = static_cast<ULONG>(FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket));
  const ULONG room = urb->UrbHeader.Length <= header
                         ? 0
                         : static_cast<ULONG>((urb->UrbHeader.Length - header) /
                                              sizeof(USBD_ISO_PACKET_DESCRIPTOR));
  const ULONG packets = iso.NumberOfPackets < room ? iso.NumberOfPackets : room;
  auto received = [&](ULONG i) -> ULONG {
    const USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[i];
    const ULONG slotStart = i * packetSize;
    if (!USBD_SUCCESS(p.Status) || slotStart >= buffer) return 0;
    const ULONG slot = buffer - slotStart < packetSize ? buffer - slotStart : packetSize;
    return p.Length < slot ? p.Length : slot;
  };
  ULONG total = 0;
  bool gaps = false;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG got = received(i);
    if (got != 0 && i * packetSize != total) gaps = true;
    total += got;
  }
  if (!gaps) return total;
  PUCHAR data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (data == nullptr) return 0;
  ULONG at = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG got = received(i);
    // Each packet's data lands at or before its own slot: moving it forward never runs
    // over a packet not yet moved.
    if (got != 0 && at != i * packetSize) RtlMoveMemory(data + at, data + i * packetSize, got);
    at += got;
  }
  return at;
}

}  // namespace

extern "C" {

NTSTATUS UrbResult(NTSTATUS IrpStatus, const URB* Urb) {
  if (!NT_SUCCESS(IrpStatus) || USBD_SUCCESS(Urb->UrbHeader.Status)) return IrpStatus;
  switch (Urb->UrbHeader.Status) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;  // a stall, a device that did not answer, ...
  }
}

NTSTATUS SendPipeRequest(PDEVICE_EXTENSION Extension, USHORT Function, USBD_PIPE_HANDLE Pipe,
                         LONG Timeout) {
  URB urb;
  InitUrb(&urb, sizeof(_URB_PIPE_REQUEST), Function);
  urb.UrbPipeRequest.PipeHandle = Pipe;
  return UrbResult(SendUsbRequestSync(Extension, &urb, IOCTL_INTERNAL_USB_SUBMIT_URB, Timeout),
                   &urb);
}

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
  // A write answers 0 bytes and a read of none asks for nothing: only the status can tell
  // the device's refusal from its acceptance.
  if (Direction != USBD_TRANSFER_DIRECTION_IN || Length == 0) return UrbResult(status, &urb);
  return status;
}

NTSTATUS AbortPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout) {
  return PipeRequest(Extension, URB_FUNCTION_ABORT_PIPE, EndpointAddress, Timeout);
}

NTSTATUS ResetPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout) {
  return PipeRequest(Extension, URB_FUNCTION_RESET_PIPE, EndpointAddress, Timeout);
}

NTSTATUS ResetDevice(PDEVICE_EXTENSION Extension, LONG Timeout) {
  // The caller holds the table lock. No transfer may outlive the pipes the reset closes.
  if (!DrainTransfers(Extension, ZORVO_ALL_INTERFACES)) return STATUS_DEVICE_BUSY;
  // A port whose reset fails may still come back through a cycle; only the cycle counts.
  (void)SendUsbRequestSync(Extension, nullptr, IOCTL_INTERNAL_USB_RESET_PORT, Timeout);
  const NTSTATUS status =
      SendUsbRequestSync(Extension, nullptr, IOCTL_INTERNAL_USB_CYCLE_PORT, Timeout);
  if (NT_SUCCESS(status)) {
    // The cycled device enumerates afresh, unconfigured: the selection, its pipes and the
    // claims on them are gone with it.
    Extension->ConfigurationValue = 0;
    Extension->ConfigurationHandle = nullptr;
    ClearInterfaceTable(Extension);
  }
  return status;
}

NTSTATUS BuildTransferUrb(ULONG Direction, PTRANSFER_CONTEXT Context, PDEVICE_EXTENSION Extension,
                          USHORT Function, ULONG EndpointAddress, ULONG PacketSize, PMDL Mdl,
                          ULONG Length) {
  const PIPE_ENTRY* entry = FindPipeEntry(Extension, EndpointAddress);
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  const USBD_PIPE_HANDLE pipe = entry->PipeHandle;
  Context->Pipe = pipe;
  const ULONG flags = Direction | USBD_SHORT_TRANSFER_OK;
  if (Function == URB_FUNCTION_ISOCH_TRANSFER) {
    if (PacketSize < 1) return STATUS_INVALID_PARAMETER;
    // A packet larger than the endpoint takes in one frame cannot be sent or received.
    if (entry->PipeType != UsbdPipeTypeIsochronous || PacketSize > entry->MaximumPacketSize)
      return STATUS_INVALID_PARAMETER;
    Context->PacketSize = PacketSize;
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
    CompleteIrp(Irp, STATUS_NO_MEMORY, 0);
    LeaveRequest(Extension);
    IoRelease(Extension);
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(context, sizeof *context);
  context->Extension = Extension;
  context->Irp = Irp;
  context->FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  context->Holds = 1;
  // From the pipe's look-up until its URB is with the stack, no selection closes it; a
  // stop or a power-down that began meanwhile holds it back (it drains under this lock).
  LockTable(Extension);
  NTSTATUS built = HeldBack(Extension);
  if (NT_SUCCESS(built) && Extension->ConfigurationValue == 0) built = STATUS_INVALID_DEVICE_STATE;
  if (NT_SUCCESS(built))
    built = BuildTransferUrb(Direction, context, Extension, Function, EndpointAddress, PacketSize,
                             Mdl, Length);
  if (!NT_SUCCESS(built)) {
    UnlockTable(Extension);
    ExFreePool(context);
    CompleteIrp(Irp, built, 0);
    LeaveRequest(Extension);
    IoRelease(Extension);
    return built;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = context->Urb;
  IoSetCompletionRoutine(Irp, TransferComplete, context, TRUE, TRUE, TRUE);
  // A canceller may keep the IRP after the stack gave it back and complete it later: the
  // caller must take it as pending whatever the stack answers now.
  IoMarkIrpPending(Irp);
  TrackTransfer(Extension, context);
  (void)IofCallDriver(Extension->UrbTarget, Irp);
  UnlockTable(Extension);
  return STATUS_PENDING;
}

NTSTATUS NTAPI TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);  // marked pending when it was sent
  PTRANSFER_CONTEXT context = static_cast<PTRANSFER_CONTEXT>(Context);
  // A canceller still at work on the IRP finishes the transfer once it lets go of it.
  if (InterlockedDecrement(&context->Holds) != 0) return STATUS_MORE_PROCESSING_REQUIRED;
  PDEVICE_EXTENSION extension = context->Extension;
  FinishTransfer(context);
  LeaveRequest(extension);
  IoRelease(extension);
  return STATUS_SUCCESS;
}

VOID FinishTransfer(PTRANSFER_CONTEXT Context) {
  PIRP irp = Context->Irp;
  PURB urb = Context->Urb;
  PDEVICE_EXTENSION extension = Context->Extension;
  // Never more than the caller's buffer, whatever the stack reports.
  const ULONG buffer =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG moved = 0;
  if (NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
        (urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
      moved = GatherIsochronousData(urb, irp->MdlAddress, buffer, Context->PacketSize);
    } else {
      // Bulk and isochronous blocks keep their length at the same place.
      const ULONG reported = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
      moved = reported < buffer ? reported : buffer;
    }
  }
  ExFreePool(urb);
  irp->IoStatus.Information = moved;
  KIRQL irql;
  KeAcquireSpinLock(&extension->TransfersLock, &irql);
  for (PTRANSFER_CONTEXT* at = &extension->Transfers; *at != nullptr; at = &(*at)->Next) {
    if (*at == Context) {
      *at = Context->Next;
      break;
    }
  }
  KeReleaseSpinLock(&extension->TransfersLock, irql);
  ExFreePool(Context);
  KeSetEvent(&extension->TransferEnded, IO_NO_INCREMENT, FALSE);
}

}  // extern "C"
