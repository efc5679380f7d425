// The zorvo driver: raw access to a whole USB device through device I/O control requests.
// Its device extension, the interface and pipe table it keeps, and its routines.
#pragma once

#include "driver/zorvo/platform.h"
#include "driver/zorvo/zorvo_ioctl.h"

// Every allocation of the driver: non-paged pool under the tag "Wdm ".
#define ZORVO_POOL_TAG 0x206D6457UL

#define ZORVO_MAX_INTERFACES 32
#define ZORVO_MAX_PIPES 32

// Device and link names: prefix and four digits, formatted into 128 wide characters.
#define ZORVO_NAME_CHARS 128
#define ZORVO_FIRST_NUMBER 1
#define ZORVO_LAST_NUMBER 255

// Pipes are opened for the largest request a caller can make.
#define ZORVO_MAX_TRANSFER_SIZE 0x10000
#define ZORVO_MAX_ISO_PACKETS 255
// Descriptor reads of the configuration selection wait this long, whatever the caller gave.
#define ZORVO_DESCRIPTOR_TIMEOUT_MS 5000

typedef struct _PIPE_ENTRY {
  ULONG EndpointAddress;        // direction bit included: 0x82 is endpoint 2 IN
  USBD_PIPE_HANDLE PipeHandle;  // NULL: an empty slot
  // As the stack reported them: what an isochronous request's packets are held against.
  ULONG PipeType;  // USBD_PIPE_TYPE
  ULONG MaximumPacketSize;
} PIPE_ENTRY, *PPIPE_ENTRY;

typedef struct _INTERFACE_ENTRY {
  ULONG Valid;
  ULONG Claimed;
  PIPE_ENTRY Pipes[ZORVO_MAX_PIPES];
} INTERFACE_ENTRY, *PINTERFACE_ENTRY;

