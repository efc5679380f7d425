// Requests in flight against what ends them: a request whose URB alone failed, a handle's
// cleanup, selections and resets that close pipes, query-stop and stop, a power-down, and
// the power-up of the first open. Each case checks what the caller got and what reached
// the device.
#include <atomic>
#include <optional>
#include <thread>

#include "bus_fixture.h"

namespace zorvo_test {
namespace {

using zbus::Answer;
using zbus::ScriptedDevice;

class InFlightTest : public BusTest {
 protected:
  // A bulk read on `handle` that stays pending until the device sends a packet.
  void StartRead(HANDLE handle, OVERLAPPED* overlapped, std::vector<uint8_t>* buffer) {
    StartPendingRead(handle, overlapped, buffer);
    ASSERT_TRUE(WaitUntil([&] { return device->Waiting() == 1; })) << "the read is at the device";
  }
  // A request that must be refused at once: sent overlapped, so that one the driver lets
  // through to a silent device shows as STATUS_PENDING (and is cancelled) instead of
  // hanging the test.
  NTSTATUS AnsweredAtOnce(DWORD code, std::vector<uint8_t> in, size_t out) {
    std::vector<uint8_t> buffer(out);
    OVERLAPPED overlapped{};
    DWORD returned = 0;
    if (DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()),
                        buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(out),
                        &returned, &overlapped))
      return STATUS_SUCCESS;
    if (GetLastError() != ERROR_IO_PENDING) return RtlGetLastNtStatus();
    CancelIo(h);
    (void)GetOverlappedResult(h, &overlapped, &returned, TRUE);
    return STATUS_PENDING;
  }
  // A bulk read of a packet already queued at the device: its bytes, or nothing when it
  // failed or did not end within the wait (it is then cancelled, not left hanging).
  std::optional<std::vector<uint8_t>> ReadQueued() {
    std::vector<uint8_t> in = Header(0, 0x82);
    std::vector<uint8_t> buffer(64);
    OVERLAPPED overlapped{};
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_ZORVO_BULK_READ, in.data(), 24, buffer.data(), 64, &returned,
                         &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
      if (!WaitUntil([&] { return Finished(overlapped); })) CancelIo(h);
      if (!GetOverlappedResult(h, &overlapped, &returned, TRUE)) return std::nullopt;
    }
    buffer.resize(returned);
    return buffer;
  }
  static NTSTATUS Ended(const OVERLAPPED& overlapped) {
    return static_cast<NTSTATUS>(
        static_cast<uint32_t>(__atomic_load_n(&overlapped.Internal, __ATOMIC_ACQUIRE)));
  }
  static bool Finished(const OVERLAPPED& overlapped) { return Ended(overlapped) != STATUS_PENDING; }
  // The device stalls every control request of this bRequest in the URB alone: the stack
  // completes its IRP with success.
  void StallInUrbOnly(uint8_t request) {
    device->onControl = [request](
                            const zbus::Setup& s,
                            const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if (s.request != request) return std::nullopt;
      Answer stalled = Answer::Stall();
      stalled.irpSucceeds = true;
      return ScriptedDevice::Reply::Now(stalled);
    };
  }
  size_t ControlRequestsOf(uint8_t request) const {
    size_t n = 0;
    for (const auto& s : device->Log()) n += s.control && s.setup.request == request ? 1 : 0;
    return n;
  }
};

TEST_F(InFlightTest, ARequestWithoutDataWhoseUrbAloneFailedFails) {
  Plug(AdapterLikeDevice());
  struct Case {
    const char* what;
    uint8_t request;  // the bRequest the device stalls
    DWORD code;
    std::vector<uint8_t> in;
    size_t out;
  };
  const Case cases[] = {
      {"SET_FEATURE", 3, IOCTL_ZORVO_SET_FEATURE, Header(1000, 0, 1, 0), 0},
      {"CLEAR_FEATURE", 1, IOCTL_ZORVO_CLEAR_FEATURE, Header(1000, 2, 0, 0x82), 0},
      {"a vendor request out without data", 0x42, IOCTL_ZORVO_CLASS_VENDOR_OUT,
       Header(1000, 2, 0, 0x42, 7, 0), 0},
      {"a class request in of no bytes", 0x43, IOCTL_ZORVO_CLASS_VENDOR_IN,
       Header(1000, 1, 1, 0x43, 0, 0), 0},
  };
  for (const Case& c : cases) {
    StallInUrbOnly(c.request);
    device->ClearLog();
    const Reply r = Call(c.code, c.in, c.out);
    EXPECT_FALSE(r.ok) << c.what << ": the device refused it";
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL) << c.what;
    EXPECT_EQ(ControlRequestsOf(c.request), 1u) << c.what << ": it did reach the device";
  }
  // The configuration the device refused is not taken as selected.
  StallInUrbOnly(9);
  const Reply refused = SelectConfiguration(1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_WRITE, Header(100, 0x02), 4).status, STATUS_INVALID_DEVICE_STATE)
      << "no pipe opened by the failed selection is used";
  device->onControl = nullptr;
  ASSERT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(ext->ConfigurationValue, 1u);
}

