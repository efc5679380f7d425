// The kernel layer's I/O path as a driver relies on it: buffers by transfer method,
// completion routines and their flags, taking an IRP back, cancel routines and CancelIoEx.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "driver/testbed/user/win32_file.h"
#include "driver_fixture.h"
#include "stub_driver.h"

namespace zorvo_test {
namespace {

// Puts one stub device on top of a bus device that answers every request with busStatus. Each test
// sets gBehaviour to say what the stub does with an IRP, then drives it through the Win32 calls on
// a handle from Open.
class IoManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::ResetKernel();
    PDRIVER_OBJECT driver = zk::LoadDriver(StubEntry, "probe");
    zk::PdoConfig bus;
    // Captures the fixture, not the value, so a test can change busStatus between requests and the
    // next one gets the new answer.
    bus.dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, busStatus, 0); };
    pdo = zk::CreatePdo(bus);
    UNICODE_STRING name;
    UNICODE_STRING link;
    RtlInitUnicodeString(&name, L"\\Device\\probe");
    RtlInitUnicodeString(&link, L"\\DosDevices\\probe");
    ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    // The result is the device to call when passing an IRP down; tests hand it to IofCallDriver.
    lower = IoAttachDeviceToDeviceStack(device, pdo);
    // A device created outside the driver's entry routine keeps this flag until its creator clears
    // it, and it is cleared only once the device is attached.
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The order matters: a completion on the bus thread can leave a late close to the system
    // worker, so the bus thread is drained first. gBehaviour is dropped only when both are idle,
    // and the IRP count is taken after that.
    zk::DrainBusThread();
    zk::DrainSystemWorker();
    gBehaviour = nullptr;
    EXPECT_EQ(zk::OutstandingIrps(), 0u) << "IRPs never completed or never freed";
    zk::ResetKernel();
  }
  // With flags of 0 the handle is synchronous and DeviceIoControl returns only when the IRP is
  // done. Tests that need a request to stay pending pass FILE_FLAG_OVERLAPPED.
  HANDLE Open(DWORD flags = 0) {
    return CreateFileA("\\\\.\\probe", 0, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  NTSTATUS busStatus = STATUS_NOT_SUPPORTED;  // what the PDO answers
};

TEST_F(IoManagerTest, BufferedRequestsShareOneSystemBufferCopiedBothWays) {
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(s->Parameters.DeviceIoControl.InputBufferLength, 3u);
    EXPECT_EQ(s->Parameters.DeviceIoControl.OutputBufferLength, 5u);
    auto* b = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // The input has to be read before the loop below, which writes the output over the same bytes.
    EXPECT_EQ(b[0] + b[1] + b[2], 6) << "the input is in it";
    for (int i = 0; i < 5; ++i) b[i] = static_cast<uint8_t>(10 + i);
    // b[4] was set to 14, but Information is 4, so only 10, 11, 12 and 13 are copied and the
    // caller's fifth byte stays 0xEE.
    return Complete(irp, STATUS_SUCCESS, 4);  // one byte less than room
  };
  HANDLE h = Open();
  uint8_t in[3] = {1, 2, 3};
  uint8_t out[5] = {0, 0, 0, 0, 0xEE};
  DWORD returned = 0;
  ASSERT_TRUE(
      DeviceIoControl(h, ZORVO_CTL(0x900, METHOD_BUFFERED), in, 3, out, 5, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{10, 11, 12, 13, 0xEE}))
      << "only Information bytes come back";

  // An error status copies nothing back.
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x55, 5);
    // Claims all 5 bytes along with the error, so out[0] would turn from 10 to 0x55 if Information
    // alone decided the copy.
    return Complete(irp, STATUS_INVALID_PARAMETER, 5);
  };
  EXPECT_FALSE(
      DeviceIoControl(h, ZORVO_CTL(0x900, METHOD_BUFFERED), in, 3, out, 5, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out[0], 10);
  CloseHandle(h);
}

