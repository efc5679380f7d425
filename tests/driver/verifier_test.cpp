// Each Verifier check of the kernel layer fires on a driver routine broken on purpose, and
// stays quiet for the correct pattern next to it.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "driver/testbed/user/win32_file.h"
#include "driver_fixture.h"
#include "stub_driver.h"

namespace zorvo_test {
namespace {

// Fixture for the whole suite: a named device attached above a PDO. A test sets the upper driver's
// routine in gBehaviour and, where it matters, the bottom one in busBehaviour. It then sends a
// request from user mode or asks for a power IRP, and reads from an ExpectedViolations object what
// was reported while that object was in scope.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::ResetKernel();
    test = zk::LoadDriver(StubEntry, "broken");
    zk::PdoConfig config;
    config.hardwareIds = {"USB\\VID_0001&PID_0001"};
    // The lambda reads busBehaviour through `this` on each IRP, so a test can replace the member
    // after SetUp and the PDO follows.
    config.dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return busBehaviour(irp); };
    pdo = zk::CreatePdo(config);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\broken");
    ASSERT_EQ(IoCreateDevice(test, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    // The attach call returns the device that was on top of the stack before, here the PDO.
    // Requests are passed on to this pointer.
    lower = IoAttachDeviceToDeviceStack(device, pdo);
    // The I/O manager clears this flag by itself only for devices created in DriverEntry. This one
    // is created after the driver is loaded, so it has to be cleared by hand.
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\broken");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The order matters: work queued on the bus thread holds raw IRP pointers, so it must finish
    // before the kernel is reset. gBehaviour is cleared because its lambdas capture `this` or
    // locals of the test.
    zk::DrainBusThread();
    gBehaviour = nullptr;
    zk::ResetKernel();
  }

  // Sends a device control request from user mode; returns DeviceIoControl's answer.
  BOOL Send(DWORD outLength = 4) {
    HANDLE h = CreateFileA("\\\\.\\broken", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Not an ASSERT: the fatal gtest macros need a function returning void, and this one returns
    // BOOL.
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in(4, 1);
    std::vector<uint8_t> out(outLength);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(h, 0x00221000, in.data(), 4, out.data(), outLength, &returned, nullptr);
    // Work left on the bus thread is finished before the handle closes and before the caller looks
    // at the violations.
    zk::DrainBusThread();
    CloseHandle(h);
    return ok;
  }

  // The bus completes the IRP later, on its thread, having marked it pending.
  NTSTATUS PendAtBus(PIRP irp) {
    // Marking comes before queuing. Once the lambda is queued, the bus thread may complete the IRP
    // at any moment, and this routine may not touch it after that.
    IoMarkIrpPending(irp);
    zk::RunOnBusThread([irp] { zk::CompleteAtBus(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  }

  PDRIVER_OBJECT test = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  // By default the bus answers at once, with power IRPs going their own way. A test that replaces
  // this with PendAtBus loses the power branch, so it must not request power IRPs as well.
  std::function<NTSTATUS(PIRP)> busBehaviour = [this](PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
      return zk::AnswerAtBus(pdo, irp);
    return zk::CompleteAtBus(irp, STATUS_SUCCESS);
  };

  // Asks the power manager for a device power IRP to the stack; `done` is set when it is
  // finished (null: nobody waits).
  void RequestPower(DEVICE_POWER_STATE state, PKEVENT done) {
    // The event is initialised here, so callers hand in a raw KEVENT. A notification event stays
    // signalled, so a wait that starts after the callback has run still returns.
    if (done != nullptr) KeInitializeEvent(done, NotificationEvent, FALSE);
    POWER_STATE s;
    s.DeviceState = state;
    // It captures nothing, so that it converts to the plain function pointer the power manager
    // takes; the event travels as the context argument.
    static const auto signal = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                  PIO_STATUS_BLOCK) {
      if (context != nullptr) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    };
    ASSERT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, s, signal, done, nullptr), STATUS_PENDING);
  }
  // The event lives in this frame and the callback writes to it, so the wait may not be dropped or
  // given a time-out. A behaviour that keeps the IRP would hang here; such a test calls
  // RequestPower and waits later.
  void RequestPowerAndWait(DEVICE_POWER_STATE state) {
    KEVENT done;
    RequestPower(state, &done);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    zk::DrainPowerRequests();
  }
  // A filter's correct handling of a power IRP.
  NTSTATUS PassPowerDown(PIRP irp) {
    // PoStartNextPowerIrp comes first, while the IRP's current stack location is still this
    // driver's. After PoCallDriver the IRP belongs to the drivers below and may already be gone.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
  }
};

TEST_F(VerifierTest, CompletingTwiceIsCaught) {
  ExpectedViolations v;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    Complete(irp, STATUS_SUCCESS);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  Send();
  EXPECT_TRUE(v.Saw("completed twice"));
}

TEST_F(VerifierTest, CompletingWithPendingIsCaught) {
  ExpectedViolations v;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    // STATUS_PENDING says that a request is still under way, so it can never be its final status.
    Complete(irp, STATUS_PENDING);
    return STATUS_SUCCESS;
  };
  Send();
  EXPECT_TRUE(v.Saw("completed with STATUS_PENDING"));
}

// Both halves complete the IRP from the bus thread and return STATUS_PENDING. The mark is the only
// difference, so it alone decides whether the check fires.
TEST_F(VerifierTest, ReturningPendingWithoutMarkingIsCaughtAndMarkingIsNot) {
  {
    ExpectedViolations v;
    gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
      zk::RunOnBusThread([irp] { Complete(irp, STATUS_SUCCESS); });
      return STATUS_PENDING;  // without IoMarkIrpPending
    };
    Send();
    EXPECT_TRUE(v.Saw("without IoMarkIrpPending"));
  }
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    zk::RunOnBusThread([irp] { Complete(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  };
  EXPECT_TRUE(Send());
}

TEST_F(VerifierTest, ReturningWithTheIrpUnfinishedIsCaught) {
  ExpectedViolations v;
  PIRP kept = nullptr;
  gBehaviour = [&kept](PDEVICE_OBJECT, PIRP irp) {
    kept = irp;  // neither completed, passed on nor pending
    return STATUS_SUCCESS;
  };
  // An overlapped handle, because this request does not finish by itself: on a synchronous one
  // DeviceIoControl would wait for it, and the completion further down would never be reached.
  HANDLE h =
      CreateFileA("\\\\.\\broken", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  OVERLAPPED ov{};
  uint8_t in[4] = {};
  DeviceIoControl(h, 0x00221000, in, 4, nullptr, 0, nullptr, &ov);
  EXPECT_TRUE(v.Saw("neither completed, passed on nor pending"));
  Complete(kept, STATUS_SUCCESS);  // so that the handle can close
  CloseHandle(h);
}

// The lower driver pends; the routine of the driver above must carry PendingReturned up.
TEST_F(VerifierTest, ACompletionRoutineThatDropsPendingReturnedIsCaught) {
  busBehaviour = [this](PIRP irp) { return PendAtBus(irp); };
  // Static, because the routine is a captureless lambda used as a C callback and cannot reach a
  // local. The same routine serves both runs, and this flag switches its one correct line on.
  static bool propagate;
  static const auto routine = [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
    // PendingReturned tells that the driver below marked its own stack location. IoMarkIrpPending
    // repeats the mark in this driver's location, where the level above looks for it.
    if (propagate && irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  };
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    // Copy first, then set the routine: the routine and its invoke flags are kept in the next
    // location, and the copy resets that location's control flags.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    return IofCallDriver(lower, irp);
  };
  {
    ExpectedViolations v;
    propagate = false;
    Send();
    EXPECT_TRUE(v.Saw("without propagating PendingReturned"));
  }
  propagate = true;
  EXPECT_TRUE(Send()) << "the correct routine raises nothing";
}

TEST_F(VerifierTest, SkippingTheLocationCarriesPendingUpByItself) {
  busBehaviour = [this](PIRP irp) { return PendAtBus(irp); };
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    // After the skip the lower driver works in this driver's own stack location, so its pending
    // mark lands there directly and no completion routine is needed to carry it up.
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(lower, irp);
  };
  EXPECT_TRUE(Send());
}

TEST_F(VerifierTest, ABlockingWaitAtDispatchLevelIsCaught) {
  ExpectedViolations v;
  static KEVENT signalled;
  // The event is signalled from the start, so the wait could be met at once and the test cannot
  // hang. It is reported all the same: what counts is the IRQL and the missing time-out, not
  // whether the thread really sleeps.
  KeInitializeEvent(&signalled, NotificationEvent, TRUE);
  zk::RunOnBusThread(
      [] { KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, nullptr); });
  zk::DrainBusThread();
  EXPECT_TRUE(v.Saw("blocking wait at DISPATCH_LEVEL"));
  ExpectedViolations quiet;
  // A null time-out pointer means wait without limit, while a pointer to zero means test the
  // object and return. The lambda holds a reference to this local, which is good because the bus
  // thread is drained before the test ends.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  zk::RunOnBusThread(
      [&zero] { KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &zero); });
  zk::DrainBusThread();
  EXPECT_TRUE(quiet.seen.empty()) << "a zero time-out does not block";
}