TEST_F(InFlightTest, AHandlesCleanupCancelsItsOwnTransfersOnlySoItsCloseComes) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartRead(h, &read, &buffer);
  Close(h);
  EXPECT_TRUE(WaitUntil([&] { return Finished(read); })) << "the silent device kept the read";
  if (!Finished(read)) {
    device->PushIn(0x82, {0});  // ends it, so that the test goes on to its end
    ASSERT_TRUE(WaitUntil([&] { return Finished(read); }));
  }
  EXPECT_EQ(Ended(read), STATUS_CANCELLED);
  EXPECT_TRUE(WaitUntil([&] { return Shared(ext->OpenCount) == 0; })) << "the close came";
  EXPECT_TRUE(WaitUntil([&] { return Shared(ext->Interfaces[0].Claimed) == 0; }))
      << "the last close gave the claim back";

  // With two handles, the one that closes takes only its own requests with it.
  h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE other = Open();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED mine{};
  std::vector<uint8_t> myBuffer;
  StartRead(h, &mine, &myBuffer);
  Close(other);
  ASSERT_TRUE(WaitUntil([&] { return Shared(ext->OpenCount) == 1; }));
  EXPECT_FALSE(Finished(mine));
  device->PushIn(0x82, {4, 5, 6});
  DWORD returned = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &mine, &returned, TRUE));
  EXPECT_EQ(returned, 3u);
}

// A stack whose cancel routine completes the request at once, inside the cleanup's
// IoCancelIrp: the driver's completion routine then runs on the cancelling thread.
TEST_F(InFlightTest, ACancelCompletedInsideIoCancelIrpEndsTheTransferOnce) {
  Plug(AdapterLikeDevice());
  bus->SetCancelCompletesAtOnce(true);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  HANDLE other = Open();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartRead(other, &read, &buffer);
  Close(other);
  ASSERT_TRUE(WaitUntil([&] { return Finished(read); }));
  EXPECT_EQ(Ended(read), STATUS_CANCELLED);
  EXPECT_TRUE(WaitUntil([&] { return Shared(ext->OpenCount) == 1; }));
}

TEST_F(InFlightTest, SelectionsAndResetsEndTheTransfersOnThePipesTheyClose) {
  struct Case {
    const char* what;
    DWORD code;
    std::vector<uint8_t> in;
  };
  const Case cases[] = {
      {"the interface selected again", IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 0)},
      {"the configuration set to 0", IOCTL_ZORVO_SELECT_CONFIGURATION, Header(1000, 0)},
      {"a reset of the device", IOCTL_ZORVO_RESET_DEVICE, Header(1000)},
  };
  Plug(AdapterLikeDevice());
  for (const Case& c : cases) {
    ASSERT_TRUE(SelectConfiguration(1).ok) << c.what;
    OVERLAPPED read{};
    std::vector<uint8_t> buffer;
    StartRead(h, &read, &buffer);
    device->ClearLog();
    const Reply r = Call(c.code, c.in, 0);
    EXPECT_TRUE(r.ok) << c.what << ": " << std::hex << r.status;
    ASSERT_TRUE(Finished(read)) << c.what << ": the read ended before the pipes closed";
    EXPECT_EQ(Ended(read), STATUS_CANCELLED) << c.what;
    EXPECT_GE(device->Cancels(), 1u) << c.what;
  }
  // After a reset (a port cycle: the device comes back unconfigured) the driver holds no
  // configuration, and selecting one goes to the device again.
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  device->ClearLog();
  ASSERT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(ControlRequestsOf(9), 1u) << "SET_CONFIGURATION was sent";
  EXPECT_EQ(bus->configurationValue(), 1u);
}

