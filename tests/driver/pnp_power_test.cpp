// Plug and Play and power through the driver: removal with requests in flight, surprise
// removal, stop and restart, the capabilities on their way up, and the power requests that
// follow system power changes and the first open.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "bus_fixture.h"

namespace zorvo_test {
namespace {

using zk::PowerEvent;

// Index of the first event matching, or -1.
int Find(const std::vector<PowerEvent>& log, PowerEvent::Kind kind, PDEVICE_OBJECT device,
         ULONG state, int from = 0) {
  for (int i = from; i < static_cast<int>(log.size()); ++i) {
    const PowerEvent& e = log[static_cast<size_t>(i)];
    // A state of 0 matches any state, so a caller can ask whether an event of this kind happened
    // at all.
    if (e.kind == kind && e.device == device && (state == 0 || e.state == state)) return i;
  }
  return -1;
}

// Adds the link name to the bus fixture, in a form that can still be checked once the device is
// gone.
class PnpPowerTest : public BusTest {
 protected:
  // The driver's link name; taken while the device object lives (it is freed at removal).
  std::u16string Link() {
    // Built once from the device number, such as \DosDevices\zorvo-0001 for number 1, then kept.
    // The first call must come before the removal, because ext goes with the device object; later
    // calls no longer read it.
    if (link_.empty()) {
      char name[40];
      std::snprintf(name, sizeof name, "\\DosDevices\\zorvo-%04u",
                    static_cast<unsigned>(ext->DeviceNumber));
      link_ = zk::Wide(name);
    }
    return link_;
  }
  std::u16string link_;
};

TEST_F(PnpPowerTest, RemovalWaitsForAPendingReadAndDeletesTheLinkOnlyAfterIt) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  StartPendingRead(h, &read, &buffer);
  // Called for its effect only: it stores the name while ext is still valid, for the check after
  // the removal.
  Link();
  std::atomic<bool> removed{false};
  // On its own thread, since the remove request does not return until the pending read has let go
  // of its count.
  std::thread removal([&] {
    zk::SendPnp(bus->pdo(), IRP_MN_REMOVE_DEVICE);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "removal waits for the read";
  EXPECT_TRUE(zk::LinkExists(Link()));
  EXPECT_EQ(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).status, STATUS_INVALID_DEVICE_STATE)
      << "no new control request meanwhile";
  // Data on the endpoint finishes the read, whose release lets the removal go on. The read ends
  // normally with its 3 bytes, not cancelled.
  device->PushIn(0x82, {1, 2, 3});
  removal.join();
  DWORD returned = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &read, &returned, TRUE));
  EXPECT_EQ(returned, 3u);
  EXPECT_FALSE(zk::LinkExists(Link()));
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
}

TEST_F(PnpPowerTest, AfterASurpriseRemovalRequestsAndOpensFailAndTheLastCloseRemoves) {
  Plug(AdapterLikeDevice());
  bus->Unplug();
  zk::SurpriseRemoveDevice(bus->pdo());
  EXPECT_EQ(ext->Started, 0u);
  EXPECT_EQ(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_DEVICE_STATE);
  // This is also the first use of Link() in the test, so the name is stored before Close(h), which
  // sets off the removal and frees the device.
  EXPECT_TRUE(zk::LinkExists(Link())) << "names stay while a handle is open";
  EXPECT_EQ(zk::CompletedRemovals(), 0u);
  // The open handle held the removal back; this close is the last one, so the removal is complete
  // when it returns.
  Close(h);
  EXPECT_EQ(zk::CompletedRemovals(), 1u);
  EXPECT_FALSE(zk::LinkExists(Link()));
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
}

TEST_F(PnpPowerTest, AStopAndANewStartKeepConfigurationTableAndClaims) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
  ASSERT_EQ(zk::StopDevice(bus->pdo()), STATUS_SUCCESS);
  EXPECT_EQ(ext->Started, 0u);
  // The same write is sent again after the restart, where it succeeds without a new selection or
  // claim: the stop only closes the device to requests.
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_WRITE, Header(0, 0x02), 4).status, STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(zk::StartDevice(bus->pdo()), STATUS_SUCCESS);
  EXPECT_EQ(ext->Started, 1u);
  EXPECT_EQ(ext->ConfigurationValue, 1u);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u);
  EXPECT_TRUE(Call(IOCTL_ZORVO_BULK_WRITE, Header(0, 0x02), 4).ok);
}

