// The routing of every IRP through the one dispatch routine, as user mode and other drivers
// in the stack see it.
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/testbed/user/win32_file.h"
#include "driver_fixture.h"

namespace zorvo_test {
namespace {

// What reached the PDO below the driver.
struct BusLog {
  // Held by the PDO's dispatch while it appends. The tests read the vectors without it, once their
  // requests have completed.
  std::mutex lock;
  // Entry i of majors, codes and files belongs to the same request, because the three vectors grow
  // together under one lock.
  std::vector<std::pair<UCHAR, UCHAR>> majors;  // major, minor
  std::vector<ULONG> codes;
  std::vector<PFILE_OBJECT> files;
};

// Puts the driver on a PDO that logs whatever reaches it, so a test can tell a request the driver
// answered itself (nothing logged) from one it passed down. The device starts out not started; a
// test that needs it open calls MarkStarted first.
class DispatchTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    zk::PdoConfig config = UsbDevice();
    config.dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      {
        // The inner scope lets the lock go before the IRP is completed, so no completion work runs
        // while it is held.
        std::lock_guard<std::mutex> lock(bus.lock);
        bus.majors.emplace_back(stack->MajorFunction, stack->MinorFunction);
        // Parameters is a union, so the control code means something only for a device control
        // request. Other majors log 0, which keeps the vectors aligned.
        bus.codes.push_back(stack->MajorFunction == IRP_MJ_DEVICE_CONTROL
                                ? stack->Parameters.DeviceIoControl.IoControlCode
                                : 0);
        bus.files.push_back(stack->FileObject);
      }
      // Requests without a system buffer fall through to the plain success below. Swapping bytes 0
      // and 2 reverses exactly three bytes, so the input must hold at least that many: 1, 2, 3
      // becomes 3, 2, 1.
      if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
          irp->AssociatedIrp.SystemBuffer != nullptr) {
        // Answers a foreign request with its input reversed, 3 bytes.
        auto* b = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        std::swap(b[0], b[2]);
        return zk::CompleteAtBus(irp, STATUS_SUCCESS, 3);
      }
      return zk::CompleteAtBus(irp, STATUS_SUCCESS);
    };
    fdo = Add(config);
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // with a null fdo or ext.
    ASSERT_NE(fdo, nullptr);
    ext = Ext(fdo);
  }

  HANDLE Open(const char* name = "\\\\.\\zorvo-0001") {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  // A request header with the time-out and the five parameters.
  static std::vector<uint8_t> Header(int32_t timeout, uint32_t p1 = 0, uint32_t p5 = 0) {
    // p1 and p5 land in the first and last parameter, and the three between stay zero. The header
    // is six 32-bit words, 24 bytes, so the last parameter starts at byte 20.
    REQUEST_HEADER h{timeout, p1, 0, 0, 0, p5};
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  }

  // An empty vector goes down as a null pointer with length 0, which is how a case asks for no
  // buffer. The output vector keeps its size whatever comes back; only the returned count tells
  // how much was written.
  BOOL Control(HANDLE h, DWORD code, std::vector<uint8_t> in, std::vector<uint8_t>* out,
               DWORD* returned) {
    return DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           out->empty() ? nullptr : out->data(), static_cast<DWORD>(out->size()),
                           returned, nullptr);
  }

  BusLog bus;
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_EXTENSION ext = nullptr;
};

TEST_F(DispatchTest, ADeviceThatIsNotStartedCannotBeOpened) {
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  // The status tells the driver's own refusal from a failed name lookup, which the second name
  // below runs into.
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(ext->OpenCount, 0);
  EXPECT_EQ(Open("\\\\.\\zorvo-0002"), INVALID_HANDLE_VALUE) << "no such device";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DispatchTest, OpensAndClosesAreCountedAndNotPassedDown) {
  MarkStarted(fdo);
  HANDLE a = Open();
  HANDLE b = Open();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ext->OpenCount, 2);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(ext->OpenCount, 1);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(ext->OpenCount, 0);
  EXPECT_TRUE(bus.majors.empty()) << "create, cleanup and close of own handles stay here";
  // The I/O count rests at 1, not 0, when no request is in progress; the other tests rely on the
  // same resting value.
  EXPECT_EQ(ext->IoCount, 1) << "opens and closes are not counted as I/O";
}

