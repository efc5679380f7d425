// Our kernel layer: the types, constants and routines a WDM driver uses, under the names a
// driver writes, declared by us from what the driver expects of them. The driver's sources
// include this on Linux (where every driver test runs) in place of the platform's headers.
// Layouts are our own; only the field names the driver touches are the platform's.
#pragma once

#include <cstddef>
#include <cstdint>

#if __SIZEOF_WCHAR_T__ != 2
#error "the kernel layer and everything that includes it build with -fshort-wchar"
#endif

#define NTAPI
#define FASTCALL
#define IN
#define OUT
#define OPTIONAL

// The widths are fixed on purpose: a 64-bit Linux long has 64 bits, while LONG, ULONG and the
// types made from them have to stay at 32 for the field layouts and status tests below to hold.
typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// Wide enough to hold a pointer as a number, so it grows to 64 bits on a 64-bit build while ULONG
// does not.
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
// Two bytes, because the check at the top refuses a build without -fshort-wchar; string lengths
// counted in bytes depend on it.
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG DEVICE_TYPE;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

#define TRUE 1
#define FALSE 0

// Two views of the same eight bytes. With the low half first this matches a little-endian machine:
// QuadPart 0x100000002 reads as LowPart 2 and HighPart 1, and a QuadPart of -1 as LowPart
// 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// A counted string: Buffer need not end in a terminator, so code must go by Length. The text AB
// has Length 4, and MaximumLength is 6 if its buffer also has room for a terminator.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// ---- Status values ----
#define NT_SUCCESS(Status) (static_cast<NTSTATUS>(Status) >= 0)
// NT_SUCCESS looks only at the sign, so values from 0x80000000 up count as failures once cast to
// the signed NTSTATUS, the 0x8 warnings as well as the 0xC errors.
#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
// Positive, so NT_SUCCESS accepts it: a wait that ran out of time has to be told apart by
// comparing with this value.
#define STATUS_TIMEOUT static_cast<NTSTATUS>(0x00000102L)
// Also passes NT_SUCCESS, though the request is not finished; a caller that needs the result must
// test for it first and wait.
#define STATUS_PENDING static_cast<NTSTATUS>(0x00000103L)
// Returned by a completion routine to take the IRP back: completion stops there, and the driver
// has to complete or free the IRP itself later.
#define STATUS_MORE_PROCESSING_REQUIRED static_cast<NTSTATUS>(0xC0000016L)
#define STATUS_DEVICE_BUSY static_cast<NTSTATUS>(0x80000011L)
// Negative as a signed value, so NT_SUCCESS rejects it even though part of the data may have been
// delivered.
#define STATUS_BUFFER_OVERFLOW static_cast<NTSTATUS>(0x80000005L)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001L)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_NO_SUCH_DEVICE static_cast<NTSTATUS>(0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST static_cast<NTSTATUS>(0xC0000010L)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017L)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID static_cast<NTSTATUS>(0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035L)
#define STATUS_DELETE_PENDING static_cast<NTSTATUS>(0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009AL)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BBL)
#define STATUS_CANCELLED static_cast<NTSTATUS>(0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE static_cast<NTSTATUS>(0xC0000184L)
#define STATUS_DEVICE_NOT_READY static_cast<NTSTATUS>(0xC00000A3L)
#define STATUS_DEVICE_POWERED_OFF static_cast<NTSTATUS>(0x8000000FL)

// ---- IRQL ----
#define PASSIVE_LEVEL 0
// The levels are ordered by number, so a rule such as "at this level or below" is a plain
// comparison.
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// ---- Pool ----
// NonPagedPoolNx (not executable) exists from Windows 8 (NT 6.2) on.
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

// ---- Dispatcher objects ----
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
#define KernelMode 0
#define UserMode 1
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

typedef struct _KEVENT {
  LONG Type;
  volatile LONG SignalState;
} KEVENT, *PKEVENT, *PRKEVENT;

// ---- Objects ----
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _FILE_OBJECT;

