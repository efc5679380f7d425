// Plug and Play and power: every such IRP goes down the stack; the driver adds the Started
// gate, the wait for outstanding I/O before removal, its names' deletion, SurpriseRemovalOK
// in function mode, the system-to-device power map, the power manager's notifications, and
// one device power request after each system power change, with the system power IRP held
// until the device power IRP is done.
#include "driver/zorvo/zorvo.h"

namespace {

void SetSurpriseRemovalOk(PDEVICE_CAPABILITIES capabilities, ULONG value) {
  capabilities->SurpriseRemovalOK = value != 0 ? 1 : 0;
}

void DeleteLink(PDEVICE_EXTENSION extension) {
  WCHAR name[ZORVO_NAME_CHARS];
  RtlZeroMemory(name, sizeof name);
  _snwprintf(name, ZORVO_NAME_CHARS - 1, L"%s%04d", L"\\DosDevices\\zorvo-",
             static_cast<int>(extension->DeviceNumber));
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, name);
  IoDeleteSymbolicLink(&link);
}

}  // namespace

extern "C" {

NTSTATUS NTAPI StartComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(Context);
  if ((extension->LowerDevice->Characteristics & FILE_REMOVABLE_MEDIA) != 0)
    extension->Self->Characteristics |= FILE_REMOVABLE_MEDIA;
  // Only a start the drivers below carried out opens the device to callers; a failed one is
  // followed by the removal.
  if (NT_SUCCESS(Irp->IoStatus.Status)) extension->Started = 1;
  DbgPrint("zorvo: device %lu started (status 0x%08lx)\n",
           static_cast<unsigned long>(extension->DeviceNumber),
           static_cast<unsigned long>(Irp->IoStatus.Status));
  IoRelease(extension);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI UsageNotificationComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(Context);
  if ((extension->LowerDevice->Flags & DO_POWER_PAGABLE) == 0)
    extension->Self->Flags &= ~static_cast<ULONG>(DO_POWER_PAGABLE);
  IoRelease(extension);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI CapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(Context);
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (extension->FilterMode == 0)
      SetSurpriseRemovalOk(capabilities, extension->SurpriseRemovalValue);
    for (int s = PowerSystemUnspecified; s <= PowerSystemShutdown; ++s)
      extension->DeviceStateMap[s] = capabilities->DeviceState[s];
  }
  IoRelease(extension);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_EXTENSION Extension, PIRP Irp) {
  if (!NT_SUCCESS(IoAcquire(Extension))) return CompleteIrp(Irp, STATUS_DELETE_PENDING, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      POWER_STATE state;
      state.DeviceState = Extension->CurrentPowerState;
      PoSetPowerState(Extension->Self, DevicePowerState, state);
      return PassIrpDown(Extension, Irp, StartComplete, Extension);
    }
    case IRP_MN_REMOVE_DEVICE: {
      DbgPrint("zorvo: device %lu removed\n", static_cast<unsigned long>(Extension->DeviceNumber));
      Extension->Started = 0;
      // Every counted request, transfers in flight included, ends before the device goes.
      IoReleaseAndWait(Extension);
      const NTSTATUS status = PassIrpDown(Extension, Irp, nullptr, nullptr);
      DeleteLink(Extension);
      IoDetachDevice(Extension->LowerDevice);
      IoDeleteDevice(Extension->Self);
      return status;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
      DbgPrint("zorvo: device %lu %s\n", static_cast<unsigned long>(Extension->DeviceNumber),
               stack->MinorFunction == IRP_MN_STOP_DEVICE ? "stopped" : "surprise-removed");
      Extension->Started = 0;
      // The count is held until the IRP is with the driver below: a removal waits for it,
      // so the device below is still attached when the IRP reaches it.
      const NTSTATUS status = PassIrpDown(Extension, Irp, nullptr, nullptr);
      IoRelease(Extension);
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES:
      if (Extension->FilterMode == 0) {
        SetSurpriseRemovalOk(stack->Parameters.DeviceCapabilities.Capabilities,
                             Extension->SurpriseRemovalValue);
      }
      return PassIrpDown(Extension, Irp, CapabilitiesComplete, Extension);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: {
      PDEVICE_OBJECT above = Extension->Self->AttachedDevice;
      if (above == nullptr || (above->Flags & DO_POWER_PAGABLE) != 0)
        Extension->Self->Flags |= DO_POWER_PAGABLE;
      return PassIrpDown(Extension, Irp, UsageNotificationComplete, Extension);
    }
    default: {
      // Queries of stop and removal included: nothing is refused or held back.
      const NTSTATUS status = PassIrpDown(Extension, Irp, nullptr, nullptr);
      IoRelease(Extension);
      return status;
    }
  }
}