TEST_F(PnpPowerTest, FunctionModeForcesSurpriseRemovalOkAndFilterModePassesItUnchanged) {
  struct Case {
    const char* what;
    bool functionMode;
    bool below;
    ULONG expected;
  };
  const Case cases[] = {{"function mode over a bus that says no", true, false, 1},
                        {"filter mode over a bus that says no", false, false, 0},
                        {"filter mode over a bus that says yes", false, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default bus configuration gives filter mode and FunctionDriver() gives function mode, as
    // the FilterMode check below confirms.
    zk::PdoConfig config = c.functionMode ? FunctionDriver() : zk::PdoConfig{};
    config.surpriseRemovalOK = c.below;
    Plug(AdapterLikeDevice(), config);
    EXPECT_EQ(ext->FilterMode, c.functionMode ? 0u : 1u);
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    // The bus fills in its own SurpriseRemovalOK and the driver sees the structure on the way back
    // up. In the first case the bus says 0 and the caller reads 1; in filter mode the bus's answer
    // arrives as it was.
    EXPECT_EQ(zk::SendPnp(bus->pdo(), IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, c.expected);
    EXPECT_EQ(ext->DeviceStateMap[PowerSystemSleeping3], PowerDeviceD3);
    Close(h);
    bus.reset();
  }
}

TEST_F(PnpPowerTest, SleepAnnouncesD3BeforeItGoesDownAndWakeAnnouncesD0AfterItCompletes) {
  zk::PdoConfig config = FunctionDriver();
  config.deviceStates[PowerSystemSleeping3] = PowerDeviceD3;
  Plug(AdapterLikeDevice(), config);
  // Drops what the start logged, so the events found below belong to this transition.
  zk::ClearPowerLog();
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD3);
  auto log = zk::PowerLog();
  PDEVICE_OBJECT pdo = bus->pdo();
  const int request = Find(log, PowerEvent::kRequest, pdo, PowerDeviceD3);
  const int announced = Find(log, PowerEvent::kSetPowerState, fdo, PowerDeviceD3);
  // A state of 0 would also match an earlier power IRP at the bus, so the search starts at the
  // device request. The max keeps the start index valid when no request was found, leaving the
  // failure to the assertion below.
  const int atBus = Find(log, PowerEvent::kStartNextPowerIrp, pdo, 0, std::max(request, 0));
  ASSERT_GE(request, 0) << "the system request is followed by a device request for D3";
  ASSERT_GE(announced, 0);
  ASSERT_GE(atBus, 0);
  EXPECT_LT(request, announced);
  EXPECT_LT(announced, atBus) << "D3 is announced before the request goes down";

  zk::ClearPowerLog();
  ASSERT_EQ(zk::SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0);
  // The log is a copy taken at the time of the call, so it has to be fetched again after the wake.
  log = zk::PowerLog();
  const int wakeRequest = Find(log, PowerEvent::kRequest, pdo, PowerDeviceD0);
  const int wakeAtBus = Find(log, PowerEvent::kStartNextPowerIrp, pdo, 0, std::max(wakeRequest, 0));
  const int wakeAnnounced = Find(log, PowerEvent::kSetPowerState, fdo, PowerDeviceD0);
  ASSERT_GE(wakeRequest, 0);
  ASSERT_GE(wakeAnnounced, 0);
  EXPECT_LT(wakeAtBus, wakeAnnounced) << "D0 is announced after the stack powered up";
}

TEST_F(PnpPowerTest, TheFirstOpenInD3WaitsForD0AndASecondOpenRequestsNoPower) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(ext->CurrentPowerState, PowerDeviceD3);
  // Gives up the handle that came with the plug-in, so that the next open is again the first.
  Close(h);
  zk::ClearPowerLog();
  HANDLE first = Open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0) << "the open waited for D0";
  EXPECT_GE(Find(zk::PowerLog(), PowerEvent::kRequestDone, bus->pdo(), PowerDeviceD0), 0);
  zk::ClearPowerLog();
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // State 0 covers requests for any power state: the second open must ask for none at all.
  EXPECT_EQ(Find(zk::PowerLog(), PowerEvent::kRequest, bus->pdo(), 0), -1);
}