typedef LONG NTSTATUS;
// A function type, not a pointer: a driver can declare its routine with it and have the compiler
// check the definition against it. The pointer type follows separately.
typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                         struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                             PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID NTAPI DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;  // the driver's device objects, newest first
  ULONG Flags;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed directly by the IRP_MJ_ codes. The largest is 0x1b, so the + 1 gives 28 slots and
  // makes IRP_MJ_PNP the last valid index.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a

#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
// Set on a new device object; a driver that creates one in its AddDevice routine clears the flag
// itself once the device is ready for requests.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

namespace zk {
struct DeviceKernelPart;  // what the kernel keeps per device object
struct IrpKernelPart;     // what the kernel keeps per IRP
}  // namespace zk

// Two separate links leave a device object: NextDevice joins the devices of one driver,
// AttachedDevice leads up the device stack, across drivers. The way down is not here but in the
// kernel part's attachedTo.
typedef struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // How many stack locations an IRP needs to travel from this device to the bottom of its stack;
  // whoever allocates an IRP for the device takes the count from here.
  CHAR StackSize;
  zk::DeviceKernelPart* Kernel;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the device that was opened by name
  PVOID FsContext;
  PVOID FsContext2;
  BOOLEAN DeletePending;
  ULONG Flags;
  UNICODE_STRING FileName;  // what the open named past the device's own name
} FILE_OBJECT, *PFILE_OBJECT;

// Status and Pointer share storage. On a 64-bit build Status covers only the first four of those
// eight bytes, so setting it does not define the whole of Pointer.
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _MDL {
  struct _MDL* Next;
  SHORT Size;
  SHORT MdlFlags;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
} MDL, *PMDL;

// Reads the length from the descriptor without mapping the data, so it does not go through the
// routine below that counts mapped bytes.
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
// A driver that maps a transfer's MDL is about to touch its data itself; the layer counts
// the bytes so that a driver meant to copy nothing can be held to it.
extern "C" PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
#define NormalPagePriority 16

// ---- Power ----
typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

// The numbers run one ahead of the names: D0 is 1 and D3 is 4. A larger value means less power, so
// comparisons between valid states work, but 0 means unspecified, not fully on.
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
} DEVICE_POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

// Carries no mark of which member is valid; a POWER_STATE_TYPE has to travel with it. The value 1,
// for example, is PowerSystemWorking in one reading and PowerDeviceD0 in the other.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2 } POWER_ACTION;

// Plug and Play minor functions.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
// Power minor functions.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define FILE_REMOVABLE_MEDIA 0x00000001

// The bit fields fill exactly one 32-bit word: 18 named flags and 14 reserved bits. Adding a flag
// means taking a bit from Reserved, or every field after the word moves.
typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;  // bit 9 of the flags word
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: each entry gives the device state that goes with that system
  // state. PowerSystemMaximum is 7, so the indices are 0 to 6 and entry 0 belongs to the
  // unspecified state.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging = 1,
  DeviceUsageTypeHibernation = 2,
  DeviceUsageTypeDumpFile = 3
} DEVICE_USAGE_NOTIFICATION_TYPE;

// ---- IRPs ----
#define SL_PENDING_RETURNED 0x01
// These three share the Control byte with SL_PENDING_RETURNED, so they are tested and set as bits,
// not compared as values.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
// Packs the device type from bit 16, the access from bit 14, the function from bit 2 and the
// method into the lowest two bits. CTL_CODE(0x22, 1, METHOD_NEITHER, FILE_ANY_ACCESS) gives
// 0x220000 + 4 + 3 = 0x220007.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Undoes only the lowest two bits of CTL_CODE: 0x220007 & 3 is 3, METHOD_NEITHER.
#define METHOD_FROM_CTL_CODE(ctrlCode) (static_cast<ULONG>((ctrlCode)&3))