// The device has no namespace: an open that names a path inside it is refused, so that no
// path escapes what the device's security allows for the device itself.
TEST_F(DispatchTest, AnOpenOfAPathInsideTheDeviceIsRefused) {
  // The device is started so that a refusal can come only from the path. A lone trailing backslash
  // already counts as a path inside the device.
  MarkStarted(fdo);
  for (const char* name :
       {"\\\\.\\zorvo-0001\\anything", "\\\\.\\zorvo-0001\\", "\\\\.\\zorvo-0001\\a\\b"}) {
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_ACCESS_DENIED) << name;
  }
  EXPECT_EQ(ext->OpenCount, 0);
  HANDLE plain = Open();
  ASSERT_NE(plain, INVALID_HANDLE_VALUE) << "the device itself still opens";
  CloseHandle(plain);
}

// An open that reaches a device object still being set up (its creator has not cleared
// DO_DEVICE_INITIALIZING) is refused before any driver sees it.
TEST_F(DispatchTest, AnOpenOfADeviceStillInitializingIsRefused) {
  // Started as well, so the initializing flag is the only thing left that can stop the open.
  MarkStarted(fdo);
  fdo->Flags |= DO_DEVICE_INITIALIZING;
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(ext->OpenCount, 0) << "the driver saw no create";
  fdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
}

TEST_F(DispatchTest, UnservedMajorFunctionsOnOwnHandlesAreNotSupported) {
  MarkStarted(fdo);
  // A file object opened on the driver's own device, as the I/O manager makes one.
  FILE_OBJECT own{};
  // This makes the requests count as the driver's own. With a file object of the PDO, or with
  // none, the other tests expect requests to go down instead.
  own.DeviceObject = fdo;
  for (UCHAR major :
       {UCHAR{IRP_MJ_READ}, UCHAR{IRP_MJ_WRITE}, UCHAR{IRP_MJ_INTERNAL_DEVICE_CONTROL},
        UCHAR{IRP_MJ_SHUTDOWN}, UCHAR{IRP_MJ_SYSTEM_CONTROL}}) {
    // The stack size of the driver's device also covers the devices below it, so a request wrongly
    // passed down would reach the PDO and show in the log.
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &own;
    irp->Tail.Overlay.OriginalFileObject = &own;
    // The returned status and the one left in the IRP are checked separately, since a dispatch
    // routine has to give the same value in both places.
    EXPECT_EQ(IofCallDriver(fdo, irp), STATUS_NOT_SUPPORTED) << int{major};
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    IoFreeIrp(irp);
  }
  EXPECT_TRUE(bus.majors.empty());
}

TEST_F(DispatchTest, ForeignRequestsPassDownUntouched) {
  MarkStarted(fdo);
  // A handle on the PDO below: its requests enter the driver's device first.
  UNICODE_STRING link;
  UNICODE_STRING target;
  RtlInitUnicodeString(&link, L"\\DosDevices\\pdo-1");
  RtlInitUnicodeString(&target, L"\\Device\\USBPDO-1");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  HANDLE h = Open("\\\\.\\pdo-1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> out(3);
  DWORD returned = 0;
  std::vector<uint8_t> in = {1, 2, 3};
  // The low two bits are 0, METHOD_BUFFERED, so the input reaches the PDO in the system buffer,
  // and the answer is copied back from there.
  const DWORD bufferedCode = 0x00221000;
  ASSERT_TRUE(Control(h, bufferedCode, in, &out, &returned));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1})) << "the PDO's answer, as it gave it";
  CloseHandle(h);
  ASSERT_EQ(bus.majors.size(), 4u);
  EXPECT_EQ(bus.majors[0].first, IRP_MJ_CREATE);
  EXPECT_EQ(bus.majors[1].first, IRP_MJ_DEVICE_CONTROL);
  EXPECT_EQ(bus.codes[1], bufferedCode);
  EXPECT_EQ(bus.majors[2].first, IRP_MJ_CLEANUP);
  EXPECT_EQ(bus.majors[3].first, IRP_MJ_CLOSE);
  // The create did pass through the driver's device, yet it must not be counted, or the open count
  // would no longer match the driver's own handles.
  EXPECT_EQ(ext->OpenCount, 0) << "a foreign open is not the driver's";
  EXPECT_EQ(ext->IoCount, 1);
}