TEST_F(IoManagerTest, DirectRequestsCopyTheInputAndMapTheCallersOutput) {
  uint8_t out[64] = {};
  // A mark in the last byte of the caller's buffer; finding it at index 63 of the mapped view
  // shows that the view covers the whole buffer and holds the caller's data, not a fresh block.
  out[63] = 0x42;
  for (ULONG method : {ULONG{METHOD_IN_DIRECT}, ULONG{METHOD_OUT_DIRECT}}) {
    gBehaviour = [&out](PDEVICE_OBJECT, PIRP irp) {
      EXPECT_NE(irp->MdlAddress, nullptr);
      // The caller's bytes, seen through a guarded view whose writes reach the caller.
      const auto* view =
          static_cast<const uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
      EXPECT_EQ(view[63], 0x42) << "the caller's own bytes";
      EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), sizeof out);
      static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))[0] = 7;
      // The input takes the other path: it is copied to the system buffer, and index 23 is the
      // last of its 24 bytes.
      EXPECT_EQ(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)[23], 23);
      return Complete(irp, STATUS_SUCCESS, 1);
    };
    HANDLE h = Open();
    uint8_t in[24];
    for (int i = 0; i < 24; ++i) in[i] = static_cast<uint8_t>(i);
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, ZORVO_CTL(0x901, method), in, 24, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(out[0], 7);
    // Cleared so that the second method has to write the 7 itself.
    out[0] = 0;
    // No output: no MDL; no input: no system buffer.
    gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
      EXPECT_EQ(irp->MdlAddress, nullptr);
      EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
      return Complete(irp, STATUS_SUCCESS, 0);
    };
    EXPECT_TRUE(
        DeviceIoControl(h, ZORVO_CTL(0x901, method), nullptr, 0, nullptr, 0, &returned, nullptr));
    CloseHandle(h);
  }
}