TEST_F(InFlightTest, QueryStopHoldsNewRequestsStopEndsThoseInFlightCancelStopResumes) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_EQ(zk::SendPnp(bus->pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  device->ClearLog();
  EXPECT_EQ(AnsweredAtOnce(IOCTL_ZORVO_BULK_READ, Header(100, 0x82), 64),
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(AnsweredAtOnce(IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1, 0, 0, 0), 18),
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Traffic(), 0u) << "nothing new reaches a device about to stop";
  EXPECT_TRUE(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).ok) << "the driver still answers";
  ASSERT_EQ(zk::SendPnp(bus->pdo(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  device->PushIn(0x82, {1});
  EXPECT_EQ(ReadQueued(), std::vector<uint8_t>{1}) << "resumed";

  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartRead(h, &read, &buffer);
  ASSERT_EQ(zk::StopDevice(bus->pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(Finished(read)) << "the stop went down only after the read ended";
  EXPECT_EQ(Ended(read), STATUS_CANCELLED);
  EXPECT_EQ(bus->PendingCount(), 0u);
  ASSERT_EQ(zk::StartDevice(bus->pdo()), STATUS_SUCCESS);
  device->PushIn(0x82, {2, 3});
  EXPECT_EQ(ReadQueued(), (std::vector<uint8_t>{2, 3}))
      << "the start after the stop lets requests through";
}

// Both ways a device power IRP comes: at PASSIVE_LEVEL to a power-pageable stack, and at
// DISPATCH_LEVEL to one that is not, where the driver's wait moves to a worker thread.
class PowerDownTest : public InFlightTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(PowerDownTest, EndsTheDriversOwnTransfersBeforeTheBusSeesD3) {
  zk::PdoConfig config = FunctionDriver();
  config.flags = GetParam();
  Plug(AdapterLikeDevice(), config);
  // As after a paging file's usage notification on a stack that may not page: the
  // driver's device gives its DO_POWER_PAGABLE up, and its power IRPs come at DISPATCH_LEVEL.
  if (GetParam() == 0) fdo->Flags &= ~static_cast<ULONG>(DO_POWER_PAGABLE);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartRead(h, &read, &buffer);
  // The bus reports a device put to sleep with requests still pending (a verifier finding).
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Shared(ext->CurrentPowerState) == PowerDeviceD3; }));
  EXPECT_TRUE(Finished(read));
  EXPECT_EQ(Ended(read), STATUS_CANCELLED);
  EXPECT_EQ(AnsweredAtOnce(IOCTL_ZORVO_BULK_READ, Header(100, 0x82), 64), STATUS_DEVICE_NOT_READY);
  zk::DrainSystemWorker();
  EXPECT_EQ(zk::WorkItemsOutstanding(), 0);
  ASSERT_EQ(zk::SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Shared(ext->CurrentPowerState) == PowerDeviceD0; }));
  device->PushIn(0x82, {7});
  EXPECT_EQ(ReadQueued(), std::vector<uint8_t>{7}) << "awake again";
}

INSTANTIATE_TEST_SUITE_P(Levels, PowerDownTest,
                         ::testing::Values(ULONG{DO_POWER_PAGABLE}, ULONG{0}),
                         [](const ::testing::TestParamInfo<ULONG>& level) {
                           return level.param != 0 ? "Passive" : "Dispatch";
                         });

TEST_F(InFlightTest, AFirstOpenWhoseDeviceCannotPowerUpFails) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(ext->CurrentPowerState, PowerDeviceD3);
  Close(h);
  ASSERT_TRUE(WaitUntil([&] { return Shared(ext->OpenCount) == 0; }));
  zk::SetPowerRequests(zk::PowerRequests::kRefused);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE) << "the device stayed in D3";
  EXPECT_EQ(ext->OpenCount, 0) << "the failed open keeps no count";
  zk::SetPowerRequests(zk::PowerRequests::kLater);
  HANDLE opened = Open();
  EXPECT_NE(opened, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0);
}

