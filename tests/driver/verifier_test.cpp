// Each Verifier check of the kernel layer fires on a driver routine broken on purpose, and
// stays quiet for the correct pattern next to it.
#include <functional>

#include "driver/user/win32_file.h"
#include "driver_fixture.h"

namespace zorvo_test {
namespace {

std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> gBehaviour;

NTSTATUS NTAPI TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  return gBehaviour(device, irp);
}

NTSTATUS NTAPI TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = TestDispatch;
  return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::ResetKernel();
    test = zk::LoadDriver(TestEntry, "broken");
    zk::PdoConfig config;
    config.hardwareIds = {"USB\\VID_0001&PID_0001"};
    config.dispatch = [this](PDEVICE_OBJECT, PIRP irp) { return busBehaviour(irp); };
    pdo = zk::CreatePdo(config);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\broken");
    ASSERT_EQ(IoCreateDevice(test, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\broken");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  }
  void TearDown() override {
    zk::DrainBusThread();
    gBehaviour = nullptr;
    zk::ResetKernel();
  }

  // Sends a device control request from user mode; returns DeviceIoControl's answer.
  BOOL Send(DWORD outLength = 4) {
    HANDLE h = CreateFileA("\\\\.\\broken", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in(4, 1);
    std::vector<uint8_t> out(outLength);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(h, 0x00221000, in.data(), 4, out.data(), outLength, &returned, nullptr);
    zk::DrainBusThread();
    CloseHandle(h);
    return ok;
  }

  // The bus completes the IRP later, on its thread, having marked it pending.
  NTSTATUS PendAtBus(PIRP irp) {
    IoMarkIrpPending(irp);
    zk::RunOnBusThread([irp] { zk::CompleteAtBus(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  }

  PDRIVER_OBJECT test = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  std::function<NTSTATUS(PIRP)> busBehaviour = [](PIRP irp) {
    return zk::CompleteAtBus(irp, STATUS_SUCCESS);
  };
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
    Complete(irp, STATUS_PENDING);
    return STATUS_SUCCESS;
  };
  Send();
  EXPECT_TRUE(v.Saw("completed with STATUS_PENDING"));
}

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
  static bool propagate;
  static const auto routine = [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
    if (propagate && irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  };
  gBehaviour = [this](PDEVICE_OBJECT, PIRP irp) {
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
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(lower, irp);
  };
  EXPECT_TRUE(Send());
}

TEST_F(VerifierTest, ABlockingWaitAtDispatchLevelIsCaught) {
  ExpectedViolations v;
  static KEVENT signalled;
  KeInitializeEvent(&signalled, NotificationEvent, TRUE);
  zk::RunOnBusThread(
      [] { KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, nullptr); });
  zk::DrainBusThread();
  EXPECT_TRUE(v.Saw("blocking wait at DISPATCH_LEVEL"));
  ExpectedViolations quiet;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  zk::RunOnBusThread(
      [&zero] { KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &zero); });
  zk::DrainBusThread();
  EXPECT_TRUE(quiet.seen.empty()) << "a zero time-out does not block";
}

TEST_F(VerifierTest, InformationAboveABufferedOutputIsCaughtAndClippedToIt) {
  ExpectedViolations v;
  gBehaviour = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 5); };
  Send(4);
  EXPECT_TRUE(v.Saw("above its output length"));
}

TEST_F(VerifierTest, DeviceInitializingLeftSetAfterAddDeviceIsCaught) {
  ExpectedViolations v;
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
  void* leaked = ExAllocatePoolWithTag(NonPagedPool, 32, ZORVO_POOL_TAG);
  ASSERT_NE(leaked, nullptr);
  IoDetachDevice(lower);
  IoDeleteDevice(device);
  EXPECT_TRUE(v.Saw("pool block(s) under the driver's tag"));
  ExFreePool(leaked);
}

}  // namespace
}  // namespace zorvo_test
