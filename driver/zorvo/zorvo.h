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

typedef struct _PIPE_ENTRY {
  ULONG EndpointAddress;        // direction bit included: 0x82 is endpoint 2 IN
  USBD_PIPE_HANDLE PipeHandle;  // NULL: an empty slot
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
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  ULONG ConfigurationValue;
  INTERFACE_ENTRY Interfaces[ZORVO_MAX_INTERFACES];
  DEVICE_POWER_STATE CurrentPowerState;
  DEVICE_POWER_STATE DeviceStateMap[PowerSystemMaximum];
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

extern "C" {
// Entry, devices and naming.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);
BOOLEAN QueryHardwareId(PDEVICE_OBJECT Pdo, PCHAR Buffer, ULONG Length);
VOID ReadSurpriseRemovalOK(PDEVICE_EXTENSION Extension);

// The outstanding-I/O count that guards removal.
VOID InitIoCount(PDEVICE_EXTENSION Extension);
NTSTATUS IoAcquire(PDEVICE_EXTENSION Extension);
VOID IoRelease(PDEVICE_EXTENSION Extension);
VOID IoReleaseAndWait(PDEVICE_EXTENSION Extension);

// IRP helpers shared by all dispatch code.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
NTSTATUS PassIrpDown(PDEVICE_EXTENSION Extension, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                     PVOID Context);

// Dispatch.
NTSTATUS NTAPI DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN IsOwnFileObject(PDEVICE_EXTENSION Extension, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_EXTENSION Extension, PIRP Irp);
}