TEST_F(VerifierTest, InformationAboveABufferedOutputIsCaughtAndClippedToIt) {
  ExpectedViolations v;
  // The routine claims 5 returned bytes against the 4-byte output that Send passes, one more than
  // fits.
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 5); };
  Send(4);
  EXPECT_TRUE(v.Saw("above its output length"));
}

TEST_F(VerifierTest, DeviceInitializingLeftSetAfterAddDeviceIsCaught) {
  ExpectedViolations v;
  // IoCreateDevice hands out the device with DO_DEVICE_INITIALIZING set, and this routine returns
  // without clearing it. SetUp shows the line that is left out.
  test->DriverExtension->AddDevice = [](PDRIVER_OBJECT driver, PDEVICE_OBJECT) -> NTSTATUS {
    PDEVICE_OBJECT created;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &created);
  };
  zk::AddDevice(test, zk::CreatePdo({}));
  EXPECT_TRUE(v.Saw("DO_DEVICE_INITIALIZING"));
}

TEST_F(VerifierTest, DeletingAnAttachedDeviceIsCaught) {
  ExpectedViolations v;
  IoDeleteDevice(device);  // still attached to the PDO
  EXPECT_TRUE(v.Saw("deleted while still attached"));
}

TEST_F(VerifierTest, PoolLeftUnderTheDriversTagAtItsLastDeviceIsCaught) {
  ExpectedViolations v;
  void* leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 32, ZORVO_POOL_TAG);
  ASSERT_NE(leaked, nullptr);
  // IoDetachDevice takes the device below, not the one being detached. Detaching before the delete
  // keeps the check for attached devices quiet, so that the pool finding comes from the driver's
  // last device going away.
  IoDetachDevice(lower);
  IoDeleteDevice(device);
  EXPECT_TRUE(v.Saw("pool block(s) under the driver's tag"));
  ExFreePool(leaked);
}

