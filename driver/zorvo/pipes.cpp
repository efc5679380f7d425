// The interface and pipe table through which callers name endpoints by their addresses,
// and the advisory interface claims callers agree among themselves with.
#include "driver/zorvo/zorvo.h"

extern "C" {

VOID InitTableLock(PDEVICE_EXTENSION Extension) {
  KeInitializeEvent(&Extension->TableLock, SynchronizationEvent, TRUE);
}

VOID LockTable(PDEVICE_EXTENSION Extension) {
  // Callers are at PASSIVE_LEVEL: user-mode requests and their own handle's close. The
  // holder waits on the device for up to seconds at a time; a suspension of its thread
  // meanwhile (a normal kernel APC) would stall every other caller behind the lock, so
  // those stay off it while it holds the lock. Special kernel APCs still reach it: the
  // completion of its own synchronous requests needs one (no raise to APC_LEVEL here).
  KeEnterCriticalRegion();
  KeWaitForSingleObject(&Extension->TableLock, Executive, KernelMode, FALSE, nullptr);
}

VOID UnlockTable(PDEVICE_EXTENSION Extension) {
  KeSetEvent(&Extension->TableLock, IO_NO_INCREMENT, FALSE);
  KeLeaveCriticalRegion();
}

VOID ClearInterfaceTable(PDEVICE_EXTENSION Extension) {
  RtlZeroMemory(Extension->Interfaces, sizeof Extension->Interfaces);
}

BOOLEAN RecordInterface(PDEVICE_EXTENSION Extension, PUSBD_INTERFACE_INFORMATION Information,
                        ULONG Room) {
  const ULONG number = Information->InterfaceNumber;
  if (number >= ZORVO_MAX_INTERFACES) return FALSE;
  INTERFACE_ENTRY& row = Extension->Interfaces[number];
  row.Valid = 1;
  RtlZeroMemory(row.Pipes, sizeof row.Pipes);
  // The count is the stack's word; the URB holds only the pipes it was built with room for.
  ULONG pipes = Information->NumberOfPipes;
  if (pipes > Room) pipes = Room;
  for (ULONG i = 0; i < pipes && i < ZORVO_MAX_PIPES; ++i) {
    row.Pipes[i].EndpointAddress = Information->Pipes[i].EndpointAddress;
    row.Pipes[i].PipeHandle = Information->Pipes[i].PipeHandle;
    row.Pipes[i].PipeType = static_cast<ULONG>(Information->Pipes[i].PipeType);
    row.Pipes[i].MaximumPacketSize = Information->Pipes[i].MaximumPacketSize;
  }
  return TRUE;
}

const PIPE_ENTRY* FindPipeEntry(PDEVICE_EXTENSION Extension, ULONG EndpointAddress) {
  for (ULONG n = 0; n < ZORVO_MAX_INTERFACES; ++n) {
    const INTERFACE_ENTRY& row = Extension->Interfaces[n];
    if (row.Valid == 0) continue;
    for (ULONG i = 0; i < ZORVO_MAX_PIPES; ++i) {
      if (row.Pipes[i].EndpointAddress != EndpointAddress) continue;
      return row.Pipes[i].PipeHandle != nullptr ? &row.Pipes[i] : nullptr;
    }
  }
  return nullptr;
}

BOOLEAN FindPipe(PDEVICE_EXTENSION Extension, ULONG EndpointAddress, USBD_PIPE_HANDLE* Handle) {
  const PIPE_ENTRY* entry = FindPipeEntry(Extension, EndpointAddress);
  *Handle = entry != nullptr ? entry->PipeHandle : nullptr;
  return entry != nullptr ? TRUE : FALSE;
}

namespace {

NTSTATUS CheckClaimable(PDEVICE_EXTENSION extension, ULONG number) {
  if (extension->ConfigurationValue == 0) return STATUS_INVALID_DEVICE_STATE;
  if (number >= ZORVO_MAX_INTERFACES || extension->Interfaces[number].Valid == 0)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ClaimInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber) {
  const NTSTATUS status = CheckClaimable(Extension, InterfaceNumber);
  if (!NT_SUCCESS(status)) return status;
  // Two callers claiming at once: exactly one of them gets it.
  volatile LONG* claimed =
      reinterpret_cast<volatile LONG*>(&Extension->Interfaces[InterfaceNumber].Claimed);
  if (InterlockedCompareExchange(claimed, 1, 0) != 0) return STATUS_DEVICE_BUSY;
  return STATUS_SUCCESS;
}

NTSTATUS ReleaseInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber) {
  const NTSTATUS status = CheckClaimable(Extension, InterfaceNumber);
  if (!NT_SUCCESS(status)) return status;
  volatile LONG* claimed =
      reinterpret_cast<volatile LONG*>(&Extension->Interfaces[InterfaceNumber].Claimed);
  if (InterlockedCompareExchange(claimed, 0, 1) != 1) return STATUS_INVALID_DEVICE_STATE;
  return STATUS_SUCCESS;
}

VOID ReleaseAllInterfaces(PDEVICE_EXTENSION Extension) {
  for (ULONG n = 0; n < ZORVO_MAX_INTERFACES; ++n) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&Extension->Interfaces[n].Claimed), 0);
  }
}

}  // extern "C"