TEST_F(DispatchTest, RequestsWithoutAFileObjectAndPlugAndPlayAndPowerGoDown) {
  for (UCHAR major : {UCHAR{IRP_MJ_PNP}, UCHAR{IRP_MJ_POWER}, UCHAR{IRP_MJ_DEVICE_CONTROL}}) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // Built as a device control request without buffers, then relabelled below with the major
    // under test. No file object is set, which is the case this test is about.
    PIRP irp = IoBuildDeviceIoControlRequest(0x00221000, fdo, nullptr, 0, nullptr, 0, FALSE, &done,
                                             &result);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    IoGetNextIrpStackLocation(irp)->MinorFunction = 0x07;
    // A PnP IRP has to start out with this status, so that a request no driver handles is reported
    // as such.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (major == IRP_MJ_POWER) {
      PoCallDriver(fdo, irp);
    } else {
      IofCallDriver(fdo, irp);
    }
    // The event and the status block are locals of this loop pass and are written at completion,
    // so the pass must not end before the IRP is done.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  ASSERT_EQ(bus.majors.size(), 3u);
  EXPECT_EQ(bus.majors[0], (std::pair<UCHAR, UCHAR>{IRP_MJ_PNP, 0x07}));
  EXPECT_EQ(bus.majors[1], (std::pair<UCHAR, UCHAR>{IRP_MJ_POWER, 0x07}));
  EXPECT_EQ(bus.majors[2].first, IRP_MJ_DEVICE_CONTROL);
}

TEST_F(DispatchTest, GetVersionAnswersWithoutAConfigurationAndKeepsWordsZeroAndFive) {
  MarkStarted(fdo);
  HANDLE h = Open();
  std::vector<uint8_t> out(24, 0xEE);
  DWORD returned = 0;
  // Words 3 and 4 come back zero whatever the caller sent in them.
  REQUEST_HEADER sent{-7, 99, 98, 97, 96, 0xABCDEF01};
  std::vector<uint8_t> in(sizeof sent);
  std::memcpy(in.data(), &sent, sizeof sent);
  ASSERT_TRUE(Control(h, IOCTL_ZORVO_GET_VERSION, in, &out, &returned));
  EXPECT_EQ(returned, 24u);
  REQUEST_HEADER answer;
  std::memcpy(&answer, out.data(), sizeof answer);
  EXPECT_EQ(answer.Timeout, -7);
  EXPECT_EQ(answer.Param1, 1u);
  EXPECT_EQ(answer.Param2, 2u);
  EXPECT_EQ(answer.Param3, 0u);
  EXPECT_EQ(answer.Param4, 0u);
  EXPECT_EQ(answer.Param5, 0xABCDEF01u);
  EXPECT_EQ(ext->IoCount, 1) << "released";
  EXPECT_TRUE(bus.majors.empty()) << "the device is not touched";
  CloseHandle(h);
}