// One driver's share of an IRP. Which member of Parameters is valid follows from MajorFunction and
// MinorFunction; reading another member reinterprets the same bytes.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    // Each word takes a pointer's room, so that Others.Argument1 to 4 lie over them.
    struct {
      // On a 64-bit build the four members start at bytes 0, 8, 16 and 24, so IoControlCode lies
      // over Argument3 and Type3InputBuffer over Argument4. Without the alignment the lengths and
      // the code would be packed into the first twelve bytes.
      alignas(sizeof(PVOID)) ULONG OutputBufferLength;
      alignas(sizeof(PVOID)) ULONG InputBufferLength;
      alignas(sizeof(PVOID)) ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE Type;
    } UsageNotification;
    struct {
      // The same pointer-sized spacing as above: Type lies over Argument2 and State over
      // Argument3.
      alignas(sizeof(PVOID)) ULONG SystemContext;
      alignas(sizeof(PVOID)) POWER_STATE_TYPE Type;
      alignas(sizeof(PVOID)) POWER_STATE State;
      alignas(sizeof(PVOID)) POWER_ACTION ShutdownType;
    } Power;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The fixed part of a request; the stack locations live in the kernel part's vector.
// CurrentLocation and CurrentStackLocation describe the same position as a number and as a
// pointer, so they must always move together.
typedef struct _IRP {
  SHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  // DriverContext and ListEntry are for the driver that currently holds the IRP, for instance to
  // queue it. Once the IRP is passed on, the next driver may overwrite them.
  union {
    struct {
      union {
        PVOID DriverContext[4];
      };
      PVOID Thread;
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  zk::IrpKernelPart* Kernel;
} IRP, *PIRP;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}
// The next lower driver's location is the one just before the current one in memory. Nothing here
// checks that it exists, so the driver at the lowest location must not use it.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Steps back up by one so that the step down in IofCallDriver lands on the same location: from
// location 2 to 3, then to 2 again for the lower driver. After this, IoSetCompletionRoutine must
// not be used, because the "next" location is then the caller's own, which holds the routine of
// the driver above.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  *next = *current;
  // The copy also brought over the completion routine set by the driver above. Left in place, it
  // would be called a second time, once for each location, and the copied Control could carry a
  // pending mark the lower driver never made.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}
// Stores the routine in the next lower location, so it runs when the lower driver's part is done.
// Call it after IoCopyCurrentIrpStackLocationToNext, which would clear it again.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  // Replaces the whole byte, so flags from an earlier call do not linger. With all three arguments
  // FALSE no invoke bit is set.
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks the caller's own location, so it has to run while the driver still owns the IRP, before
// another thread could complete it. It belongs together with returning STATUS_PENDING from the
// dispatch routine.
inline VOID IoMarkIrpPending(PIRP Irp) {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
// The exchange is atomic so that a driver and a cancellation cannot both take the same routine.
// When a driver passes NULL, a non-null result means it removed the routine first and may finish
// the IRP; NULL means none was set any more, as when cancellation has already taken it.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

// ---- Registry and device properties ----
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define STANDARD_RIGHTS_ALL 0x001F0000
#define KEY_QUERY_VALUE 0x0001

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

// A header followed by variable data. Name is declared with one element but runs for NameLength
// bytes, without a promised terminator, and the value starts DataOffset bytes from the start of
// the structure. Buffers must be sized for both, not by sizeof alone.
typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2
} DEVICE_REGISTRY_PROPERTY;

// ---- USB handles the device extension holds ----
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;
typedef PVOID USBD_PIPE_HANDLE;

// ---- Routines ----
extern "C" {
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject);
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// Removing a device does not remove its link; a driver deletes the link itself.
NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Returns the device that was on top before, which is where the source device must send its IRPs.
// That can be a device above TargetDevice; NULL means the attachment failed.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one the attach call returned, not the caller's own.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned device carries a reference that the caller gives back with ObfDereferenceObject.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
VOID FASTCALL ObfDereferenceObject(PVOID Object);
VOID FASTCALL ObfReferenceObject(PVOID Object);

// The IRP may be completed and freed before this returns, so the caller must not touch it
// afterwards unless a completion routine of its own keeps hold of it.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The power manager.
typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Power IRPs are serialised, so a driver calls this when it is ready for the next one, while the
// IRP still points to its own stack location: before skipping, copying down or completing.
VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State);
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp);
VOID FASTCALL IofCompleteRequest(PIRP Irp, KPRIORITY PriorityBoost);
PIRP NTAPI IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota);
// For IRPs from IoAllocateIrp. Those built by IoBuildDeviceIoControlRequest belong to the I/O
// manager and are freed when they finish.
VOID NTAPI IoFreeIrp(PIRP Irp);
// The request finishes through a special kernel APC to the issuing thread, which fills
// IoStatusBlock and sets Event. Both must stay valid until then, and a thread that waits with such
// APCs blocked would wait for something it is itself holding off.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock);
BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// A cancel routine is entered with this lock already held and releases it with the IRP's
// CancelIrql.
VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