TEST_F(InFlightTest, AnIsochronousReadTakesEachPacketsOwnLengthAndStatus) {
  using D = ScriptedDevice;
  Plug(std::make_shared<D>(
      D::Device(0x1A92, 0x1001, 1),
      std::vector<std::vector<uint8_t>>{D::Configuration(1, {{0, 0, {{0x83, 1, 8}}}})}));
  ASSERT_TRUE(SelectConfiguration(1).ok);
  struct Case {
    const char* what;
    std::vector<Answer::Packet> packets;
    std::vector<uint8_t> expected;
  };
  // The controller's buffer: packet i's frame at i × 8, every byte naming its slot.
  std::vector<uint8_t> image(32);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x10 * (i / 8) + i % 8);
  const USBD_STATUS failed = USBD_STATUS_STALL_PID;
  const Case cases[] = {
      {"all full", {{8, 0}, {8, 0}, {8, 0}, {8, 0}}, {image.begin(), image.end()}},
      {"a short packet in the middle",
       {{8, 0}, {3, 0}, {8, 0}, {2, 0}},
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x11, 0x12,
        0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x30, 0x31}},
      {"a failed packet brings nothing",
       {{8, 0}, {8, failed}, {1, 0}, {0, 0}},
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x20}},
      {"a length past the slot is held to it",
       {{0, 0}, {200, 0}, {0, 0}, {0, 0}},
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
  };
  for (const Case& c : cases) {
    device->onTransfer = [&](uint8_t, uint32_t,
                             const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      Answer a = Answer::Ok(image);
      a.packets = c.packets;
      return ScriptedDevice::Reply::Now(a);
    };
    const Reply r = Call(IOCTL_ZORVO_ISO_READ, Header(1000, 0x83, 8), 32);
    EXPECT_TRUE(r.ok) << c.what;
    ASSERT_EQ(r.returned, c.expected.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + r.returned), c.expected)
        << c.what;
  }
}

// Whether `irp`, on its way to the bus, carries a bulk or interrupt transfer's URB.
bool CarriesTransfer(PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (next->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
      next->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
    return false;
  const auto* urb = static_cast<const URB*>(next->Parameters.Others.Argument1);
  return urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// A gate one thread waits at until the test opens it.
struct Gate {
  std::atomic<bool> reached{false};
  std::atomic<bool> open{false};
  void Wait() {
    reached = true;
    while (!open) std::this_thread::yield();
  }
};

TEST_F(InFlightTest, ASelectionWaitsWhileATransferIsBetweenItsPipesLookUpAndItsSend) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  Gate gate;
  zk::SetCallDriverHook([&](PDEVICE_OBJECT, PIRP irp) {
    if (CarriesTransfer(irp) && !gate.reached) gate.Wait();
  });
  OVERLAPPED read{};
  std::vector<uint8_t> buffer(64);
  std::thread reader([&] {
    std::vector<uint8_t> in = Header(0, 0x82);
    DWORD returned = 0;
    (void)DeviceIoControl(h, IOCTL_ZORVO_BULK_READ, in.data(), 24, buffer.data(), 64, &returned,
                          &read);
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
  device->ClearLog();
  std::atomic<std::thread::id> selector{};
  Reply selected;
  std::thread selection([&] {
    selector = std::this_thread::get_id();
    selected = Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 0), 0);
  });
  // Any of these states ends the wait: the selection stopped at the table, it waits for
  // the transfers on the interface's pipes to end, or it went on to the device. (Its read
  // of the interface's descriptor comes first, outside the table.)
  EXPECT_TRUE(WaitUntil([&] {
    const void* on = zk::ThreadWaitsOn(selector.load());
    return on == &ext->TableLock || on == &ext->TransferEnded || ControlRequestsOf(11) != 0;
  }));
  EXPECT_EQ(zk::ThreadWaitsOn(selector.load()), &ext->TableLock)
      << "the selection waits for the table while a transfer holds its pipe's handle";
  EXPECT_EQ(ControlRequestsOf(11), 0u);
  gate.open = true;
  reader.join();
  selection.join();
  zk::SetCallDriverHook(nullptr);
  EXPECT_TRUE(selected.ok);
  EXPECT_EQ(ControlRequestsOf(11), 1u);
  ASSERT_TRUE(Finished(read));
  EXPECT_EQ(Ended(read), STATUS_CANCELLED) << "the selection ended the read it let through";
}

TEST_F(InFlightTest, AnAnswerThatComesWhileItsTransferIsBeingCancelledIsDeliveredOnce) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  HANDLE other = Open();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartRead(other, &read, &buffer);
  Gate gate;
  zk::SetCancelHook([&](PIRP) {
    if (!gate.reached) gate.Wait();
  });
  std::thread closer([&] { Close(other); });
  ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
  // The device answers between the cleanup's cancel and the cancel routine's turn.
  device->PushIn(0x82, {1, 2, 3});
  ASSERT_TRUE(WaitUntil([&] { return device->Waiting() == 0; }));
  zk::DrainBusThread();
  EXPECT_FALSE(Finished(read)) << "the canceller still holds the transfer";
  gate.open = true;
  closer.join();
  zk::SetCancelHook(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Finished(read); }));
  EXPECT_EQ(Ended(read), STATUS_SUCCESS) << "the answer that came is not lost to the cancel";
  EXPECT_EQ(read.InternalHigh, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(WaitUntil([&] { return Shared(ext->OpenCount) == 1; }));
}