NTSTATUS NTAPI SetPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) IoMarkIrpPending(Irp);
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(Context);
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    // Coming back to as much power or more: announced once the stack has powered up.
    if (state <= extension->CurrentPowerState)
      PoSetPowerState(extension->Self, DevicePowerState, stack->Parameters.Power.State);
    extension->CurrentPowerState = state;
  }
  IoRelease(extension);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI SystemPowerComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(Context);
  const SYSTEM_POWER_STATE system =
      IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
  const DEVICE_POWER_STATE mapped = system >= PowerSystemUnspecified && system < PowerSystemMaximum
                                        ? extension->DeviceStateMap[system]
                                        : PowerDeviceUnspecified;
  // No capabilities yet, no map: a request for "state 0" would mean nothing to the stack.
  if (NT_SUCCESS(Irp->IoStatus.Status) && mapped != PowerDeviceUnspecified) {
    POWER_STATE state;
    state.DeviceState = mapped;
    // The system IRP stays ours until the device IRP it asked for is done: the power
    // manager must not move the system on before the device got there. (The callback may
    // have run already, inside this call: it then finished the system IRP itself.)
    if (PoRequestPowerIrp(extension->Pdo, IRP_MN_SET_POWER, state, SystemPowerDeviceIrpDone, Irp,
                          nullptr) == STATUS_PENDING)
      return STATUS_MORE_PROCESSING_REQUIRED;
    // A driver never fails a system set-power IRP: the refused device request is dropped,
    // and the system goes on with the device where it is.
    DbgPrint("zorvo: device %lu: no device power request for D%d\n",
             static_cast<unsigned long>(extension->DeviceNumber), static_cast<int>(mapped) - 1);
  }
  PoStartNextPowerIrp(Irp);
  IoRelease(extension);
  return STATUS_SUCCESS;
}

VOID NTAPI SystemPowerDeviceIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus) {
  UNREFERENCED_PARAMETER(DeviceObject);  // the PDO the request went to
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  PIRP systemIrp = static_cast<PIRP>(Context);
  // Taken back at our own stack location, which names our device object.
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(
      IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject->DeviceExtension);
  // The system IRP keeps its own success whatever became of the device IRP (a device that
  // did not get there, the removal's STATUS_DELETE_PENDING): a set-power IRP is never failed.
  if (!NT_SUCCESS(IoStatus->Status)) {
    DbgPrint("zorvo: device %lu: device power IRP failed (0x%08lx)\n",
             static_cast<unsigned long>(extension->DeviceNumber),
             static_cast<unsigned long>(IoStatus->Status));
  }
  PoStartNextPowerIrp(systemIrp);
  IofCompleteRequest(systemIrp, IO_NO_INCREMENT);
  IoRelease(extension);
}

NTSTATUS DispatchPower(PDEVICE_EXTENSION Extension, PIRP Irp) {
  if (!NT_SUCCESS(IoAcquire(Extension))) {
    Irp->IoStatus.Status = STATUS_DELETE_PENDING;
    PoStartNextPowerIrp(Irp);
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_DELETE_PENDING;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == SystemPowerState) {
    // Finished in SystemPowerComplete or after the device IRP it requests: pending until then.
    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SystemPowerComplete, Extension, TRUE, TRUE, TRUE);
    PoCallDriver(Extension->LowerDevice, Irp);
    return STATUS_PENDING;
  }
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (stack->Parameters.Power.State.DeviceState > Extension->CurrentPowerState) {
      // Going to less power: announced before the drivers below act.
      PoSetPowerState(Extension->Self, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SetPowerComplete, Extension, TRUE, TRUE, TRUE);
    return PoCallDriver(Extension->LowerDevice, Irp);
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  const NTSTATUS status = PoCallDriver(Extension->LowerDevice, Irp);
  IoRelease(Extension);
  return status;
}

VOID NTAPI DevicePowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                      POWER_STATE PowerState, PVOID Context,
                                      PIO_STATUS_BLOCK IoStatus) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  UNREFERENCED_PARAMETER(IoStatus);
  KeSetEvent(static_cast<PKEVENT>(Context), 1, FALSE);
}

VOID RequestDevicePower(PDEVICE_EXTENSION Extension, DEVICE_POWER_STATE State) {
  POWER_STATE state;
  state.DeviceState = State;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  if (PoRequestPowerIrp(Extension->Pdo, IRP_MN_SET_POWER, state, DevicePowerRequestComplete, &done,
                        nullptr) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // extern "C"