// The end of every driver test looks for what a clean kernel has none of: here a request
// the driver left pending for good, and a block the USB library allocated for the driver
// under its own tag, each left on purpose.
TEST_F(VerifierTest, WhatATestLeavesBehindIsAFindingAtItsEnd) {
  // Baseline: the fixture alone yields no findings, so whatever is found below comes from the two
  // things this test leaves behind.
  EXPECT_TRUE(zk::EndOfTestFindings().empty());
  PIRP kept = nullptr;
  gBehaviour = [&kept](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    kept = irp;
    return STATUS_PENDING;
  };
  HANDLE h =
      CreateFileA("\\\\.\\broken", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped{};
  std::vector<uint8_t> in(4, 1);
  DWORD returned = 0;
  // FALSE is the expected answer for an overlapped request that the driver has left pending.
  EXPECT_FALSE(DeviceIoControl(h, 0x00221000, in.data(), 4, nullptr, 0, &returned, &overlapped));
  ASSERT_NE(kept, nullptr);
  // The tag is read from its lowest byte up: 0x55 'U', 0x53 'S', 0x42 'B', 0x44 'D'. That is how
  // the finding below comes to say 'USBD'.
  void* urbBlock = ExAllocatePoolWithTag(NonPagedPoolNx, 40, 0x44425355UL);  // "USBD"
  ASSERT_NE(urbBlock, nullptr);

  const auto findings = zk::EndOfTestFindings();
  auto said = [&findings](const std::string& part) {
    return std::any_of(findings.begin(), findings.end(),
                       [&part](const std::string& f) { return f.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(said("1 IRP(s) never finished")) << ::testing::PrintToString(findings);
  EXPECT_TRUE(said("40 bytes under tag 'USBD'")) << ::testing::PrintToString(findings);

  Complete(kept, STATUS_SUCCESS);
  ExFreePool(urbBlock);
  CloseHandle(h);
  EXPECT_TRUE(zk::EndOfTestFindings().empty()) << "nothing left once both are given back";
}

// A wait in user mode may have the waiter's stack paged out: an event on that stack is
// wrong there, and right in a kernel-mode wait.
TEST_F(VerifierTest, AUserModeWaitOnAnEventOnTheStackIsCaught) {
  // Signalled from the start, so that each wait below returns at once and only the check is under
  // test.
  KEVENT onStack;
  KeInitializeEvent(&onStack, NotificationEvent, TRUE);
  {
    ExpectedViolations v;
    KeWaitForSingleObject(&onStack, Executive, UserMode, FALSE, nullptr);
    EXPECT_TRUE(v.Saw("UserMode wait on an object on the waiting thread's own stack"));
  }
  ExpectedViolations v;
  KeWaitForSingleObject(&onStack, Executive, KernelMode, FALSE, nullptr);
  // The two correct waits each change one factor: the stack event with a kernel-mode wait, then a
  // user-mode wait with the event in non-paged pool. Neither the stack nor UserMode is reported on
  // its own.
  auto* onHeap = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), 1));
  KeInitializeEvent(onHeap, NotificationEvent, TRUE);
  KeWaitForSingleObject(onHeap, Executive, UserMode, FALSE, nullptr);
  ExFreePool(onHeap);
  EXPECT_TRUE(v.seen.empty());
}

// The I/O manager finishes a request a thread built (its status block, its event) in a
// special kernel APC to that thread. A thread that waits for that event where such an APC
// cannot reach it (a guarded region, APC_LEVEL) waits for good on the platform.
TEST_F(VerifierTest, WaitingForARequestWhereItsCompletionCannotReachTheThreadIsCaught) {
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    zk::RunOnBusThread([irp] { Complete(irp, STATUS_SUCCESS, 0); });
    return STATUS_PENDING;
  };
  auto request = [this] {
    IO_STATUS_BLOCK io{};
    // Starting from STATUS_PENDING makes the later STATUS_SUCCESS proof that the status block was
    // really written.
    io.Status = STATUS_PENDING;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(0x00221000, device, nullptr, 0, nullptr, 0, FALSE,
                                             &done, &io);
    IofCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return io.Status;
  };
  {
    ExpectedViolations v;
    EXPECT_EQ(request(), STATUS_SUCCESS) << "the status block is written by the issuer's APC";
    EXPECT_TRUE(v.seen.empty()) << "at PASSIVE_LEVEL the completion reaches the waiter";
  }
  ExpectedViolations v;
  // A critical region would not do here, since it holds back only normal kernel APCs. A guarded
  // region also stops the special ones, which the completion depends on.
  KeEnterGuardedRegion();
  request();
  KeLeaveGuardedRegion();
  zk::DrainBusThread();
  EXPECT_TRUE(v.Saw("a special kernel APC that cannot run"));
}