// Returns NULL when there is no memory, so each result needs a check.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePool(PVOID P);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the state before the call: nonzero if the event was already signalled.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Normal kernel APCs (a thread's suspension among them) stay off the calling thread between
// the two; the regions nest.
VOID NTAPI KeEnterCriticalRegion(void);
VOID NTAPI KeLeaveCriticalRegion(void);
// Special kernel APCs too, as at APC_LEVEL.
VOID NTAPI KeEnterGuardedRegion(void);
VOID NTAPI KeLeaveGuardedRegion(void);
VOID NTAPI KeClearEvent(PRKEVENT Event);
// Spin locks: taken at DISPATCH_LEVEL, never twice by one thread, released by their holder
// with the IRQL they were taken at.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Work items: a routine run later on a system worker thread at PASSIVE_LEVEL, the device
// object kept alive until it returns. The routine may free its own item.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID NTAPI IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 } WORK_QUEUE_TYPE;
PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context);
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// A NULL Timeout waits without limit and a zero one only tests the object. Negative values are
// relative, in units of 100 ns: -10,000,000 is one second from now. Waiting for a
// SynchronizationEvent resets it, a NotificationEvent stays signalled.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
KIRQL NTAPI KeGetCurrentIrql(void);

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
// ResultLength reports the size needed when the buffer is too small, so a caller can ask once for
// the size and again with a buffer that fits.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS NTAPI ZwClose(HANDLE Handle);
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                   DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength);

// Points DestinationString at the source text without copying it, so the source has to outlive the
// UNICODE_STRING.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// The caller sets dwOSVersionInfoSize before passing the structure to RtlGetVersion.
typedef struct _OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);
// The kernel's wide formatter, as the platform's: %s takes a wide string, %d and %0Nd a
// number; at most Count characters are written, the terminator included when it fits.
int _snwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...);
// The kernel debugger's output: kept by the kernel layer (zk::DebugLines), and also written
// to standard error while ZUNO_KERNEL_DEBUG is set.
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
char* _strlwr(char* text);
}

// Returns the new value, hence add_fetch and not fetch_add: going from 0 to 1 returns 1. A count
// that falls to zero can so be recognised by the one thread whose decrement returned 0.
inline LONG InterlockedIncrement(volatile LONG* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Unlike the two above, this returns the old value.
inline LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
  // On a mismatch the builtin writes the value it found into Comparand, here a local copy; on a
  // match Comparand already equals the old value. Either way it ends up as what Destination held.
  // With 5 stored, comparing with 3 returns 5 and changes nothing; comparing with 5 and exchanging
  // 9 returns 5 and stores 9.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}

#define FIELD_OFFSET(type, field) static_cast<LONG>(offsetof(type, field))
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// Source and destination may overlap here, which RtlCopyMemory below does not allow.
#define RtlMoveMemory(Destination, Source, Length) \
  __builtin_memmove((Destination), (Source), (Length))
#define RtlCopyMemory(Destination, Source, Length) \
  __builtin_memcpy((Destination), (Source), (Length))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