typedef struct _DEVICE_EXTENSION {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT LowerDevice;
  PDEVICE_OBJECT UrbTarget;  // Pdo in filter mode, LowerDevice in function mode
  volatile LONG IoCount;
  ULONG Removing;
  KEVENT RemoveEvent;
  volatile LONG OpenCount;
  ULONG FilterMode;
  ULONG Started;
  ULONG SurpriseRemovalValue;
  ULONG DeviceNumber;
  // Held (an event used as a lock: signalled when free) by whoever reads or rewrites the
  // configuration, the interface table or the claims, from the look-up of a pipe until its
  // URB is with the stack: a selection never meets a half-read row, and a transfer never
  // sends a pipe handle that a selection has just closed.
  KEVENT TableLock;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  ULONG ConfigurationValue;
  INTERFACE_ENTRY Interfaces[ZORVO_MAX_INTERFACES];
  DEVICE_POWER_STATE CurrentPowerState;
  DEVICE_POWER_STATE DeviceStateMap[PowerSystemMaximum];
  // The transfers sent down and not yet finished, newest first, under TransfersLock (their
  // completion runs at DISPATCH_LEVEL, where the table lock cannot be waited for): a cleanup
  // cancels its handle's, a selection, a reset, a stop or a power-down those that would
  // outlive the pipes or the power they need.
  struct _TRANSFER_CONTEXT* Transfers;
  KSPIN_LOCK TransfersLock;
  KEVENT TransferEnded;  // set each time a transfer finishes
  // Requests of the driver's own handles that may reach the device, from their acceptance
  // to their end (a transfer's end is its completion): what a stop or a power-down waits
  // for. Idle is set each time the count reaches 0.
  volatile LONG ActiveRequests;
  KEVENT Idle;
  // Held by whoever waits for Idle (a stop, a power-down): one waiter at a time.
  KEVENT DrainLock;
  // From a query-stop to the stop's undoing (cancel-stop, or the start after the stop), and
  // from a power-down to the return to D0, new requests are refused with this status.
  volatile LONG StopHeld;
  volatile LONG PowerHeld;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// What a transfer keeps from its sending to its end: the URB it rides on, and what finds
// and cancels it while it is at the stack.
typedef struct _TRANSFER_CONTEXT {
  struct _TRANSFER_CONTEXT* Next;  // in the extension's Transfers
  PURB Urb;
  PDEVICE_EXTENSION Extension;
  PIRP Irp;
  PFILE_OBJECT FileObject;  // the handle it came through
  USBD_PIPE_HANDLE Pipe;
  ULONG PacketSize;  // an isochronous transfer's
  // 1 while the IRP is at the stack, one more for each canceller at work on it. Whoever
  // takes it to 0 (the completion routine, or the canceller after it) finishes the
  // transfer: the IRP cannot complete to its caller while a canceller still holds it.
  volatile LONG Holds;
  // Set by the canceller that took it on, under TransfersLock: each canceller's pass
  // reaches every transfer once.
  LONG CancelSent;
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

// A word other threads change with interlocked operations, read as one of them: never a
// stale or torn value, and a barrier like theirs.
inline LONG ReadInterlocked(volatile LONG* value) {
  return InterlockedCompareExchange(value, 0, 0);
}

extern "C" {
// Entry, devices and naming.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);
BOOLEAN QueryHardwareId(PDEVICE_OBJECT Pdo, PCHAR Buffer, ULONG Length);
VOID ReadSurpriseRemovalOK(PDEVICE_EXTENSION Extension);
// A block of the driver's own, under its tag, from the non-paged pool of the type the
// running system wants (chosen at DriverEntry).
PVOID AllocateNonPaged(SIZE_T Bytes);

// The outstanding-I/O count that guards removal.
VOID InitIoCount(PDEVICE_EXTENSION Extension);
NTSTATUS IoAcquire(PDEVICE_EXTENSION Extension);
VOID IoRelease(PDEVICE_EXTENSION Extension);
VOID IoReleaseAndWait(PDEVICE_EXTENSION Extension);

// Requests of the driver's own handles that may reach the device (requests_in_flight.cpp).
VOID InitRequestsInFlight(PDEVICE_EXTENSION Extension);
// Whether new requests are held back (a stop or a power-down under way): the status they
// are refused with, or STATUS_SUCCESS.
NTSTATUS HeldBack(PDEVICE_EXTENSION Extension);
// Counts a request in, unless new ones are held back: then FALSE, and *Refusal says why.
BOOLEAN EnterRequest(PDEVICE_EXTENSION Extension, NTSTATUS* Refusal);
VOID LeaveRequest(PDEVICE_EXTENSION Extension);
// A transfer sent down; called before its IRP goes.
VOID TrackTransfer(PDEVICE_EXTENSION Extension, PTRANSFER_CONTEXT Context);
// Cancels the transfers at the stack that came through File (NULL: every handle's), at
// PASSIVE_LEVEL or APC_LEVEL; does not wait for them.
VOID CancelTransfers(PDEVICE_EXTENSION Extension, PFILE_OBJECT File);
// Ends every transfer on the pipes of interface row Row (ZORVO_ALL_INTERFACES: all rows):
// aborts those pipes and waits until each transfer has finished. Under the table lock, at
// PASSIVE_LEVEL. FALSE when some did not come back from the stack within the wait.
#define ZORVO_ALL_INTERFACES 0xFFFFFFFFUL
BOOLEAN DrainTransfers(PDEVICE_EXTENSION Extension, ULONG Row);
// Holds new requests back (sets *Held: StopHeld or PowerHeld), ends the transfers and
// waits until no request of the driver's own is left at the device. PASSIVE_LEVEL, without
// the table lock.
VOID HoldAndDrain(PDEVICE_EXTENSION Extension, volatile LONG* Held);
// The end of a transfer whose IRP came back: Information set, its URB and its entry freed
// and TransferEnded set.
VOID FinishTransfer(PTRANSFER_CONTEXT Context);
// A pipe request (abort, reset) on a pipe handle, waited for.
NTSTATUS SendPipeRequest(PDEVICE_EXTENSION Extension, USHORT Function, USBD_PIPE_HANDLE Pipe,
                         LONG Timeout);
// The status of a synchronous request whose IRP ended with IrpStatus: a failure the URB
// alone reports becomes one of the IRP's (for requests whose answer would not tell it).
NTSTATUS UrbResult(NTSTATUS IrpStatus, const URB* Urb);

// IRP helpers shared by all dispatch code.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
NTSTATUS PassIrpDown(PDEVICE_EXTENSION Extension, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                     PVOID Context);

// Dispatch.
NTSTATUS NTAPI DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN IsOwnFileObject(PDEVICE_EXTENSION Extension, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_EXTENSION Extension, PIRP Irp);

// Plug and Play and power.
NTSTATUS DispatchPnp(PDEVICE_EXTENSION Extension, PIRP Irp);
NTSTATUS DispatchPower(PDEVICE_EXTENSION Extension, PIRP Irp);
// Asks for a device power state and waits until the stack is there.
// The request's final status; a refused request's status when the power manager sent none.
NTSTATUS RequestDevicePower(PDEVICE_EXTENSION Extension, DEVICE_POWER_STATE State);
NTSTATUS NTAPI StartComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI UsageNotificationComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI CapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI SetPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI SystemPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID NTAPI SystemPowerDeviceIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
VOID NTAPI DevicePowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                      POWER_STATE PowerState, PVOID Context,
                                      PIO_STATUS_BLOCK IoStatus);

// The transfer engine: synchronous requests down the stack and their completion.
NTSTATUS SendUsbRequestSync(PDEVICE_EXTENSION Extension, PVOID Argument, ULONG IoControlCode,
                            LONG Timeout);
NTSTATUS NTAPI SyncComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Control operations; BytesReturned receives the bytes moved.
NTSTATUS GetConfiguration(PDEVICE_EXTENSION Extension, PUCHAR Buffer, PULONG BytesReturned,
                          LONG Timeout);
NTSTATUS GetInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber, PUCHAR Buffer,
                      PULONG BytesReturned, LONG Timeout);
NTSTATUS GetStatus(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index, PUCHAR Buffer,
                   PULONG BytesReturned, LONG Timeout);
NTSTATUS GetDescriptor(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG Length,
                       ULONG DescriptorType, ULONG Recipient, ULONG DescriptorIndex,
                       ULONG LanguageId, PULONG BytesReturned, LONG Timeout);
NTSTATUS SetDescriptor(PDEVICE_EXTENSION Extension, PUCHAR Buffer, ULONG Length,
                       ULONG DescriptorType, ULONG Recipient, ULONG DescriptorIndex,
                       ULONG LanguageId, PULONG BytesReturned, LONG Timeout);
NTSTATUS SetFeature(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index,
                    ULONG FeatureSelector, LONG Timeout);
NTSTATUS ClearFeature(PDEVICE_EXTENSION Extension, ULONG Recipient, ULONG Index,
                      ULONG FeatureSelector, LONG Timeout);
NTSTATUS ClassOrVendorRequest(PDEVICE_EXTENSION Extension, ULONG Type, ULONG Recipient,
                              ULONG Request, ULONG Value, ULONG Index, PVOID Buffer, ULONG Length,
                              ULONG Direction, PULONG BytesReturned, LONG Timeout);
NTSTATUS AbortPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout);
NTSTATUS ResetPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, LONG Timeout);
NTSTATUS ResetDevice(PDEVICE_EXTENSION Extension, LONG Timeout);