TEST_F(VerifierTest, MarkingPendingAndAnsweringAnotherStatusIsCaught) {
  {
    ExpectedViolations v;
    gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      // The IRP is already complete when the dispatch returns, yet the mark still binds it: a
      // dispatch that has marked its IRP must answer STATUS_PENDING.
      Complete(irp, STATUS_SUCCESS);
      return STATUS_SUCCESS;
    };
    Send();
    EXPECT_TRUE(v.Saw("marked pending (IoMarkIrpPending) answered with another status"));
  }
  // Below pends and the routine carries it up, but the dispatch does not pass the answer on.
  busBehaviour = [this](PIRP irp) { return PendAtBus(irp); };
  static const auto routine = [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  };
  {
    ExpectedViolations v;
    gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
      // The lower driver's STATUS_PENDING is dropped here, while the completion routine has marked
      // this location pending. The mark and the answer then disagree.
      IofCallDriver(lower, irp);
      return STATUS_SUCCESS;
    };
    Send();
    EXPECT_TRUE(v.Saw("answered with another status"));
  }
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
    return IofCallDriver(lower, irp);
  };
  EXPECT_TRUE(Send()) << "passing the lower driver's answer on raises nothing";
}

TEST_F(VerifierTest, RoutinesCalledAboveTheirIrqlAreCaught) {
  // `routine` is also the start of the expected message, so it must match the name that the kernel
  // layer reports for the call.
  struct Case {
    const char* routine;
    std::function<void()> call;
  };
  PDRIVER_OBJECT driver = test;
  PDEVICE_OBJECT bottom = pdo;
  const std::vector<Case> cases = {
      {"IoCreateDevice",
       [driver] {
         PDEVICE_OBJECT made = nullptr;
         IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &made);
       }},
      {"IoCreateSymbolicLink",
       [] {
         UNICODE_STRING link;
         UNICODE_STRING name;
         RtlInitUnicodeString(&link, L"\\DosDevices\\late");
         RtlInitUnicodeString(&name, L"\\Device\\broken");
         IoCreateSymbolicLink(&link, &name);
       }},
      {"IoBuildDeviceIoControlRequest",
       [bottom] {
         IO_STATUS_BLOCK status;
         PIRP irp = IoBuildDeviceIoControlRequest(0x00220003, bottom, nullptr, 0, nullptr, 0, TRUE,
                                                  nullptr, &status);
         IoFreeIrp(irp);
       }},
      {"IoGetDeviceProperty",
       [bottom] {
         ULONG length = 0;
         uint8_t ids[64];
         IoGetDeviceProperty(bottom, DevicePropertyHardwareID, sizeof ids, ids, &length);
       }},
      {"ExAllocatePoolWithTag",  // paged pool, which must not be touched at DISPATCH_LEVEL
       [] {
         void* block = ExAllocatePoolWithTag(PagedPool, 16, 0x74736554);
         if (block != nullptr) ExFreePool(block);
       }},
  };
  for (const Case& c : cases) {
    ExpectedViolations v;
    // Queued and drained one at a time, so that each report falls into the collector of its own
    // case. The bus thread runs its work at DISPATCH_LEVEL, which is what makes these calls wrong.
    zk::RunOnBusThread(c.call);
    zk::DrainBusThread();
    EXPECT_TRUE(v.Saw(std::string(c.routine) + " called at DISPATCH_LEVEL")) << c.routine;
  }
  ExpectedViolations quiet;
  zk::RunOnBusThread([] {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 0x74736554);
    ExFreePool(block);
  });
  zk::DrainBusThread();
  EXPECT_TRUE(quiet.seen.empty()) << "non-paged pool is fine at DISPATCH_LEVEL";
}