// Requests that come while the device is in D3 fail at once and reach nothing; what stays
// in the driver still works, and everything does again after the wake.
TEST_F(PnpPowerTest, RequestsToASleepingDeviceFailAndReachNothing) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_EQ(ext->CurrentPowerState, PowerDeviceD3);
  // Clears the traffic of the selection above, so the zero expected below counts only the refused
  // requests.
  device->ClearLog();
  // The system IRP is answered before the driver's callback lets its own count go: the
  // transition has settled once only the device's own count is left.
  ASSERT_TRUE(WaitUntil([&] { return Shared(ext->IoCount) == 1; }));
  // The baseline is 1. After six refusals it must be unchanged, for a count left behind by any of
  // them would make a later removal wait forever.
  const LONG idle = ext->IoCount;
  const RequestCase cases[] = {
      {"a bulk read", IOCTL_ZORVO_BULK_READ, Header(100, 0x82), 64},
      {"a bulk write", IOCTL_ZORVO_BULK_WRITE, Header(100, 0x02), 8},
      {"a descriptor read", IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1, 0, 0, 0), 18},
      {"a vendor request", IOCTL_ZORVO_CLASS_VENDOR_IN, Header(100, 2, 0, 1, 0, 0), 8},
      {"a pipe reset", IOCTL_ZORVO_RESET_PIPE, Header(100, 0x82), 0},
      {"a selection", IOCTL_ZORVO_SELECT_CONFIGURATION, Header(100, 0), 0},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(Call(c.code, c.in, c.out).status, STATUS_DEVICE_NOT_READY) << c.what;
  }
  EXPECT_EQ(Traffic(), 0u) << "nothing went to the sleeping device";
  EXPECT_EQ(ext->IoCount, idle) << "a refused request keeps no count against the removal";
  // The version and the claim are answered from the driver's own state, so they need no awake
  // device.
  EXPECT_TRUE(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).ok);
  EXPECT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);

  ASSERT_EQ(zk::SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
  // Queued before the read is sent, so the read finds 3 bytes and ends short of its 64.
  device->PushIn(0x82, {1, 2, 3});
  const Reply read = Call(IOCTL_ZORVO_BULK_READ, Header(1000, 0x82), 64);
  EXPECT_TRUE(read.ok) << "awake again";
  EXPECT_EQ(read.returned, 3u);
}

TEST_F(PnpPowerTest, WithoutCapabilitiesASystemChangeRequestsNoDevicePower) {
  zk::PdoConfig config = FunctionDriver();
  config.capabilitiesStatus = STATUS_UNSUCCESSFUL;
  Plug(AdapterLikeDevice(), config);
  // The failed query leaves the map without a device state for S3, so the driver has nothing to
  // ask for and the device stays in D0 through the system's sleep.
  EXPECT_EQ(ext->DeviceStateMap[PowerSystemSleeping3], PowerDeviceUnspecified);
  zk::ClearPowerLog();
  ASSERT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(Find(zk::PowerLog(), PowerEvent::kRequest, bus->pdo(), 0), -1);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0);
}

TEST_F(PnpPowerTest, APowerRequestAfterRemovalBeganGetsDeletePendingAndStartsTheNext) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(SelectConfiguration(1).ok);
  OVERLAPPED read{};
  std::vector<uint8_t> buffer;
  // The pending read keeps the removal in its wait, which holds open the moment this test needs:
  // Removing is set, yet the device is still attached.
  StartPendingRead(h, &read, &buffer);
  std::thread removal([&] { zk::SendPnp(bus->pdo(), IRP_MN_REMOVE_DEVICE); });
  ASSERT_TRUE(WaitUntil([&] { return ext->Removing != 0; }));
  zk::ClearPowerLog();
  struct Result {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
  } result;
  // Before the request is made, because the callback may run before PoRequestPowerIrp returns.
  KeInitializeEvent(&result.done, NotificationEvent, FALSE);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // Captures nothing, so it can serve as a plain function pointer; the result travels through the
  // context. That points to this stack frame, which is why the test waits for the event before
  // going on.
  auto callback = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
    auto* r = static_cast<Result*>(context);
    r->status = io->Status;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
  };
  ASSERT_EQ(PoRequestPowerIrp(bus->pdo(), IRP_MN_SET_POWER, d3, callback, &result, nullptr),
            STATUS_PENDING);
  KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
  // Even a refused power IRP has to start the next one, or later power IRPs for the device would
  // stay queued.
  EXPECT_GE(Find(zk::PowerLog(), PowerEvent::kStartNextPowerIrp, fdo, 0), 0);
  // No state may be announced for a request that never took effect.
  EXPECT_EQ(Find(zk::PowerLog(), PowerEvent::kSetPowerState, fdo, 0), -1);
  // One byte ends the read, which releases the last request count and lets the removal finish for
  // the join.
  device->PushIn(0x82, {1});
  removal.join();
  DWORD returned = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &read, &returned, TRUE));
}