// A driver that passes a request down and takes it back to finish it itself, the usual
// way of waiting for a lower driver.
TEST_F(IoManagerTest, ARoutineThatTakesTheIrpBackFinishesItLater) {
  // Static, so the handler can use it without capturing it; the completion routine, a plain
  // function pointer, gets it through its context argument.
  static KEVENT lowerDone;
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
    // Must come before the IRP goes down, since the routine may set the event before IofCallDriver
    // returns.
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          // This status stops the completion at this driver, so the IRP still belongs to it:
          // reading IoStatus and completing again below is allowed only because of that.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &lowerDone, TRUE, TRUE, TRUE);
    // Any other status means that the bus has completed the IRP and the routine has already run,
    // so there is nothing to wait for.
    if (IofCallDriver(lower, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS below = irp->IoStatus.Status;
    // The bus answers STATUS_NOT_SUPPORTED, which is turned into success here. The caller's
    // DeviceIoControl can thus succeed only through this second completion, not through the bus's
    // own answer.
    return Complete(irp, below == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
  };
  HANDLE h = Open();
  uint8_t in[4] = {};
  DWORD returned = 0;
  EXPECT_TRUE(
      DeviceIoControl(h, ZORVO_CTL(0x902, METHOD_BUFFERED), in, 4, nullptr, 0, &returned, nullptr))
      << "the PDO's answer came back to the routine, and the IRP was completed once more";
  CloseHandle(h);
}

TEST_F(IoManagerTest, CompletionRoutinesRunOnlyForTheOutcomesTheyAskFor) {
  struct Case {
    NTSTATUS atBus;
    BOOLEAN onSuccess, onError;
    bool runs;
  };
  const Case cases[] = {{STATUS_SUCCESS, TRUE, FALSE, true},
                        {STATUS_SUCCESS, FALSE, TRUE, false},
                        {STATUS_UNSUCCESSFUL, FALSE, TRUE, true},
                        {STATUS_UNSUCCESSFUL, TRUE, FALSE, false}};
  for (const Case& c : cases) {
    // Static because the routine below cannot capture; it outlives each round, so it is set back
    // to 0 for every case.
    static int runs;
    runs = 0;
    busStatus = c.atBus;
    gBehaviour = [this, c](PDEVICE_OBJECT, PIRP irp) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(
          irp,
          [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
            ++runs;
            // Lets the completion go on up to the caller, unlike STATUS_MORE_PROCESSING_REQUIRED,
            // so the driver does not touch the IRP again.
            return STATUS_SUCCESS;
          },
          nullptr, c.onSuccess, c.onError, FALSE);
      return IofCallDriver(lower, irp);
    };
    HANDLE h = Open();
    uint8_t in[4] = {};
    DWORD returned = 0;
    // The caller's result follows the bus's status alone, whether or not the routine was asked to
    // run.
    EXPECT_EQ(DeviceIoControl(h, ZORVO_CTL(0x903, METHOD_BUFFERED), in, 4, nullptr, 0, &returned,
                              nullptr) != 0,
              NT_SUCCESS(c.atBus));
    CloseHandle(h);
    EXPECT_EQ(runs == 1, c.runs) << std::hex << c.atBus << " " << int{c.onSuccess};
  }
}

TEST_F(IoManagerTest, CancelIoExRunsTheCancelRoutineOfAPendingRequest) {
  static bool markedCancelled;
  markedCancelled = false;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    // An IRP whose dispatch returns STATUS_PENDING must be marked pending first, and the two must
    // agree.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
      markedCancelled = cancelled->Cancel != 0;
      // A cancel routine is entered with the cancel spin lock held, and has to give it back at the
      // IRQL saved in the IRP before the IRP is completed.
      IoReleaseCancelSpinLock(cancelled->CancelIrql);
      // Completed from the bus thread, as a lower driver's cancel would be.
      zk::RunOnBusThread([cancelled] { Complete(cancelled, STATUS_CANCELLED, 0); });
    });
    return STATUS_PENDING;
  };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  uint8_t in[4] = {};
  uint8_t out[8] = {};
  DWORD returned = 0;
  EXPECT_FALSE(
      DeviceIoControl(h, ZORVO_CTL(0x904, METHOD_OUT_DIRECT), in, 4, out, 8, &returned, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The last FALSE means do not wait: a request in flight gives ERROR_IO_INCOMPLETE. The call with
  // TRUE further down blocks until the bus thread has completed the cancelled IRP.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_TRUE(CancelIoEx(h, &ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, TRUE));
  // The same outcome in both forms: the driver's STATUS_CANCELLED reaches the Win32 caller as
  // ERROR_OPERATION_ABORTED.
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
  EXPECT_TRUE(markedCancelled);
  EXPECT_FALSE(CancelIoEx(h, &ov)) << "nothing left to cancel";
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_TRUE(CloseHandle(h));
}

// The oldest systems' cancel: only the requests that the calling thread issued on the
// handle, which is what lets Zorvo.dll cancel its own transfer without CancelIoEx.
TEST_F(IoManagerTest, CancelIoCancelsOnlyTheCallingThreadsRequestsOfTheHandle) {
  static PIRP held[2];
  static std::atomic<int> issued;
  issued = 0;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
      IoReleaseCancelSpinLock(cancelled->CancelIrql);
      zk::RunOnBusThread([cancelled] { Complete(cancelled, STATUS_CANCELLED, 0); });
    });
    // Stored before the counter goes up, so whoever reads 2 from issued can use held[1]. The main
    // thread issues first and starts the other thread afterwards, hence held[0] is its own IRP and
    // held[1] the other's.
    held[issued.load()] = irp;
    issued.fetch_add(1);
    return STATUS_PENDING;
  };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED mine{};
  OVERLAPPED theirs{};
  // Manual reset, so the event is still set for GetOverlappedResult after WaitForSingleObject has
  // seen it.
  mine.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  theirs.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint8_t in[4] = {};
  EXPECT_FALSE(
      DeviceIoControl(h, ZORVO_CTL(0x907, METHOD_BUFFERED), in, 4, nullptr, 0, nullptr, &mine));
  std::thread other([&] {
    EXPECT_FALSE(
        DeviceIoControl(h, ZORVO_CTL(0x907, METHOD_BUFFERED), in, 4, nullptr, 0, nullptr, &theirs));
    // The other thread waits for its own request, whose completion runs in its wait.
    EXPECT_EQ(WaitForSingleObject(theirs.hEvent, INFINITE), WAIT_OBJECT_0);
  });
  while (issued.load() < 2) std::this_thread::yield();
  // Shows that the request really is pending before the cancel, so the completion seen next comes
  // from CancelIo.
  EXPECT_EQ(WaitForSingleObject(mine.hEvent, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(CancelIo(h));
  EXPECT_EQ(WaitForSingleObject(mine.hEvent, INFINITE), WAIT_OBJECT_0);
  DWORD returned = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &mine, &returned, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(held[1]->Cancel) << "another thread's request is left alone";
  EXPECT_TRUE(CancelIo(h)) << "nothing of this thread's left: still a success";
  zk::RunOnBusThread([] {
    // Taking the cancel routine off first decides who completes the IRP: a non-null result means
    // no cancel has claimed it, so completing it here cannot be a second completion.
    if (IoSetCancelRoutine(held[1], nullptr) != nullptr) Complete(held[1], STATUS_SUCCESS, 0);
  });
  other.join();
  EXPECT_TRUE(GetOverlappedResult(h, &theirs, &returned, TRUE));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << "a file handle is no event here";
  CloseHandle(mine.hEvent);
  CloseHandle(theirs.hEvent);
  CloseHandle(h);
}

// A handle closed with a request of it in flight: the close comes only once that request
// finished, and not on the closing thread, which has gone on by then.
TEST_F(IoManagerTest, TheCloseOfAHandleWithARequestInFlightComesLaterFromAnotherThread) {
  static PIRP kept;
  kept = nullptr;
  gCloses = 0;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    kept = irp;
    return STATUS_PENDING;
  };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  uint8_t in[4] = {};
  DWORD returned = 0;
  EXPECT_FALSE(
      DeviceIoControl(h, ZORVO_CTL(0x904, METHOD_BUFFERED), in, 4, nullptr, 0, &returned, &ov));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(CloseHandle(h)) << "the close of the handle does not wait for its requests";
  EXPECT_EQ(gCloses, 0) << "no close while a request of the file object is in flight";
  zk::RunOnBusThread([] { Complete(kept, STATUS_SUCCESS); });
  // Bus thread first, then the worker: completing the IRP is what makes the late close due, and
  // draining the worker earlier could find nothing there yet.
  zk::DrainBusThread();
  zk::DrainSystemWorker();
  EXPECT_EQ(gCloses, 1);
  EXPECT_NE(gCloseThread, std::this_thread::get_id());

  // With nothing in flight, the close comes on the closing thread, at once.
  HANDLE quiet = Open();
  EXPECT_TRUE(CloseHandle(quiet));
  EXPECT_EQ(gCloses, 2);
  EXPECT_EQ(gCloseThread, std::this_thread::get_id());
}