// The interface and pipe table, and the claims. Callers hold the table lock.
VOID InitTableLock(PDEVICE_EXTENSION Extension);
VOID LockTable(PDEVICE_EXTENSION Extension);
VOID UnlockTable(PDEVICE_EXTENSION Extension);
VOID ClearInterfaceTable(PDEVICE_EXTENSION Extension);
// Room: the pipes the interface's information was built with space for.
BOOLEAN RecordInterface(PDEVICE_EXTENSION Extension, PUSBD_INTERFACE_INFORMATION Information,
                        ULONG Room);
BOOLEAN FindPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, USBD_PIPE_HANDLE* Handle);
// The table's slot for the address, as FindPipe finds it; NULL without a pipe there.
const PIPE_ENTRY* FindPipeEntry(PDEVICE_EXTENSION Extension, ULONG EndpointAddress);
NTSTATUS ClaimInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber);
NTSTATUS ReleaseInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber);
VOID ReleaseAllInterfaces(PDEVICE_EXTENSION Extension);

// Transfers on the caller's own IRP.
NTSTATUS SubmitTransfer(PDEVICE_EXTENSION Extension, PIRP Irp, ULONG Direction, USHORT Function,
                        ULONG EndpointAddress, ULONG PacketSize, PMDL Mdl, ULONG Length);
NTSTATUS BuildTransferUrb(ULONG Direction, PTRANSFER_CONTEXT Context, PDEVICE_EXTENSION Extension,
                          USHORT Function, ULONG EndpointAddress, ULONG PacketSize, PMDL Mdl,
                          ULONG Length);
NTSTATUS NTAPI TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Configuration selection.
PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor(PDEVICE_EXTENSION Extension,
                                                         ULONG ConfigurationValue, PULONG Length);
PUSB_INTERFACE_DESCRIPTOR FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                                  ULONG Length, ULONG InterfaceNumber,
                                                  ULONG AlternateSetting);
NTSTATUS SelectConfiguration(PDEVICE_EXTENSION Extension, ULONG ConfigurationValue, LONG Timeout);
NTSTATUS SelectInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber, ULONG AlternateSetting,
                         LONG Timeout);
}