TEST_F(VerifierTest, APowerIrpPassedOnWithIoCallDriverIsCaught) {
  ExpectedViolations v;
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    // The call is made correctly so that passing the IRP on with IofCallDriver is the one mistake;
    // leaving it out is a violation of its own, tested further down.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(lower, irp);
  };
  RequestPowerAndWait(PowerDeviceD3);
  EXPECT_TRUE(v.Saw("power IRPs go through PoCallDriver"));
}

TEST_F(VerifierTest, TheNextPowerIrpWaitsForPoStartNextPowerIrp) {
  static std::vector<PIRP> arrived;
  // The vector is static and would keep IRP pointers from an earlier run in the same process.
  arrived.clear();
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    arrived.push_back(irp);
    if (arrived.size() > 1) return PassPowerDown(irp);
    IoMarkIrpPending(irp);  // the first is kept, its successor not yet allowed
    return STATUS_PENDING;
  };
  KEVENT first;
  KEVENT second;
  RequestPower(PowerDeviceD2, &first);
  RequestPower(PowerDeviceD3, &second);
  // Draining first turns "has not arrived yet" into "is held back"; without it the size check
  // could pass just because the second IRP was slow.
  zk::DrainPowerRequests();
  ASSERT_EQ(arrived.size(), 1u) << "the second waits while the device holds the first";
  PIRP held = arrived[0];
  // The second IRP arrives after this call although the first has not yet been passed down. It is
  // PoStartNextPowerIrp that lets the successor through, not the completion of the first.
  PoStartNextPowerIrp(held);
  zk::DrainPowerRequests();
  EXPECT_EQ(arrived.size(), 2u);
  IoSkipCurrentIrpStackLocation(held);
  PoCallDriver(lower, held);
  // Both events are locals that the power callbacks write to, so both requests must be over before
  // the test returns.
  KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&second, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VerifierTest, APowerIrpFinishedWithoutPoStartNextPowerIrpOrStartedTwiceIsCaught) {
  {
    ExpectedViolations v;
    gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(lower, irp);
    };
    RequestPowerAndWait(PowerDeviceD3);
    EXPECT_TRUE(v.Saw("without PoStartNextPowerIrp"));
  }
  {
    ExpectedViolations v;
    gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
      // PassPowerDown makes this call as well, so the IRP is started twice.
      PoStartNextPowerIrp(irp);
      return PassPowerDown(irp);
    };
    RequestPowerAndWait(PowerDeviceD0);
    EXPECT_TRUE(v.Saw("called twice"));
  }
  ExpectedViolations quiet;
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) { return PassPowerDown(irp); };
  RequestPowerAndWait(PowerDeviceD3);
  EXPECT_TRUE(quiet.seen.empty());
}