TEST_F(PnpPowerTest, AQueryRemoveIsRefusedWhileAHandleIsOpen) {
  Plug(AdapterLikeDevice());
  EXPECT_EQ(zk::RemoveDevice(bus->pdo()), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ext->Started, 1u) << "no IRP reached the driver";
  EXPECT_TRUE(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).ok);
  Close(h);
  EXPECT_EQ(zk::RemoveDevice(bus->pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
}

TEST_F(PnpPowerTest, AStartThatFailedBelowLeavesTheDeviceClosedAndTheRemovalFollows) {
  zk::PdoConfig config = FunctionDriver();
  config.startStatus = STATUS_INSUFFICIENT_RESOURCES;
  // The device is set up step by step here, so that the start request can be sent alone and its
  // effect seen before anything is removed.
  device = AdapterLikeDevice();
  bus = std::make_unique<zbus::BusDevice>(device, config);
  ASSERT_EQ(zk::AddDevice(driver, bus->pdo()), STATUS_SUCCESS);
  ASSERT_EQ(zk::DevicesOf(driver).size(), 1u);
  fdo = zk::DevicesOf(driver)[0];
  ext = Ext(fdo);
  // The start alone, as the driver sees it before the manager's removal.
  EXPECT_EQ(zk::SendPnp(bus->pdo(), IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ext->Started, 0u);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_DEVICE_STATE);
  // The whole of it: the manager removes the driver's device after the failed start.
  EXPECT_EQ(zk::StartDevice(bus->pdo()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
  // The name is written out because Link() would read ext, which went with the device.
  EXPECT_FALSE(zk::LinkExists(zk::Wide("\\DosDevices\\zorvo-0001")));
}

TEST_F(PnpPowerTest, ASystemPowerIrpThatFailsBelowAsksForNoDevicePower) {
  zk::PdoConfig config = FunctionDriver();
  config.powerStatus = STATUS_UNSUCCESSFUL;
  Plug(AdapterLikeDevice(), config);
  zk::ClearPowerLog();
  // The bus fails the system IRP itself, and that status comes back unchanged. The driver asks for
  // device power only after a success from below, so it stays in D0 and keeps serving.
  EXPECT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Find(zk::PowerLog(), PowerEvent::kRequest, bus->pdo(), 0), -1);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0);
  EXPECT_TRUE(Call(IOCTL_ZORVO_GET_VERSION, Header(0), 24).ok) << "the device still serves";
}

// A driver may fail a query but never a system set-power IRP: whatever becomes of the
// device power request it makes in answer, the system goes on.
struct DeviceRequestFate {
  const char* what;
  zk::PowerRequests requests;
  NTSTATUS deviceStatus;
  // The driver's recorded state after the sleep: D3 only if the device IRP succeeded, otherwise
  // still D0 although the system went to sleep.
  DEVICE_POWER_STATE after;
};
class SystemSetPowerTest : public PnpPowerTest,
                           public ::testing::WithParamInterface<DeviceRequestFate> {};

TEST_P(SystemSetPowerTest, SucceedsWhateverBecomesOfTheDeviceRequest) {
  const DeviceRequestFate& c = GetParam();
  zk::PdoConfig config = FunctionDriver();
  config.devicePowerStatus = c.deviceStatus;
  Plug(AdapterLikeDevice(), config);
  // Set only after the plug-in, so that the start runs under the default way of handling requests.
  zk::SetPowerRequests(c.requests);
  EXPECT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS) << c.what;
  EXPECT_EQ(ext->CurrentPowerState, c.after) << c.what;
  // Restores only how requests are handled, for the wake. The bus keeps the device power status
  // configured above, so in the second case the wake too must succeed over a failing device IRP.
  zk::SetPowerRequests(zk::PowerRequests::kLater);
  EXPECT_EQ(zk::SetSystemPower(PowerSystemWorking), STATUS_SUCCESS) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Fates, SystemSetPowerTest,
    ::testing::Values(DeviceRequestFate{"the power manager refuses the device request",
                                        zk::PowerRequests::kRefused, STATUS_SUCCESS, PowerDeviceD0},
                      DeviceRequestFate{"the device IRP fails below", zk::PowerRequests::kLater,
                                        STATUS_UNSUCCESSFUL, PowerDeviceD0},
                      DeviceRequestFate{"the device IRP and its callback finish inside the request",
                                        zk::PowerRequests::kAtOnce, STATUS_SUCCESS,
                                        PowerDeviceD3}));