// The stack writes a URB when it completes it, at DISPATCH_LEVEL: one in paged pool is a
// finding even when nothing happens to page it out during the test.
TEST_F(InFlightTest, AUrbOrItsBufferInPagedPoolIsAFinding) {
  Plug(AdapterLikeDevice());
  struct Case {
    const char* what;
    POOL_TYPE urbPool;
    POOL_TYPE bufferPool;
    const char* finding;  // null: none
  };
  const Case cases[] = {{"both non-paged", NonPagedPoolNx, NonPagedPoolNx, nullptr},
                        {"the URB paged", PagedPool, NonPagedPoolNx, "URB in paged pool"},
                        {"the buffer paged", NonPagedPoolNx, PagedPool, "buffer in paged pool"}};
  for (const Case& c : cases) {
    ExpectedViolations v;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(c.urbPool, sizeof(URB), 0x74736554));
    void* data = ExAllocatePoolWithTag(c.bufferPool, 18, 0x74736554);
    ASSERT_NE(urb, nullptr);
    ASSERT_NE(data, nullptr);
    std::memset(urb, 0, sizeof(URB));
    _URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
    d.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    d.Hdr.Length = sizeof d;
    d.TransferBuffer = data;
    d.TransferBufferLength = 18;
    d.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    d.DescriptorType = 1;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bus->pdo(), nullptr, 0,
                                             nullptr, 0, TRUE, &done, &io);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IofCallDriver(bus->pdo(), irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(io.Status, STATUS_SUCCESS) << c.what;
    if (c.finding == nullptr) {
      EXPECT_TRUE(v.seen.empty()) << c.what;
    } else {
      EXPECT_TRUE(v.Saw(c.finding)) << c.what;
    }
    ExFreePool(data);
    ExFreePool(urb);
  }
}

// Between the power-down's drain and the device IRP's arrival below, the device is still
// in D0 as far as anyone can see: only the driver's hold keeps new requests from it.
TEST_F(InFlightTest, RequestsThatComeWhileThePowerDownIsUnderWayAreRefused) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  Gate gate;
  zk::SetCallDriverHook([&](PDEVICE_OBJECT target, PIRP irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (target == bus->pdo() && next->MajorFunction == IRP_MJ_POWER &&
        next->MinorFunction == IRP_MN_SET_POWER &&
        next->Parameters.Power.Type == DevicePowerState &&
        next->Parameters.Power.State.DeviceState == PowerDeviceD3 && !gate.reached)
      gate.Wait();
  });
  std::thread sleeper([] { EXPECT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS); });
  ASSERT_TRUE(WaitUntil([&] { return gate.reached.load(); }));
  EXPECT_EQ(Shared(ext->CurrentPowerState), PowerDeviceD0);
  device->ClearLog();
  EXPECT_EQ(AnsweredAtOnce(IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1, 0, 0, 0), 18),
            STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(AnsweredAtOnce(IOCTL_ZORVO_BULK_READ, Header(100, 0x82), 64), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Traffic(), 0u) << "nothing reached the device about to sleep";
  gate.open = true;
  sleeper.join();
  zk::SetCallDriverHook(nullptr);
  EXPECT_EQ(Shared(ext->CurrentPowerState), PowerDeviceD3);
}

}  // namespace
}  // namespace zorvo_test