TEST_F(VerifierTest, PowerIrpsComeAtDispatchLevelToADeviceThatMayNotPage) {
  static KIRQL seen;
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    // Records the IRQL at which the dispatch was entered. RequestPowerAndWait returns only after
    // the request is finished, so the loop reads the value for its own pass.
    seen = KeGetCurrentIrql();
    return PassPowerDown(irp);
  };
  for (const bool pagable : {true, false}) {
    if (pagable) {
      device->Flags |= DO_POWER_PAGABLE;
    } else {
      device->Flags &= ~static_cast<ULONG>(DO_POWER_PAGABLE);
    }
    RequestPowerAndWait(PowerDeviceD3);
    EXPECT_EQ(seen, pagable ? PASSIVE_LEVEL : DISPATCH_LEVEL) << pagable;
  }
}

TEST_F(VerifierTest, ADeletedDeviceObjectIsFreedWhenTheLastReferenceGoes) {
  PDEVICE_OBJECT extra = nullptr;
  ASSERT_EQ(IoCreateDevice(test, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra),
            STATUS_SUCCESS);
  // With this extra reference IoDeleteDevice cannot free the object yet; the matching dereference
  // does. A further one then has nothing to refer to and is reported.
  ObfReferenceObject(extra);
  IoDeleteDevice(extra);
  EXPECT_EQ(extra->Type, 3) << "a reference keeps the object";
  ObfDereferenceObject(extra);  // the last: the object goes
  {
    ExpectedViolations v;
    ObfDereferenceObject(extra);
    EXPECT_TRUE(v.Saw("does not know")) << "the kernel no longer has it";
  }
  ASSERT_EQ(IoCreateDevice(test, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra),
            STATUS_SUCCESS);
  IoDeleteDevice(extra);  // no reference: freed at once
  ExpectedViolations v;
  IoDeleteDevice(extra);
  EXPECT_TRUE(v.Saw("does not exist"));
}

TEST_F(VerifierTest, FreshPoolAndBufferedOutputHoldNeitherZerosNorRepeats) {
  auto* a = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, 0x74736554));
  auto* b = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, 0x74736554));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Zeroed memory would hide a driver that reads a field it never set. The size check on the set
  // below rules out a constant non-zero fill, which would pass this line.
  EXPECT_EQ(std::count(a, a + 64, 0), 0);
  EXPECT_NE(std::memcmp(a, b, 64), 0) << "each block has its own bytes";
  EXPECT_GT(std::set<uint8_t>(a, a + 64).size(), 8u);
  // Even bytes too: stale memory can pass for a descriptor type 2 or 4.
  EXPECT_GT(std::count_if(a, a + 64, [](uint8_t v) { return v % 2 == 0; }), 8);
  ExFreePool(a);
  ExFreePool(b);
  // A buffered request's system buffer past the 4 input bytes.
  static std::vector<uint8_t> past;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    const auto* buffer = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // The system buffer is as large as the longer of the 4 input and 16 output bytes. Bytes 4 to
    // 15, twelve in all, were therefore never supplied by the caller and show what the buffer held
    // before.
    past.assign(buffer + 4, buffer + 16);
    return Complete(irp, STATUS_SUCCESS, 0);
  };
  Send(16);
  ASSERT_EQ(past.size(), 12u);
  EXPECT_EQ(std::count(past.begin(), past.end(), 0), 0);
  const std::vector<uint8_t> first = past;
  Send(16);
  EXPECT_NE(past, first) << "never the same bytes twice";
}

}  // namespace
}  // namespace zorvo_test