// A bus whose device power IRPs wait until the test lets them go.
class HeldPowerTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    zk::PdoConfig config = UsbDevice();
    config.deviceKey["SurpriseRemovalOK"] = zk::RegistryValue::Dword(1);
    config.dispatch = [this](PDEVICE_OBJECT self, PIRP irp) -> NTSTATUS {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      // Only set-power IRPs for the device state are held. System power IRPs go on to the usual
      // bus answer below, so what delays them is the driver alone.
      if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
          stack->Parameters.Power.Type == DevicePowerState) {
        // Marked before it is published in held: from that moment the test's thread may take the
        // IRP and complete it, after which it must not be touched here.
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
      }
      if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER)
        return zk::AnswerAtBus(self, irp);
      // Looked up for each request, so a test can set it after SetUp, before it sends anything.
      if (onRequest) return onRequest(irp);
      return zk::CompleteAtBus(irp, STATUS_NOT_SUPPORTED);
    };
    pdo = zk::CreatePdo(config);
    ASSERT_EQ(zk::AddDevice(driver, pdo), STATUS_SUCCESS);
    fdo = zk::DevicesOf(driver).at(0);
    ASSERT_EQ(zk::StartDevice(pdo), STATUS_SUCCESS);
  }
  void Release() {
    // The exchange takes the IRP and empties the slot in one step, so it is completed once and the
    // next WaitUntil sees only a new IRP.
    PIRP irp = held.exchange(nullptr);
    ASSERT_NE(irp, nullptr);
    // Comes before the completion, after which the IRP may no longer be used.
    PoStartNextPowerIrp(irp);
    zk::CompleteAtBus(irp, STATUS_SUCCESS);
  }
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  // Atomic because the dispatch fills it on whichever thread sends the IRP while the test's thread
  // polls it.
  std::atomic<PIRP> held{nullptr};
  std::function<NTSTATUS(PIRP)> onRequest;
};

TEST_F(HeldPowerTest, TheSystemPowerIrpIsHeldUntilTheDevicePowerIrpItAskedForIsDone) {
  zk::ClearPowerLog();
  std::atomic<bool> returned{false};
  // SetSystemPower returns only when the system IRP is done, and that waits for Release(), so
  // calling it on this thread would block for good.
  std::thread sleeper([&] {
    EXPECT_EQ(zk::SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    returned = true;
  });
  if (!WaitUntil([&] { return held.load() != nullptr; })) {
    // FAIL returns from the test, and destroying a thread that was not joined would end the whole
    // program.
    sleeper.join();
    FAIL() << "the sleep asked for no device power IRP";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned) << "the system IRP waits for the device IRP";
  Release();
  sleeper.join();
  const auto log = zk::PowerLog();
  const int deviceDone = Find(log, PowerEvent::kRequestDone, pdo, PowerDeviceD3);
  const int systemDone = Find(log, PowerEvent::kSystemIrpDone, pdo, 0);
  ASSERT_GE(deviceDone, 0);
  ASSERT_GE(systemDone, 0);
  // The order in the log is the proof proper: the device request was done first, and only then the
  // system IRP.
  EXPECT_LT(deviceDone, systemDone);
  EXPECT_EQ(Ext(fdo)->CurrentPowerState, PowerDeviceD3);
  // The wake, released at once, leaves the lanes free.
  std::thread waker([&] { EXPECT_EQ(zk::SetSystemPower(PowerSystemWorking), STATUS_SUCCESS); });
  if (!WaitUntil([&] { return held.load() != nullptr; })) {
    waker.join();
    FAIL() << "the wake asked for no device power IRP";
  }
  Release();
  waker.join();
  EXPECT_EQ(Ext(fdo)->CurrentPowerState, PowerDeviceD0);
  zk::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
}

TEST_F(HeldPowerTest, ARemovalWaitsForAnIrpTheDriverIsPassingDown) {
  KEVENT entered;
  KEVENT release;
  KeInitializeEvent(&entered, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // Another driver's request, still inside the device below when the removal comes.
  onRequest = [&](PIRP irp) {
    KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
    // Keeps the sender's IRP inside the bus dispatch, so the driver's call to the lower device has
    // not returned and its count is still held.
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    return zk::CompleteAtBus(irp, STATUS_SUCCESS);
  };
  std::thread sender([&] {
    IO_STATUS_BLOCK io{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(0x00220003, fdo, nullptr, 0, nullptr, 0, TRUE, &done, &io);
    IofCallDriver(fdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  });
  // Ensures that the IRP has passed through the driver before the removal starts; otherwise the
  // removal could come first and the request be refused.
  KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> removed{false};
  std::thread removal([&] {
    zk::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "the driver's device stays attached while it passes an IRP down";
  EXPECT_EQ(zk::DevicesOf(driver).size(), 1u);
  // Lets the bus complete the IRP. The driver's call then returns and gives up its count, which is
  // what the removal is waiting for.
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  sender.join();
  removal.join();
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
}

}  // namespace
}  // namespace zorvo_test
