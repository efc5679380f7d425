// A driver of the tests' own, for probing the kernel layer under it: create, cleanup and
// close succeed at once, and every other request goes to the test's gBehaviour.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "driver_fixture.h"

namespace zorvo_test {

inline std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> gBehaviour;
// The thread the last IRP_MJ_CLOSE came on, and how many came.
inline std::atomic<std::thread::id> gCloseThread;
inline std::atomic<int> gCloses{0};

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS NTAPI StubDispatch(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CLOSE) {
    gCloseThread = std::this_thread::get_id();
    ++gCloses;
  }
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)
    return Complete(irp, STATUS_SUCCESS);
  return gBehaviour(device, irp);
}

inline NTSTATUS NTAPI StubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = StubDispatch;
  return STATUS_SUCCESS;
}

}  // namespace zorvo_test