namespace zorvo_test {
namespace {

TEST_F(VerifierTest, AWritePastASystemBufferIsCaughtAndOneWithinItIsNot) {
  struct Case {
    const char* what;
    size_t written;  // bytes the driver writes from the start of the buffer
    bool caught;
  };
  // The buffer holds the larger of input (4) and output: 4 and 16 bytes here.
  const Case cases[] = {{"all of a 4-byte buffer", 4, false}, {"one byte past it", 5, true}};
  for (const Case& c : cases) {
    ExpectedViolations v;
    gBehaviour = [&c](PDEVICE_OBJECT, PIRP irp) {
      std::memset(irp->AssociatedIrp.SystemBuffer, 0x11, c.written);
      return Complete(irp, STATUS_SUCCESS, 0);
    };
    // Input and output are both 4 bytes, so the system buffer is 4 bytes long: writing 4 fills it
    // exactly, and the fifth byte is the first one outside.
    Send(4);
    EXPECT_EQ(v.Saw("past the end of a system buffer"), c.caught) << c.what;
  }
}

TEST_F(VerifierTest, AWritePastTheCallersDirectBufferIsCaught) {
  for (size_t written : {size_t{16}, size_t{17}}) {
    ExpectedViolations v;
    gBehaviour = [written](PDEVICE_OBJECT, PIRP irp) {
      // This control code reaches the driver with an MDL for the output, not with a system buffer
      // as in Send, so the write goes through the mapping of that MDL.
      std::memset(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0), 0x22, written);
      return Complete(irp, STATUS_SUCCESS, 0);
    };
    HANDLE h = CreateFileA("\\\\.\\broken", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Eight bytes more than the length passed to DeviceIoControl. They start at zero, so a stray
    // 0x22 from the 17-byte write would show up in out[16] instead of landing outside the vector.
    std::vector<uint8_t> out(16 + 8, 0);
    DWORD returned = 0;
    (void)DeviceIoControl(h, 0x00221002, nullptr, 0, out.data(), 16, &returned, nullptr);
    CloseHandle(h);
    EXPECT_EQ(v.Saw("past the end of a caller's buffer"), written > 16) << written;
    EXPECT_EQ(out[16], 0) << "nothing past the caller's 16 bytes reaches the caller";
  }
}

// Special pool: a touch of a block after its free, or past its end, faults at once and is
// named before the process goes down (as the system would bug-check).
TEST_F(VerifierTest, PoolTouchedAfterItsFreeOrPastItsEndIsCaughtAtTheTouch) {
  // In this style the child process starts the test binary afresh and runs the test up to the
  // death statement, instead of only forking a process that may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* block =
      static_cast<volatile uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 40, 0x74736554));
  ASSERT_NE(block, nullptr);
  block[39] = 1;  // its last byte is its own
  // The touch is at offset 56 of a 40-byte block; the test claims nothing about bytes 40 to 55.
  // The statement runs in a child process, so the block here stays intact and can be freed
  // normally.
  EXPECT_DEATH(block[40 + 16] = 1, "past the end of a pool block of 40 bytes under tag 'Test'");
  ExFreePool(const_cast<uint8_t*>(block));
  EXPECT_DEATH((void)block[0], "pool touched after it was freed: a block of 40 bytes");
}