TEST_F(DispatchTest, BufferChecksComeBeforeEveryCode) {
  MarkStarted(fdo);
  HANDLE h = Open();
  struct Case {
    const char* what;
    DWORD code;
    size_t in;
    size_t out;
    NTSTATUS status;
  };
  // The sizes sit on both sides of each limit: 23 against 24 bytes for the header, 65537 against
  // 65536 for the maximum. The claim with no output buffer gets as far as the configuration check,
  // so a missing output is not refused for every code.
  const Case cases[] = {
      {"23-byte input, version", IOCTL_ZORVO_GET_VERSION, 23, 24, STATUS_INVALID_PARAMETER},
      {"23-byte output, version", IOCTL_ZORVO_GET_VERSION, 24, 23, STATUS_INVALID_PARAMETER},
      {"23-byte input, bulk read", IOCTL_ZORVO_BULK_READ, 23, 64, STATUS_INVALID_PARAMETER},
      {"no buffers at all", IOCTL_ZORVO_RESET_DEVICE, 0, 0, STATUS_INVALID_PARAMETER},
      {"input above 64 KiB", IOCTL_ZORVO_GET_VERSION, 65537, 24, STATUS_INVALID_PARAMETER},
      {"output above 64 KiB", IOCTL_ZORVO_GET_VERSION, 24, 65537, STATUS_INVALID_PARAMETER},
      {"64 KiB input is allowed", IOCTL_ZORVO_GET_VERSION, 65536, 24, STATUS_SUCCESS},
      {"the unassigned function 0x811", ZORVO_CTL(0x811, 0), 24, 24, STATUS_INVALID_PARAMETER},
      {"a code of no one", 0x00220000, 24, 24, STATUS_INVALID_PARAMETER},
      {"a transfer before any configuration", IOCTL_ZORVO_BULK_READ, 24, 64,
       STATUS_INVALID_DEVICE_STATE},
      {"a claim before any configuration", IOCTL_ZORVO_CLAIM_INTERFACE, 24, 0,
       STATUS_INVALID_DEVICE_STATE},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.in, 0);
    std::vector<uint8_t> out(c.out, 0);
    // Preset to a value no case expects, so the 0 checked after a failure must have been written
    // by the call.
    DWORD returned = 99;
    const BOOL ok = Control(h, c.code, in, &out, &returned);
    EXPECT_EQ(ok != 0, c.status == STATUS_SUCCESS) << c.what;
    // The last status is looked at only after a failure, because a successful call need not
    // replace the one an earlier case left.
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(RtlGetLastNtStatus(), c.status) << c.what;
      EXPECT_EQ(returned, 0u) << c.what;
    }
    EXPECT_EQ(ext->IoCount, 1) << c.what << ": the count is balanced";
  }
  CloseHandle(h);
}

TEST_F(DispatchTest, ControlRequestsOnAStoppedDeviceFailWithInvalidDeviceState) {
  MarkStarted(fdo);
  HANDLE h = Open();
  ext->Started = 0;  // stopped, or surprise-removed, with the handle still open
  std::vector<uint8_t> out(24);
  DWORD returned = 0;
  EXPECT_FALSE(Control(h, IOCTL_ZORVO_GET_VERSION, Header(0), &out, &returned));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h)) << "a close still goes through";
  EXPECT_EQ(ext->OpenCount, 0);
}

TEST_F(DispatchTest, OnceRemovalBeganControlRequestsGetDeletePending) {
  MarkStarted(fdo);
  HANDLE h = Open();
  // Started stays set, so the delete-pending status can come only from the removal flag.
  ext->Removing = 1;
  std::vector<uint8_t> out(24);
  DWORD returned = 0;
  EXPECT_FALSE(Control(h, IOCTL_ZORVO_GET_VERSION, Header(0), &out, &returned));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_DELETE_PENDING);
  EXPECT_EQ(ext->IoCount, 1) << "the refused acquisition was given back";
  ext->Removing = 0;
  CloseHandle(h);
}

TEST_F(DispatchTest, ManyThreadsAskTheVersionAtOnce) {
  MarkStarted(fdo);
  std::vector<std::thread> threads;
  // The threads only count good answers; the checks run on the main thread after every join, when
  // the open count and the I/O count have settled.
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread has
    // its own handle and sends its own time-out and counter.
    threads.emplace_back([&, t] {
      HANDLE h = Open();
      for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> out(24);
        DWORD returned = 0;
        // Byte 20 is the low byte of the echoed last parameter. i stays below 200 and so fits in
        // it, which ties each answer to the request of the same pass; a mixed-up answer leaves the
        // total below 1600.
        if (Control(h, IOCTL_ZORVO_GET_VERSION, Header(t, 0, static_cast<uint32_t>(i)), &out,
                    &returned) &&
            returned == 24 && out[20] == static_cast<uint8_t>(i))
          answered++;
      }
      CloseHandle(h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8 * 200);
  EXPECT_EQ(ext->OpenCount, 0);
  EXPECT_EQ(ext->IoCount, 1);
}

}  // namespace
}  // namespace zorvo_test
