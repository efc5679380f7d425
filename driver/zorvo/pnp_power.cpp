// Plug and Play and power: every such IRP goes down the stack; the driver adds the Started
// gate, the wait for outstanding I/O before removal, its names' deletion, SurpriseRemovalOK
// in function mode, the system-to-device power map, the power manager's notifications, and
// one device power request after each system power change, with the system power IRP held
// until the device power IRP is done.
#include "driver/zorvo/zorvo.h"

namespace {

NTSTATUS PassDownAndRelease(PDEVICE_EXTENSION extension, PIRP irp) {
  const NTSTATUS status = PassIrpDown(extension, irp, nullptr, nullptr);
  IoRelease(extension);
  return status;
}

// A device set-power IRP to less power goes down once the driver's own requests are off
// the device; SetPowerComplete takes it back.
NTSTATUS PassDevicePowerDown(PDEVICE_EXTENSION extension, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Power.State.DeviceState > extension->CurrentPowerState) {
    // Going to less power: announced before the drivers below act.
    PoSetPowerState(extension->Self, DevicePowerState, stack->Parameters.Power.State);
  }
  PoStartNextPowerIrp(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SetPowerComplete, extension, TRUE, TRUE, TRUE);
  return PoCallDriver(extension->LowerDevice, irp);
}

// What a power-down IRP that came at DISPATCH_LEVEL waits for on a system worker thread.
struct PowerDownWork {
  PIO_WORKITEM item;
  PIRP irp;
};

VOID NTAPI DrainThenPowerDown(PDEVICE_OBJECT DeviceObject, PVOID Context) {
  PDEVICE_EXTENSION extension = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
  PowerDownWork* work = static_cast<PowerDownWork*>(Context);
  PIRP irp = work->irp;
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  HoldAndDrain(extension, &extension->PowerHeld);
  (void)PassDevicePowerDown(extension, irp);
}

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
  // followed by the removal. A start after a stop lets requests through again.
  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    extension->Started = 1;
    InterlockedExchange(&extension->StopHeld, 0);
  }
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
    case IRP_MN_QUERY_STOP_DEVICE:
      // From here on new requests are refused; those under way go on until the stop itself.
      InterlockedExchange(&Extension->StopHeld, 1);
      return PassDownAndRelease(Extension, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      InterlockedExchange(&Extension->StopHeld, 0);
      return PassDownAndRelease(Extension, Irp);
    case IRP_MN_STOP_DEVICE:
      // Nothing of the driver's own may stay at the device once the drivers below stop it
      // (its resources may be taken away): the transfers are ended, the rest waited for.
      HoldAndDrain(Extension, &Extension->StopHeld);
      [[fallthrough]];  // then passed down as a surprise removal is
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
    default:
      // Queries of removal included: nothing is refused.
      return PassDownAndRelease(Extension, Irp);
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
  // Back in D0, or a power-down the stack refused: requests go through again.
  if (extension->CurrentPowerState == PowerDeviceD0) InterlockedExchange(&extension->PowerHeld, 0);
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
    // Below D0 the device takes no request: the driver's own are ended first, not left to
    // the drivers below to cancel, and new ones are refused until it is back.
    if (stack->Parameters.Power.State.DeviceState > PowerDeviceD0) {
      if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        HoldAndDrain(Extension, &Extension->PowerHeld);
      } else {
        // A device that is not power-pageable gets its power IRPs at DISPATCH_LEVEL, where
        // nothing may wait: the drain goes to a system worker thread, with the IRP.
        PowerDownWork* work = static_cast<PowerDownWork*>(AllocateNonPaged(sizeof(PowerDownWork)));
        PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(Extension->Self) : nullptr;
        if (item != nullptr) {
          work->item = item;
          work->irp = Irp;
          IoMarkIrpPending(Irp);
          IoQueueWorkItem(item, DrainThenPowerDown, DelayedWorkQueue, work);
          return STATUS_PENDING;
        }
        if (work != nullptr) ExFreePool(work);
        InterlockedExchange(&Extension->PowerHeld, 1);
        DbgPrint("zorvo: device %lu: powered down without ending its transfers first\n",
                 static_cast<unsigned long>(Extension->DeviceNumber));
      }
    }
    return PassDevicePowerDown(Extension, Irp);
  }
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  const NTSTATUS status = PoCallDriver(Extension->LowerDevice, Irp);
  IoRelease(Extension);
  return status;
}

// The waiter's side of a device power request: the request's result, once it is done.
struct DevicePowerWait {
  KEVENT done;
  NTSTATUS status;
};

VOID NTAPI DevicePowerRequestComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                      POWER_STATE PowerState, PVOID Context,
                                      PIO_STATUS_BLOCK IoStatus) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(MinorFunction);
  UNREFERENCED_PARAMETER(PowerState);
  DevicePowerWait* wait = static_cast<DevicePowerWait*>(Context);
  wait->status = IoStatus->Status;
  KeSetEvent(&wait->done, 1, FALSE);
}

NTSTATUS RequestDevicePower(PDEVICE_EXTENSION Extension, DEVICE_POWER_STATE State) {
  POWER_STATE state;
  state.DeviceState = State;
  DevicePowerWait wait;
  KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
  wait.status = STATUS_SUCCESS;
  const NTSTATUS requested = PoRequestPowerIrp(Extension->Pdo, IRP_MN_SET_POWER, state,
                                               DevicePowerRequestComplete, &wait, nullptr);
  if (requested != STATUS_PENDING) return NT_SUCCESS(requested) ? STATUS_UNSUCCESSFUL : requested;
  KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
  return wait.status;
}

}  // extern "C"