TEST_F(IoManagerTest, ACancelWithoutACancelRoutineOnlyMarksTheIrp) {
  static PIRP held;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  uint8_t in[4] = {};
  EXPECT_FALSE(
      DeviceIoControl(h, ZORVO_CTL(0x905, METHOD_BUFFERED), in, 4, nullptr, 0, nullptr, &ov));
  // A null OVERLAPPED asks for every request of the handle. The call succeeds although nothing
  // ends: without a cancel routine the IRP only gets its Cancel flag.
  EXPECT_TRUE(CancelIoEx(h, nullptr));
  EXPECT_TRUE(held->Cancel);
  DWORD returned = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, FALSE)) << "still pending";
  // The completion status decides the result, not the Cancel flag, so the request still ends as a
  // success.
  Complete(held, STATUS_SUCCESS, 0);
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &returned, TRUE));
  CloseHandle(h);
}

// Two requests in flight on one handle. Without an event of its own, an OVERLAPPED is
// waited for on the handle, which the first request to finish sets: the other one then reads
// as done with nothing moved, as the platform has it. With its own event it is waited for.
TEST_F(IoManagerTest, AnOverlappedWithoutAnEventOfItsOwnEndsWithTheHandlesFirstFinishedRequest) {
  static std::vector<PIRP> held;
  held.clear();
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held.push_back(irp);
    return STATUS_PENDING;
  };
  for (const bool ownEvents : {false, true}) {
    SCOPED_TRACE(ownEvents ? "each with its own event" : "both on the handle");
    held.clear();
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED slow{};
    OVERLAPPED fast{};
    if (ownEvents) {
      slow.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      fast.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    uint8_t in[4] = {};
    uint8_t out[8] = {};
    EXPECT_FALSE(
        DeviceIoControl(h, ZORVO_CTL(0x906, METHOD_OUT_DIRECT), in, 4, out, 8, nullptr, &slow));
    EXPECT_FALSE(
        DeviceIoControl(h, ZORVO_CTL(0x906, METHOD_OUT_DIRECT), in, 4, out, 8, nullptr, &fast));
    ASSERT_EQ(held.size(), 2u);
    // held[1] is the fast request, issued second; the slow one in held[0] stays in flight.
    Complete(held[1], STATUS_SUCCESS, 0);
    // A value no request reports, so the 0 and the 6 expected below must have been written by the
    // calls.
    DWORD returned = 99;
    if (ownEvents) {
      // The slow request's own event is untouched by the fast one's completion, so the 50 ms run
      // out.
      EXPECT_FALSE(GetOverlappedResultEx(h, &slow, &returned, 50, FALSE));
      EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
      Complete(held[0], STATUS_SUCCESS, 6);
      EXPECT_TRUE(GetOverlappedResult(h, &slow, &returned, TRUE));
      EXPECT_EQ(returned, 6u);
    } else {
      EXPECT_TRUE(GetOverlappedResult(h, &slow, &returned, TRUE));
      EXPECT_EQ(returned, 0u) << "still in flight, taken for done";
      // Still needed after the early answer: the IRP refers to slow and out, which end with this
      // round, and TearDown expects no IRP to be left.
      Complete(held[0], STATUS_SUCCESS, 6);
    }
    EXPECT_TRUE(GetOverlappedResult(h, &fast, &returned, TRUE));
    if (ownEvents) {
      CloseHandle(slow.hEvent);
      CloseHandle(fast.hEvent);
    }
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace zorvo_test
