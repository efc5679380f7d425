// The kernel layer's own bookkeeping behind the platform structures.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/testbed/kernel/kernel.h"

namespace zk {

struct DeviceKernelPart {
  std::u16string name;                  // empty for an unnamed device
  PDEVICE_OBJECT attachedTo = nullptr;  // the device this one was attached on top of
  bool deleted = false;
  bool isPdo = false;
  PdoConfig pdo;                                 // for PDOs: how the bus presents the device
  DEVICE_POWER_STATE announced = PowerDeviceD0;  // the last PoSetPowerState
  std::vector<uint8_t> extension;
};

struct IrpKernelPart {
  std::vector<IO_STACK_LOCATION> stack;  // StackCount locations
  std::atomic<int> references{1};        // the creator's, and one per IofCallDriver in progress
  // Completed, and not taken back by STATUS_MORE_PROCESSING_REQUIRED.
  std::atomic<bool> completing{false};
  std::atomic<uint64_t> completions{0};  // IofCompleteRequest calls
  std::vector<bool> forwardedBy;         // per location: the driver at it called IofCallDriver
  std::atomic<bool> freed{false};
  // Built by IoBuildDeviceIoControlRequest: the I/O manager's to free, never the driver's.
  bool threaded = false;
  // A dispatch may return after its IRP finished on another thread, or before: whichever
  // comes second checks that a STATUS_PENDING return went with IoMarkIrpPending.
  std::mutex pendingLock;
  bool finished = false;                // every completion routine has run
  std::vector<bool> returnedPendingBy;  // per location: its dispatch returned STATUS_PENDING
  std::vector<bool> returnedOtherBy;    // per location: its dispatch returned another status
  std::vector<bool> heldBy;             // per location: the power manager held the IRP back there
  bool power = false;                   // a power IRP, serialised by the power manager
  bool answeringLater = false;          // a bus answering it later has taken it
  // What the creator does when the IRP is finished (the I/O manager's last steps).
  std::function<void(PIRP)> onFinished;
};

// The Verifier's IRQL rule: `routine` may be called at `highest` or below.
void RequireIrql(const char* routine, KIRQL highest);
// Runs the test's call-driver hook, if any (IofCallDriver and PoCallDriver).
void RunCallDriverHook(PDEVICE_OBJECT device, PIRP irp);
// Whether the kernel's own allocation now fails as FailNextAllocations asked (and counts it).
bool TakeAllocationFailure();
void CountWorkItem(int change);
// Sets the calling thread's IRQL; returns the one it had.
KIRQL RaiseIrqlTo(KIRQL level);

// The one lock of the object namespace, devices and registry.
std::mutex& ObjectLock();

// IofCallDriver in two steps: the IRP moves to the next lower location, for `device`
// (false: none left); then `device`'s dispatch routine runs there, with the Verifier's
// look at its answer (`answerChecked` false: the kernel itself already answered
// STATUS_PENDING for the location, for an IRP it held back).
bool EnterLocation(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS Deliver(PDEVICE_OBJECT device, PIRP irp, bool answerChecked);
// The power manager's bookkeeping when a power IRP is finished.
void PowerIrpFinished(PIRP irp);

// The I/O manager's last step of a request (the caller's status block and event, the
// IRP's release) as the special kernel APC it is on the platform, to the thread that
// issued the request.
void QueueCompletionApc(std::thread::id issuer, std::function<void()> apc);

// Frees an IRP's memory once nothing refers to it.
void ReleaseIrp(PIRP irp);

// The topmost device of the stack `device` is in.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

// Drops everything of the I/O side (IRPs) and the pool, for ResetKernel.
void ResetIo();
// Forgets what the threads of the test had pending (APCs, suspensions): their ids may be
// taken by new threads.
void ResetThreads();
void ResetPool();
// Whether the version the kernel says it is has NonPagedPoolNx (6.2 and later).
bool HasNonExecutablePool();
void ResetObjects();
void ResetPnp();
// The PDO at the bottom of the stack `device` is in.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

}  // namespace zk
