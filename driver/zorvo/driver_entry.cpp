// Driver entry, device creation and naming, and the mode a device works in.
#include "driver/zorvo/zorvo.h"

namespace {

const WCHAR kDeviceNamePrefix[] = L"\\Device\\zorvo";
const WCHAR kLinkNamePrefix[] = L"\\DosDevices\\zorvo-";
const WCHAR kSurpriseRemovalOkName[] = L"SurpriseRemovalOK";

// The hardware-ID list is read into this many bytes, of which the call may fill this many.
const ULONG kHardwareIdBufferBytes = 1024;
const ULONG kHardwareIdReadBytes = 1022;
const ULONG kHardwareIdTextBytes = 256;

// Flags a function driver sets on its device object, and those a filter takes from below.
const ULONG kFunctionModeFlags = DO_DIRECT_IO | DO_POWER_PAGABLE;
const ULONG kFilterModeFlagMask = DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE;

bool Contains(const char* text, const char* part) {
  for (; *text != '\0'; ++text) {
    const char* a = text;
    const char* b = part;
    while (*b != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    if (*b == '\0') return true;
  }
  return false;
}

VOID FormatName(WCHAR* buffer, const WCHAR* prefix, ULONG number, PUNICODE_STRING name) {
  RtlZeroMemory(buffer, ZORVO_NAME_CHARS * sizeof(WCHAR));
  _snwprintf(buffer, ZORVO_NAME_CHARS - 1, L"%s%04d", prefix, static_cast<int>(number));
  RtlInitUnicodeString(name, buffer);
}

// Not executable where the system has such a pool (Windows 8, NT 6.2, and later: memory
// integrity certifies no driver that asks for executable memory); the plain one before,
// where NonPagedPoolNx is an unknown type and a bug check. Set once, before any device.
POOL_TYPE gNonPagedPool = NonPagedPool;

POOL_TYPE ChooseNonPagedPool() {
  RTL_OSVERSIONINFOW version;
  RtlZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (!NT_SUCCESS(RtlGetVersion(&version))) return NonPagedPool;
  const bool hasNx =
      version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
  return hasNx ? NonPagedPoolNx : NonPagedPool;
}

}  // namespace

extern "C" {

PVOID AllocateNonPaged(SIZE_T Bytes) {
  return ExAllocatePoolWithTag(gNonPagedPool, Bytes, ZORVO_POOL_TAG);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);  // the driver has no settings of its own
  gNonPagedPool = ChooseNonPagedPool();
  for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    DriverObject->MajorFunction[major] = DispatchIrp;
  }
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject) {
  // Every device object was deleted at its removal.
  UNREFERENCED_PARAMETER(DriverObject);
}

BOOLEAN QueryHardwareId(PDEVICE_OBJECT Pdo, PCHAR Buffer, ULONG Length) {
  if (Pdo == nullptr || Buffer == nullptr || Length == 0) return FALSE;
  RtlZeroMemory(Buffer, Length);
  UCHAR ids[kHardwareIdBufferBytes];
  RtlZeroMemory(ids, sizeof ids);
  ULONG returned = 0;
  const NTSTATUS status =
      IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, kHardwareIdReadBytes, ids, &returned);
  if (!NT_SUCCESS(status) || returned == 0) return FALSE;
  // The low byte of each UTF-16 unit; the zeros between the strings end the text after
  // the first hardware ID, and the last byte of the buffer always stays zero.
  const ULONG units = (returned > kHardwareIdReadBytes ? kHardwareIdReadBytes : returned) / 2;
  for (ULONG i = 0; i < units && i < Length - 1; ++i) {
    Buffer[i] = static_cast<CHAR>(ids[2 * i]);
  }
  _strlwr(Buffer);
  return TRUE;
}

VOID ReadSurpriseRemovalOK(PDEVICE_EXTENSION Extension) {
  Extension->FilterMode = 1;
  Extension->SurpriseRemovalValue = 0;
  HANDLE key = nullptr;
  // The value is read through this handle, so the handle must allow reading values: a
  // kernel that checks a kernel caller's handle access refuses the query otherwise.
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(Extension->Pdo, PLUGPLAY_REGKEY_DEVICE,
                                          STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE, &key))) {
    return;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kSurpriseRemovalOkName);
  const ULONG size = name.Length + 28;
  PKEY_VALUE_FULL_INFORMATION info =
      static_cast<PKEY_VALUE_FULL_INFORMATION>(AllocateNonPaged(size));
  if (info != nullptr) {
    ULONG resultLength = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &resultLength);
    // A DWORD lies wholly inside the buffer only when the query succeeded; its offset
    // and length are checked all the same, since they come from the registry.
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength >= sizeof(ULONG) &&
        info->DataOffset <= size - sizeof(ULONG)) {
      ULONG value = 0;
      RtlCopyMemory(&value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, sizeof value);
      Extension->FilterMode = 0;
      Extension->SurpriseRemovalValue = value != 0 ? 1 : 0;
    }
    ExFreePool(info);
  }
  ZwClose(key);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  CHAR hardwareId[kHardwareIdTextBytes];
  if (!QueryHardwareId(PhysicalDeviceObject, hardwareId, sizeof hardwareId)) {
    return STATUS_SUCCESS;
  }
  // Whole USB devices only: no hubs, no single interface of a composite device.
  if (!Contains(hardwareId, "usb\\") || Contains(hardwareId, "hub") ||
      Contains(hardwareId, "&mi_")) {
    return STATUS_SUCCESS;
  }

  DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
  if (top != nullptr) {
    deviceType = top->DeviceType;
    ObfDereferenceObject(top);
  }

  // The number is the lowest whose name is free now: IoCreateDevice refuses a name in use.
  WCHAR deviceNameBuffer[ZORVO_NAME_CHARS];
  WCHAR linkNameBuffer[ZORVO_NAME_CHARS];
  UNICODE_STRING deviceName;
  UNICODE_STRING linkName;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG number = ZORVO_FIRST_NUMBER;
  for (; number <= ZORVO_LAST_NUMBER; ++number) {
    FormatName(deviceNameBuffer, kDeviceNamePrefix, number, &deviceName);
    FormatName(linkNameBuffer, kLinkNamePrefix, number, &linkName);
    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &deviceName, deviceType, 0,
                            FALSE, &fdo);
    if (NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) return status;

  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(fdo);
    return status;
  }

  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
  RtlZeroMemory(extension, sizeof(DEVICE_EXTENSION));
  extension->LowerDevice = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
  if (extension->LowerDevice == nullptr) {
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  extension->Self = fdo;
  extension->Pdo = PhysicalDeviceObject;
  extension->DeviceNumber = number;
  extension->CurrentPowerState = PowerDeviceD0;

  ReadSurpriseRemovalOK(extension);
  if (extension->FilterMode != 0) {
    extension->UrbTarget = PhysicalDeviceObject;
    fdo->Flags |= extension->LowerDevice->Flags & kFilterModeFlagMask;
  } else {
    extension->UrbTarget = extension->LowerDevice;
    fdo->Flags |= kFunctionModeFlags;
  }

  // The interface table is all zero from the clearing above.
  InitTableLock(extension);
  InitIoCount(extension);
  InitRequestsInFlight(extension);
  fdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  DbgPrint("zorvo: device %lu added (%s mode)\n", static_cast<unsigned long>(number),
           extension->FilterMode != 0 ? "filter" : "function");
  return status;
}

}  // extern "C"