TEST_F(VerifierTest, ReturningToUserModeInsideACriticalRegionIsCaught) {
  for (bool balanced : {true, false}) {
    ExpectedViolations v;
    gBehaviour = [balanced](PDEVICE_OBJECT, PIRP irp) {
      // The dispatch runs on the thread that called DeviceIoControl, so the region count it
      // changes is the test thread's own.
      KeEnterCriticalRegion();
      if (balanced) KeLeaveCriticalRegion();
      return Complete(irp, STATUS_SUCCESS, 0);
    };
    Send();
    EXPECT_EQ(v.Saw("APC_INDEX_MISMATCH"), !balanced) << balanced;
    if (!balanced) KeLeaveCriticalRegion();  // the test thread's own count, set right again
  }
}

TEST_F(VerifierTest, FreeingAThreadedIrpIsCaught) {
  ExpectedViolations v;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  PIRP irp =
      IoBuildDeviceIoControlRequest(0x00221000, lower, nullptr, 0, nullptr, 0, TRUE, &done, &io);
  ASSERT_NE(irp, nullptr);
  // The free is reported but not carried out: the same IRP is still sent and finished below.
  IoFreeIrp(irp);
  EXPECT_TRUE(v.Saw("threaded IRP"));
  // The correct use: sent, and the I/O manager frees it when it finishes.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = nullptr;
  (void)IofCallDriver(lower, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Still one violation, so sending the IRP and leaving its release to the I/O manager added none.
  EXPECT_EQ(v.seen.size(), 1u);
}

TEST_F(VerifierTest, ASpinLockTakenTwiceOrReleasedByAnotherIsCaught) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  {
    ExpectedViolations v;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // A second variable, because the second acquire may store the raised level. Reusing `irql`
    // would lose the PASSIVE_LEVEL needed for the final release.
    KIRQL again;
    KeAcquireSpinLock(&lock, &again);
    EXPECT_TRUE(v.Saw("acquired again by the thread that holds it"));
    // Ownership goes by thread, so the release has to come from a real second one. It is joined at
    // once, before its report is looked for.
    std::thread other([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); });
    other.join();
    EXPECT_TRUE(v.Saw("released by a thread that does not hold it"));
    KeReleaseSpinLock(&lock, irql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(v.seen.size(), 2u) << "the holder's own release is the right one";
  }
}

TEST_F(VerifierTest, AWorkItemQueuedTwiceOrFreedWhileQueuedIsCaught) {
  ExpectedViolations v;
  // Static, because the work routines are captureless lambdas and cannot reach locals.
  static KEVENT release;
  static KEVENT running;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  KeInitializeEvent(&running, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  // The first run holds the worker, so the item stays queued behind it meanwhile.
  PIO_WORKITEM blocker = IoAllocateWorkItem(device);
  IoQueueWorkItem(
      blocker,
      [](PDEVICE_OBJECT, PVOID) {
        KeSetEvent(&running, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
      },
      DelayedWorkQueue, nullptr);
  // Waits until the blocker is really running. From here the worker is occupied, so `item` stays
  // in the queue while the two wrong calls are made.
  KeWaitForSingleObject(&running, Executive, KernelMode, FALSE, nullptr);
  static std::atomic<int> runs{0};
  runs = 0;
  IoQueueWorkItem(
      item, [](PDEVICE_OBJECT, PVOID) { ++runs; }, DelayedWorkQueue, nullptr);
  IoQueueWorkItem(
      item, [](PDEVICE_OBJECT, PVOID) { ++runs; }, DelayedWorkQueue, nullptr);
  EXPECT_TRUE(v.Saw("already queued"));
  // This free is refused with a report, and the item stays valid: it still runs once and is freed
  // properly at the end.
  IoFreeWorkItem(item);
  EXPECT_TRUE(v.Saw("still queued"));
  // The blocker must be released before the drain, which would otherwise wait for a routine that
  // cannot finish.
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  zk::DrainSystemWorker();
  // One run and not two: the second queuing was reported and had no other effect.
  EXPECT_EQ(runs, 1);
  IoFreeWorkItem(item);
  IoFreeWorkItem(blocker);
  EXPECT_EQ(zk::WorkItemsOutstanding(), 0);
  EXPECT_EQ(v.seen.size(), 2u);
}

}  // namespace
}  // namespace zorvo_test
