// What tests and the bus see of our kernel layer beyond the platform's routines: loading a
// driver, the Plug and Play manager's device creation, the bus thread, the Verifier and
// the namespace. Everything here runs in one process; ResetKernel ends a test's world.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/testbed/kernel/nt_kernel.h"

namespace zk {

// Names in the object namespace, as UTF-16 text.
std::u16string Wide(const char* text);
std::string Narrow(const std::u16string& text);

// ---- Verifier ----
// Every violation prints "verifier: <what>" on stderr, then goes to the handler (the test
// runner's fails the running test; a test that provokes one on purpose puts its own).
using ViolationHandler = std::function<void(const std::string& what)>;
ViolationHandler SetViolationHandler(ViolationHandler handler);
void Violation(const std::string& what);

// The Windows version the kernel says it is (RtlGetVersion): 10.0 unless a test sets
// another until the next reset. Pool types follow it: on 6.2 and later a request for
// executable non-paged pool is a finding (memory integrity refuses such a driver), before
// it a request for NonPagedPoolNx is (that system has no such type: BAD_POOL_CALLER).
void SetSystemVersion(ULONG major, ULONG minor);
// The non-paged pool type the system's own components ask for on the version set.
POOL_TYPE SystemNonPagedPool();

// ---- Drivers and the Plug and Play manager ----
typedef NTSTATUS NTAPI DriverInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Creates the driver object and calls its entry; null when the entry fails.
PDRIVER_OBJECT LoadDriver(DriverInitialize* entry, const char* name);

struct RegistryValue {
  ULONG type = REG_DWORD;
  std::vector<uint8_t> data;
  static RegistryValue Dword(uint32_t value);
  static RegistryValue Text(const char* text);  // REG_SZ, terminated
  static RegistryValue Binary(std::vector<uint8_t> bytes);
};

// How the bus presents one device.
struct PdoConfig {
  // Hardware IDs, in order; they become one multi-string.
  std::vector<std::string> hardwareIds;
  // When set, IoGetDeviceProperty fails with it.
  std::optional<NTSTATUS> propertyFailure;
  // The device's hardware key; when false, IoOpenDeviceRegistryKey fails.
  bool hasDeviceKey = true;
  std::map<std::string, RegistryValue> deviceKey;
  DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
  ULONG flags = DO_POWER_PAGABLE;
  // The PDO refuses to have anything attached (a device going away as AddDevice runs).
  bool refuseAttach = false;
  // Capabilities the bus reports (IRP_MN_QUERY_CAPABILITIES): the device state for each
  // system state, SurpriseRemovalOK, and the query's status.
  DEVICE_POWER_STATE deviceStates[PowerSystemMaximum] = {
      PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3, PowerDeviceD3,
      PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
  bool surpriseRemovalOK = false;
  NTSTATUS capabilitiesStatus = STATUS_SUCCESS;
  // How the bus answers a start, and every power IRP (a device that fails to power up,
  // or a bus that cannot start it).
  // Plug and Play and power IRPs are answered pending, later, from the bus thread (as a
  // bus driver may), instead of at once.
  bool answersLater = false;
  NTSTATUS startStatus = STATUS_SUCCESS;
  NTSTATUS powerStatus = STATUS_SUCCESS;
  // How the bus answers device set-power IRPs alone (a device that does not wake).
  NTSTATUS devicePowerStatus = STATUS_SUCCESS;
  // Answers IRPs that reach the PDO; without one they are completed as a bus driver
  // completes what it does not handle (Plug and Play and power keep their status, the
  // rest get STATUS_NOT_SUPPORTED).
  std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)> dispatch;
};

// A PDO on the bus, named "\Device\USBPDO-N", not yet given to any driver.
PDEVICE_OBJECT CreatePdo(const PdoConfig& config);
// The Plug and Play manager's AddDevice call, with the Verifier's look at the new devices.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);

// Completes an IRP at the PDO as the bus does for requests it does not handle.
NTSTATUS CompleteAtBus(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Answers a Plug and Play or power IRP at the PDO as a bus driver does: the requests of a
// device's life succeed, capabilities come from the PDO's configuration, the rest keep
// their status.
NTSTATUS AnswerAtBus(PDEVICE_OBJECT pdo, PIRP irp);

// ---- The Plug and Play manager's device life (each IRP goes to the top of the PDO's stack,
// at PASSIVE_LEVEL, and is waited for) ----
// Start, then the capabilities query, in the order the platform sends them. A start that
// fails is followed by a removal of the stack above the PDO (the PDO stays).
NTSTATUS StartDevice(PDEVICE_OBJECT pdo);
// Query-stop, then stop.
NTSTATUS StopDevice(PDEVICE_OBJECT pdo);
// An orderly removal: query-remove, then remove. Refused with STATUS_ACCESS_DENIED and no
// IRP sent while a handle to the stack is open, as the platform's manager refuses it.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);
// The device is gone: surprise removal now, the removal once the last handle to its stack
// closes (at once when none is open). The PDO is deleted after the removal.
void SurpriseRemoveDevice(PDEVICE_OBJECT pdo);
// One Plug and Play IRP; `capabilities` for IRP_MN_QUERY_CAPABILITIES.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
// Handles opened and closed on the stack of a PDO (the I/O manager tells the kernel).
void NoteHandleOpened(PDEVICE_OBJECT pdo);
void NoteHandleClosed(PDEVICE_OBJECT pdo);
// Removals that were waiting for handles and have been done.
size_t CompletedRemovals();

// ---- The power manager ----
// Power IRPs go through PoCallDriver, which hands a device at most one system and one
// device set- or query-power IRP at a time: the next waits until the driver holding the
// current one calls PoStartNextPowerIrp. A device object without DO_POWER_PAGABLE gets
// them at DISPATCH_LEVEL.
// A system power transition: a system set-power IRP to every started stack, then the wait
// for the device power requests that drivers make in answer.
NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
// What drivers told and asked the power manager, in order.
struct PowerEvent {
  // kSystemIrpDone: a system set-power IRP of SetSystemPower finished (device: the PDO).
  enum Kind {
    kSetPowerState,
    kStartNextPowerIrp,
    kRequest,
    kRequestSent,
    kRequestDone,
    kSystemIrpDone
  } kind;
  PDEVICE_OBJECT device = nullptr;
  POWER_STATE_TYPE type = DevicePowerState;
  ULONG state = 0;
};
std::vector<PowerEvent> PowerLog();
// How PoRequestPowerIrp treats the next requests, as the platform may: sent later from the
// power manager's thread (the default), refused (no IRP, no callback), or sent and finished
// on the requester's thread before PoRequestPowerIrp returns, its callback included.
enum class PowerRequests { kLater, kRefused, kAtOnce };
void SetPowerRequests(PowerRequests how);
// What drivers printed with DbgPrint, in order (the latest lines; older ones are dropped).
std::vector<std::string> DebugLines();
void ClearDebugLines();
void ClearPowerLog();
// Runs work on the power manager's thread (PASSIVE_LEVEL); waits until it has run all.
void RunOnPowerThread(std::function<void()> work);
void DrainPowerRequests();

// ---- Namespace ----
// The device object of that name, or null; "\DosDevices\..." names are followed.
PDEVICE_OBJECT FindDevice(const std::u16string& name);
bool LinkExists(const std::u16string& name);
std::u16string LinkTarget(const std::u16string& name);
// Device objects currently created by a driver.
std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT driver);
// Replaces how a PDO answers IRPs, while the PDO exists (false once it was deleted).
bool SetPdoDispatch(PDEVICE_OBJECT pdo, std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> dispatch);
// The stack the device lies in: the device attached to it from below, or null.
PDEVICE_OBJECT AttachedBelow(PDEVICE_OBJECT device);

// ---- IRQL and the bus thread ----
// Runs `work` on the bus thread at DISPATCH_LEVEL, as a lower driver's completion runs;
// returns at once.
void RunOnBusThread(std::function<void()> work);
// Waits until the bus thread has run everything posted so far.
void DrainBusThread();
// A system worker thread at PASSIVE_LEVEL: where the I/O manager sends what it defers, such
// as the close of a file object whose last request finished after its handle was closed.
void RunOnSystemWorker(std::function<void()> work);
void DrainSystemWorker();
// Work items a driver allocated and has not freed.
int WorkItemsOutstanding();

// ---- Threads ----
// A suspension of a thread (SuspendThread from user mode) is a normal kernel APC: the
// thread stops at its next wait at PASSIVE_LEVEL outside a critical region, or at once
// inside one it is in, and stays stopped until ResumeThread. The id is std::thread's.
void SuspendThread(std::thread::id thread);
void ResumeThread(std::thread::id thread);
// How deep the calling thread is in critical and guarded regions (APCs disabled), as the
// I/O manager checks it when a dispatch routine returns to user mode.
int ApcDisableDepth();
// Whether that thread is stopped in its suspension now.
bool ThreadStopped(std::thread::id thread);
// The object that thread is now blocked on in KeWaitForSingleObject, or null.
const void* ThreadWaitsOn(std::thread::id thread);

// ---- Interleavings ----
// Forced orders of two threads' steps, where a race would otherwise be left to chance.
// The call-driver hook runs in IofCallDriver (and PoCallDriver) on the caller's thread, before
// the IRP reaches
// `device`: a test may hold a request there, between the caller's look-up and the send,
// while it drives another thread. The cancel hook runs in IoCancelIrp once the IRP's Cancel
// flag is set and before its cancel routine is taken: the completion may come meanwhile.
// Null removes a hook; ResetKernel removes both.
using CallDriverHook = std::function<void(PDEVICE_OBJECT device, PIRP irp)>;
void SetCallDriverHook(CallDriverHook hook);
using CancelHook = std::function<void(PIRP irp)>;
void SetCancelHook(CancelHook hook);

// ---- Time ----
// Sees the relative time (100 ns units, negative) of every timed wait on an event that is
// not yet signalled; when it returns true, the wait times out at once instead of sleeping.
// Lets a test check a driver's time-outs without spending them.
using TimedWaitObserver = std::function<bool(LONGLONG relative)>;
void SetTimedWaitObserver(TimedWaitObserver observer);

// ---- Pool ----
// Bytes and blocks outstanding under a tag.
size_t PoolBlocks(ULONG tag);
// Whether `p` lies in a block of paged pool: memory a lower driver may not touch at
// DISPATCH_LEVEL, where it completes requests.
bool InPagedPool(const void* p);
// The size of the pool block that starts at `p`; 0 when none does.
size_t PoolBlockBytes(const void* p);
// The next n allocations (of any tag) fail.
void FailNextAllocations(int n);
// The next n allocations come filled with `value` instead of the pattern: a test puts a
// value of its choosing where a driver would read bytes that never arrived.
void FillNextAllocationsWith(uint8_t value, int n);
// The tag whose blocks must all be gone when the driver's last device object is deleted.
void SetDriverPoolTag(ULONG tag);
// Fills memory the way fresh pool and system buffers come: never zero and never the same
// bytes twice in a row, so that a read of what nobody wrote shows as a wrong value rather
// than a harmless constant.
void FillWithPattern(void* memory, size_t bytes);
// A system buffer as the I/O manager allocates it: `bytes` for the driver (filled with the
// pattern), then guard bytes that FreeSystemBuffer checks, as special pool finds a write
// past the end of a block when it is freed.
uint8_t* NewSystemBuffer(size_t bytes);
// `what` names the buffer in the finding.
void FreeSystemBuffer(uint8_t* buffer, size_t bytes, const char* what = "a system buffer");

// ---- MDLs ----
// The bytes drivers have mapped with MmGetSystemAddressForMdlSafe (to touch data themselves).
uint64_t MdlBytesMappedByDrivers();
// The data an MDL describes, as a bus's DMA sees it: not counted as a driver's mapping.
void* MdlData(PMDL mdl);

// IRPs allocated and not yet freed (at the end of a program: IRPs never completed).
size_t OutstandingIrps();
// What a clean kernel has none of at the end of a test, each in a line: IRPs never
// finished or freed, and every pool block still allocated, whatever its tag (a driver
// owns what it asked a library to allocate for it, too).
std::vector<std::string> EndOfTestFindings();

// Frees every object, IRP and block, and forgets drivers, names and registry values.
void ResetKernel();

}  // namespace zk
