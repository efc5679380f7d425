// The transfer engine and the whole control contract, against a scripted device on the
// emulated bus: what reaches the device, the statuses and byte counts callers get back.
#include <atomic>
#include <chrono>
#include <thread>

#include "bus_fixture.h"

namespace zorvo_test {
namespace {

using zbus::Answer;
using zbus::ScriptedDevice;

// Adds one helper to the bus fixture, run once per failure mode by
// RequestsTheBusFailsEndWithItsStatus. A fatal assertion inside the helper returns from the helper
// only, so the calling loop still closes the handle and takes the bus down.
class TransferTest : public BusTest {
 protected:
  void ExpectRequestsFailedBelow(bool urbUntouched);
};

// All cases run in turn on one plugged device that never gets a configuration, so each must leave
// the state as it found it. The reads into nothing expect STATUS_INVALID_PARAMETER although no
// configuration is selected: the empty buffer is refused ahead of the missing configuration.
TEST_F(TransferTest, RequestsOutsideTheirRangeFailWithTheirStatusAndMakeNoTraffic) {
  Plug(AdapterLikeDevice());
  struct Case {
    const char* what;
    DWORD code;
    std::vector<uint8_t> in;
    // Size of the output buffer. The length checks measure it: a status needs 2 bytes, so the case
    // that offers 1 is refused.
    size_t out;
    NTSTATUS status;
  };
  // A header with nothing behind it. The data of a descriptor write follows the header in the
  // input buffer, so this one has a length of 0.
  std::vector<uint8_t> descriptorWrite = Header(100, 2, 0, 0, 0);
  const Case cases[] = {
      {"bulk read before a configuration", IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 64,
       STATUS_INVALID_DEVICE_STATE},
      {"bulk write before a configuration", IOCTL_ZORVO_BULK_WRITE, Header(0, 0x02), 4,
       STATUS_INVALID_DEVICE_STATE},
      {"interface selection before a configuration", IOCTL_ZORVO_SELECT_INTERFACE,
       Header(100, 0, 0), 0, STATUS_INVALID_DEVICE_STATE},
      {"interface query before a configuration", IOCTL_ZORVO_GET_INTERFACE, Header(100, 0), 1,
       STATUS_INVALID_DEVICE_STATE},
      {"pipe abort before a configuration", IOCTL_ZORVO_ABORT_PIPE, Header(100, 0x82), 0,
       STATUS_INVALID_DEVICE_STATE},
      {"pipe reset before a configuration", IOCTL_ZORVO_RESET_PIPE, Header(100, 0x82), 0,
       STATUS_INVALID_DEVICE_STATE},
      {"release before a configuration", IOCTL_ZORVO_RELEASE_INTERFACE, Header(0, 0), 0,
       STATUS_INVALID_DEVICE_STATE},
      {"bulk read into nothing", IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 0,
       STATUS_INVALID_PARAMETER},
      {"isochronous read into nothing", IOCTL_ZORVO_ISO_READ, Header(0, 0x83, 8), 0,
       STATUS_INVALID_PARAMETER},
      {"status into one byte", IOCTL_ZORVO_GET_STATUS, Header(100, 0, 0), 1,
       STATUS_INVALID_PARAMETER},
      {"status of recipient 4", IOCTL_ZORVO_GET_STATUS, Header(100, 4, 0), 2,
       STATUS_INVALID_PARAMETER},
      {"descriptor of recipient 3", IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1, 0, 0, 3), 18,
       STATUS_INVALID_PARAMETER},
      {"descriptor into nothing", IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1), 0,
       STATUS_INVALID_PARAMETER},
      {"descriptor write without data", IOCTL_ZORVO_SET_DESCRIPTOR, descriptorWrite, 0,
       STATUS_INVALID_PARAMETER},
      {"feature to recipient 4", IOCTL_ZORVO_SET_FEATURE, Header(100, 4, 1, 0), 0,
       STATUS_INVALID_PARAMETER},
      {"feature clear to recipient 0x100", IOCTL_ZORVO_CLEAR_FEATURE, Header(100, 0x100, 1, 0), 0,
       STATUS_INVALID_PARAMETER},
      {"request type 0", IOCTL_ZORVO_CLASS_VENDOR_IN, Header(100, 0, 0, 1, 0, 0), 4,
       STATUS_INVALID_PARAMETER},
      {"request type 3", IOCTL_ZORVO_CLASS_VENDOR_OUT, Header(100, 3, 0, 1, 0, 0), 0,
       STATUS_INVALID_PARAMETER},
      {"vendor request to recipient 4", IOCTL_ZORVO_CLASS_VENDOR_OUT, Header(100, 2, 4, 1), 0,
       STATUS_INVALID_PARAMETER},
      {"configuration value not offered", IOCTL_ZORVO_SELECT_CONFIGURATION, Header(100, 3), 0,
       STATUS_INVALID_PARAMETER},
      {"configuration value 0x101 is not 1", IOCTL_ZORVO_SELECT_CONFIGURATION, Header(100, 0x101),
       0, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The log is emptied per case, so the traffic counted below belongs to this request alone.
    device->ClearLog();
    const Reply r = Call(c.code, c.in, c.out);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.returned, 0u) << c.what;
    // Selecting a configuration has to read descriptors to learn which values the device offers,
    // so a refused value may cause traffic. The next test pins down exactly which reads those are.
    const bool readsDescriptors = c.code == IOCTL_ZORVO_SELECT_CONFIGURATION;
    if (!readsDescriptors) {
      EXPECT_EQ(Traffic(), 0u) << c.what << ": no USB traffic";
    }
    EXPECT_EQ(ext->ConfigurationValue, 0u) << c.what;
    // The count is 1 at rest and 2 with one transfer in flight, so a refused request that kept its
    // count would show here as 2.
    EXPECT_EQ(ext->IoCount, 1) << c.what << ": the count is balanced";
  }
}

// The device offers the values 1 and 2 and the caller asks for 3. The driver must look at both
// headers before it can refuse, and since neither matches it has no reason to fetch a whole
// configuration.
TEST_F(TransferTest, AValueNotOfferedReadsTheDeviceDescriptorAndEveryHeaderOnly) {
  using D = ScriptedDevice;
  Plug(std::make_shared<D>(
      D::Device(0x1A92, 0x1001, 2),
      std::vector<std::vector<uint8_t>>{D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}}),
                                        D::Configuration(2, {{0, 0, {{0x81, 3, 8}}}})}));
  EXPECT_EQ(SelectConfiguration(3).status, STATUS_INVALID_PARAMETER);
  const auto log = device->Log();
  // Fatal, because the lines below index the log: one device descriptor plus two headers.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.value, 0x0100) << "the device descriptor";
  // The whole device descriptor, which holds the number of configurations and so tells how many
  // headers there are to read.
  EXPECT_EQ(log[0].setup.length, 18);
  // The high byte is the descriptor type and the low byte an index counted from 0, while
  // configuration values here count from 1: index 0 holds value 1, and 0x0201 below is index 1
  // with value 2.
  EXPECT_EQ(log[1].setup.value, 0x0200) << "configuration 0's header";
  // The 9 bytes of the header already include the configuration value, so they are enough to
  // compare with the caller's.
  EXPECT_EQ(log[1].setup.length, 9);
  EXPECT_EQ(log[2].setup.value, 0x0201) << "configuration 1's header";
  EXPECT_EQ(log[2].setup.length, 9);
}

TEST_F(TransferTest, BulkTransfersFindTheirPipesOnceAConfigurationIsSelected) {
  Plug(AdapterLikeDevice());
  // Taken before the first transfer and compared after the last, so that mapping the caller's
  // buffer in any of the transfers between would show.
  const uint64_t mappedBefore = zk::MdlBytesMappedByDrivers();
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  EXPECT_EQ(ext->ConfigurationValue, 1u);

  std::vector<uint8_t> in = Header(0, 0x02);
  Reply w;
  w.out = {1, 2, 3, 4, 5};
  // The data of a bulk write travels in the output buffer (in-direct).
  w.ok = DeviceIoControl(h, IOCTL_ZORVO_BULK_WRITE, in.data(), 24, w.out.data(), 5, &w.returned,
                         nullptr);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.returned, 5u);
  const auto log = device->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().endpoint, 0x02);
  EXPECT_EQ(log.back().out, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  // The data is queued before the read, so the read finds it waiting. It asks for 64 bytes and
  // gets 3: a short transfer is a success with the smaller count.
  device->PushIn(0x82, {9, 8, 7});
  const Reply r = Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 64);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.returned, 3u);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 3),
            (std::vector<uint8_t>{9, 8, 7}));

  // The largest transfer a caller can ask for goes through: the pipes were opened for it,
  // not for the stack's default of one page.
  const Reply largest = Call(IOCTL_ZORVO_BULK_WRITE, Header(1000, 0x02), ZORVO_MAX_BUFFER);
  EXPECT_TRUE(largest.ok) << std::hex << largest.status;
  EXPECT_EQ(largest.returned, static_cast<DWORD>(ZORVO_MAX_BUFFER));

  // Addresses are whole words: 0x182 does not name 0x82; 0x81 is not there at all.
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x182), 64).status, STATUS_INVALID_PARAMETER);
  // With a configuration selected, an unknown address is a bad parameter; the same request before
  // a selection ends with STATUS_INVALID_DEVICE_STATE instead.
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x81), 64).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(zk::MdlBytesMappedByDrivers(), mappedBefore) << "the driver touched no transfer data";
}

TEST_F(TransferTest, NoPoolForATransferFailsItWithNoMemoryAndChangesNothing) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  device->ClearLog();
  // Set only after the selection, which needs pool itself, so that the failure falls on the read.
  zk::FailNextAllocations(1);
  const Reply r = Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 8);
  // Disarmed at once, so that no failure left over can reach the second read.
  zk::FailNextAllocations(0);
  EXPECT_EQ(r.status, STATUS_NO_MEMORY);
  EXPECT_EQ(r.returned, 0u);
  EXPECT_EQ(Traffic(), 0u);
  EXPECT_EQ(ext->IoCount, 1);
  // No block of the driver's outlives the request it was taken for, so 0 also shows that the
  // selection gave back its own.
  EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u);
  device->PushIn(0x82, {1});
  EXPECT_TRUE(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 8).ok) << "the next one works";
}

// An empty write is a real transfer, unlike an empty read, which is refused. The single log entry
// of length 0 shows that the driver passed it down and did not complete it by itself.
TEST_F(TransferTest, ABulkWriteWithoutDataSendsAZeroLengthPacket) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  device->ClearLog();
  const Reply r = Call(IOCTL_ZORVO_BULK_WRITE, Header(0, 0x02), 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.returned, 0u);
  const auto log = device->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].endpoint, 0x02);
  EXPECT_EQ(log[0].length, 0u);
}

// Nothing is queued on the endpoint, so both reads stay in flight until something ends them: the
// first by CancelIoEx, the second by aborting its pipe. Both must end as cancelled and give back
// their count and their pool.
TEST_F(TransferTest, PendingTransfersEndByCancelOrPipeAbortAndFreeEverything) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  // The time-out of 0 does not end a bulk read, though it cancels a control request at once: this
  // read is still pending afterwards.
  std::vector<uint8_t> in = Header(0, 0x82);
  std::vector<uint8_t> buffer(64);
  OVERLAPPED first{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_ZORVO_BULK_READ, in.data(), 24, buffer.data(), 64,
                               &returned, &first));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(ext->IoCount, 2) << "a transfer in flight holds a count";
  // Success means only that the cancel was requested. The waiting GetOverlappedResult below sees
  // the request finished, which must happen before the second read uses the same buffer.
  EXPECT_TRUE(CancelIoEx(h, &first));
  EXPECT_FALSE(GetOverlappedResult(h, &first, &returned, TRUE));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
  EXPECT_EQ(returned, 0u);

  OVERLAPPED second{};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_ZORVO_BULK_READ, in.data(), 24, buffer.data(), 64,
                               &returned, &second));
  // Sent on the same handle while the read is pending, so a pending transfer must not keep the
  // driver from taking other requests.
  const Reply abort = Call(IOCTL_ZORVO_ABORT_PIPE, Header(1000, 0x82));
  EXPECT_TRUE(abort.ok);
  EXPECT_FALSE(GetOverlappedResult(h, &second, &returned, TRUE));
  EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
  EXPECT_EQ(ext->IoCount, 1);
  // One cancel for each of the two reads: the abort reaches the device as a cancel too.
  EXPECT_EQ(device->Cancels(), 2u);
  EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u);
}

TEST_F(TransferTest, TimeOutsCancelAtOnceAtZeroAndWaitAtMostFiveSeconds) {
  Plug(AdapterLikeDevice());
  // Returning nullopt leaves a request to the device's usual answer; Never keeps it pending, so
  // that only the driver's cancel can end it.
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (s.request == 0) return ScriptedDevice::Reply::Never();  // GET_STATUS hangs
    return std::nullopt;
  };
  struct Case {
    // In milliseconds. INT32_MIN is among the cases because it has no positive counterpart: code
    // that negated it to get a length would overflow.
    int32_t timeout;
    // Negative values are relative times, as NT has them: 1 ms is -10000, and 5000 ms is
    // -50000000, where longer time-outs are cut off. 0 means that no timed wait takes place.
    LONGLONG wait;  // what the driver waits, in 100 ns units
  };
  // A negative time-out is the longest wait, never "forever".
  const Case cases[] = {{0, 0},
                        {1, -10000},
                        {5000, -50000000},
                        {7000, -50000000},
                        {60000, -50000000},
                        {-1, -50000000},
                        {INT32_MIN, -50000000}};
  for (const Case& c : cases) {
    std::vector<LONGLONG> waits;
    // Stands in for the sleep and records what the driver asked for, so the five-second cases take
    // no real time. It holds a reference to waits and must be removed before that vector goes out
    // of scope.
    zk::SetTimedWaitObserver([&waits](LONGLONG relative) {
      waits.push_back(relative);
      return true;  // the time passes at once
    });
    // The device's count runs on across the cases, so each one is judged by the difference.
    const size_t cancels = device->Cancels();
    const Reply r = Call(IOCTL_ZORVO_GET_STATUS, Header(c.timeout, 0, 0), 2);
    zk::SetTimedWaitObserver(nullptr);
    // A time-out has no status of its own: the caller sees the status with which the cancelled
    // request came back.
    EXPECT_EQ(r.status, STATUS_CANCELLED) << c.timeout;
    EXPECT_EQ(r.returned, 0u) << c.timeout;
    EXPECT_EQ(device->Cancels(), cancels + 1) << c.timeout << ": the request was cancelled";
    // With a time-out of 0 the observer must not be called at all; otherwise exactly one wait of
    // the exact length is expected.
    if (c.wait != 0) {
      ASSERT_EQ(waits.size(), 1u) << c.timeout;
      EXPECT_EQ(waits[0], c.wait) << c.timeout;
    } else {
      EXPECT_TRUE(waits.empty()) << "a zero wait never sleeps";
    }
  }
}

// A stack that sets no cancel routine finishes a timed-out request only when the device
// answers: until then its IRP and URB stay the driver's.
TEST_F(TransferTest, ATimedOutRequestWaitsForAStackThatCannotCancelIt) {
  Plug(AdapterLikeDevice());
  bus->SetCancelable(false);
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (s.request != 0) return std::nullopt;
    ScriptedDevice::Reply r = ScriptedDevice::Reply::Now(Answer::Ok({0x01, 0x00}));
    // Real time, while the time-out passes at once through the observer below. The answer
    // therefore comes after the driver has given up waiting and tried to cancel.
    r.delayMs = 100;
    return r;
  };
  // The observer would end any timed wait, including one made after the cancel. The driver can
  // only return the 2 bytes if it waits without a limit for the request to come back.
  zk::SetTimedWaitObserver([](LONGLONG) { return true; });  // the time-out passes at once
  const Reply r = Call(IOCTL_ZORVO_GET_STATUS, Header(10, 0, 0), 2);
  zk::SetTimedWaitObserver(nullptr);
  EXPECT_TRUE(r.ok) << "the device's late answer is the request's";
  EXPECT_EQ(r.returned, 2u);
  EXPECT_EQ(bus->PendingCount(), 0u);
}

// The host controller failing requests, not the device: each ends with the bus's status and
// no bytes, nothing stays pending or in pool, and the device serves again afterwards.
// Whether the failure is written into the URB too or only into the IRP (a lower driver
// that leaves the URB as it came, its length the one asked for): nothing counts as moved.
TEST_F(TransferTest, RequestsTheBusFailsEndWithItsStatus) {
  for (const bool urbUntouched : {false, true}) {
    SCOPED_TRACE(urbUntouched ? "the URB untouched" : "the URB failed too");
    Plug(AdapterLikeDevice());
    ExpectRequestsFailedBelow(urbUntouched);
    // The handle is closed before the bus under it goes, and the next round plugs a new device, so
    // the second failure mode starts from a fresh state.
    Close(h);
    bus.reset();
  }
}

void TransferTest::ExpectRequestsFailedBelow(bool urbUntouched) {
  // The selection needs a working bus, so it comes before the failures are switched on. It also
  // fills the pipe table, without which the bulk read would be refused before it got to the bus.
  ASSERT_TRUE(SelectConfiguration(1).ok);
  bus->FailRequests(STATUS_UNSUCCESSFUL, urbUntouched);
  device->ClearLog();
  const Reply control = Call(IOCTL_ZORVO_GET_STATUS, Header(100, 0, 0), 2);
  const Reply read = Call(IOCTL_ZORVO_BULK_READ, Header(100, 0x82), 8);
  const Reply select = Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(100, 0, 0));
  EXPECT_EQ(control.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(control.returned, 0u);
  EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(read.returned, 0u);
  EXPECT_FALSE(select.ok);
  // Selecting an interface rewrites this row when it succeeds. After a failure the old pipes must
  // still be there, or later transfers would no longer find 0x82.
  EXPECT_EQ(ext->Interfaces[0].Pipes[1].EndpointAddress, 0x82u) << "the table as it was";
  // The bus fails the requests above the device, so none of the three may show in its log.
  EXPECT_EQ(Traffic(), 0u) << "the device was never asked";
  EXPECT_EQ(bus->PendingCount(), 0u);
  EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u);
  // STATUS_SUCCESS switches the failures off again; the request after it shows that nothing stayed
  // behind to block the driver.
  bus->FailRequests(STATUS_SUCCESS);
  EXPECT_TRUE(Call(IOCTL_ZORVO_GET_STATUS, Header(100, 0, 0), 2).ok);
}

TEST_F(TransferTest, SetDescriptorNeverCountsMoreThanTheOutputHolds) {
  Plug(AdapterLikeDevice());
  std::vector<uint8_t> in = Header(1000, 3, 0, 0, 0);  // a string descriptor, to the device
  // The 8 bytes follow the header in the input buffer. The output buffer of 4 serves only as the
  // bound of the count: the smaller of 8 and 4 is returned.
  in.insert(in.end(), 8, 0x41);
  const Reply r = Call(IOCTL_ZORVO_SET_DESCRIPTOR, in, 4);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.returned, 4u) << "8 bytes went, but the output holds 4";
}

TEST_F(TransferTest, ARequestWhoseUrbFailsWhileTheIrpSucceedsReturnsSuccessAndNoBytes) {
  Plug(AdapterLikeDevice());
  device->onControl = [](const zbus::Setup&,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    // The URB carries the stall while the IRP completes with success. The caller gets the status
    // of the IRP, but the count must depend on the URB's status too: a length of 2 in a failed URB
    // counts as 0.
    Answer a = Answer::Stall();
    a.in = {1, 2};
    a.irpSucceeds = true;
    a.reportedLength = 2;  // and a length in the failed URB, as a stack may leave it
    return ScriptedDevice::Reply::Now(a);
  };
  const Reply status = Call(IOCTL_ZORVO_GET_STATUS, Header(100, 0, 0), 2);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.returned, 0u);
  const Reply descriptor = Call(IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1), 18);
  EXPECT_TRUE(descriptor.ok);
  EXPECT_EQ(descriptor.returned, 0u);
  // A string descriptor of type 3, index 0 and language 0x409. Its 4 bytes are its own length, its
  // type and one UTF-16 character. The output below also holds 4, so the bound by the output is
  // not what makes the count 0.
  std::vector<uint8_t> write = Header(100, 3, 0, 0x409, 0);
  write.insert(write.end(), {4, 3, 'a', 0});
  const Reply sent = Call(IOCTL_ZORVO_SET_DESCRIPTOR, write, 4);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.returned, 0u);
}

// A stack that claims to have moved more than was asked: the caller never hears of more
// bytes than its buffer holds.
TEST_F(TransferTest, ByteCountsFromBelowNeverExceedWhatWasAsked) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  device->onControl = [](const zbus::Setup&,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    Answer a = Answer::Ok({1, 2, 3, 4});
    // Four bytes arrive and 4096 are claimed, more than the 18 and 4 that the two control requests
    // below ask for.
    a.reportedLength = 4096;
    return ScriptedDevice::Reply::Now(a);
  };
  device->onTransfer = [](uint8_t endpoint, uint32_t,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    Answer a =
        Answer::Ok(endpoint == 0x82 ? std::vector<uint8_t>{9, 8, 7} : std::vector<uint8_t>{});
    // 1048576 bytes claimed, in both directions: the bound has to hold for writes as well as for
    // reads.
    a.reportedLength = 1u << 20;
    return ScriptedDevice::Reply::Now(a);
  };
  const RequestCase cases[] = {
      {"a descriptor", IOCTL_ZORVO_GET_DESCRIPTOR, Header(100, 1), 18},
      {"a vendor request", IOCTL_ZORVO_CLASS_VENDOR_IN, Header(100, 2, 0, 1, 0, 0), 4},
      {"a bulk read", IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 16},
  };
  for (const RequestCase& c : cases) {
    const Reply r = Call(c.code, c.in, c.out);
    EXPECT_TRUE(r.ok) << c.what;
    // Only the upper bound is the rule here. Which count is right when the stack contradicts
    // itself is left open.
    EXPECT_LE(r.returned, c.out) << c.what;
  }
  std::vector<uint8_t> in = Header(0, 0x02);
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_ZORVO_BULK_WRITE, in.data(), 24, data.data(), 5, &returned,
                              nullptr));
  EXPECT_LE(returned, 5u) << "a bulk write";
}

TEST_F(TransferTest, StallsAndTheStackFailuresPassThrough) {
  Plug(AdapterLikeDevice());
  // Class and vendor requests stall on this device.
  const Reply r = Call(IOCTL_ZORVO_CLASS_VENDOR_IN, Header(100, 2, 0, 1, 0, 0), 4);
  EXPECT_FALSE(r.ok);
  // Here the IRP fails along with the URB, so the caller does see an error, unlike a stall under
  // an IRP that succeeds.
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.returned, 0u);
}

// Sends one request of each kind and compares the setup packet that reached the device, field by
// field, with the expected one. It fixes how the words of the header map to the setup packet and
// where the returned count comes from.
TEST_F(TransferTest, ControlRequestsCarryTheirSetupAndReturnTheirCounts) {
  Plug(AdapterLikeDevice());
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    // Bits 0x60 hold the request's type, 0x20 for class and 0x40 for vendor, and 0x80 means
    // towards the host. Vendor reads get 3 bytes whatever was asked, so the case that asks for 8
    // must return 3.
    if ((s.requestType & 0x60) == 0x40 && (s.requestType & 0x80) != 0)
      return ScriptedDevice::Reply::Now(Answer::Ok({0xA0, 0xA1, 0xA2}));
    if ((s.requestType & 0x60) != 0) return ScriptedDevice::Reply::Now(Answer::Ok());
    // A standard read from an interface succeeds with no data, which is why the interface
    // descriptor case asks for 9 bytes and returns 0.
    if (s.requestType == 0x81) return ScriptedDevice::Reply::Now(Answer::Ok());  // no data
    return std::nullopt;
  };
  struct Case {
    const char* what;
    DWORD code;
    std::vector<uint8_t> in;
    size_t out;
    DWORD returned;
    // The packet expected at the device, in the order request type, request, value, index, length.
    zbus::Setup setup;
  };
  // The two bytes appended below are the data. The expected setup length of 2 is thus the input's
  // size less the 24 bytes of the header.
  std::vector<uint8_t> vendorOut = Header(100, 2, 1, 0x33, 0x1234, 0x0002);
  vendorOut.insert(vendorOut.end(), {7, 7});
  std::vector<uint8_t> descriptorWrite = Header(100, 3, 2, 0x409, 0);
  descriptorWrite.insert(descriptorWrite.end(), {4, 3, 'a', 0});
  // The request type is built from direction, type and recipient: vendor (2) to an interface (1)
  // gives 0x41, class (1) to other (3) gives 0x23. Descriptor type and index keep their low bytes,
  // 0x122 and 0x105 giving the value 0x2205, and other words their low 16 bits, 0x10409 giving
  // 0x0409. Endpoint addresses of transfers are compared whole instead.
  const Case cases[] = {
      {"device descriptor",
       IOCTL_ZORVO_GET_DESCRIPTOR,
       Header(100, 1, 0, 0, 0),
       18,
       18,
       {0x80, 6, 0x0100, 0, 18}},
      {"descriptor of an interface, low bits only",
       IOCTL_ZORVO_GET_DESCRIPTOR,
       Header(100, 0x122, 0x105, 0x10409, 1),
       9,
       0,
       {0x81, 6, 0x2205, 0x0409, 9}},
      {"status of an endpoint",
       IOCTL_ZORVO_GET_STATUS,
       Header(100, 2, 0x82),
       2,
       2,
       {0x82, 0, 0, 0x82, 2}},
      {"status of other", IOCTL_ZORVO_GET_STATUS, Header(100, 3, 1), 2, 2, {0x83, 0, 0, 1, 2}},
      {"feature to an endpoint",
       IOCTL_ZORVO_SET_FEATURE,
       Header(100, 2, 0, 0x82),
       0,
       0,
       {0x02, 3, 0, 0x82, 0}},
      {"feature cleared at the device",
       IOCTL_ZORVO_CLEAR_FEATURE,
       Header(100, 0, 1, 0),
       0,
       0,
       {0x00, 1, 1, 0, 0}},
      {"configuration", IOCTL_ZORVO_GET_CONFIGURATION, Header(100), 1, 1, {0x80, 8, 0, 0, 1}},
      {"vendor read from the device",
       IOCTL_ZORVO_CLASS_VENDOR_IN,
       Header(100, 2, 0, 0x44, 0x10005, 0x20006),
       8,
       3,
       {0xC0, 0x44, 5, 6, 8}},
      {"vendor read of nothing",
       IOCTL_ZORVO_CLASS_VENDOR_IN,
       Header(100, 2, 0, 0x44),
       0,
       0,
       {0xC0, 0x44, 0, 0, 0}},
      {"vendor write to an interface",
       IOCTL_ZORVO_CLASS_VENDOR_OUT,
       vendorOut,
       0,
       0,
       {0x41, 0x33, 0x1234, 2, 2}},
      {"class write without data",
       IOCTL_ZORVO_CLASS_VENDOR_OUT,
       Header(100, 1, 3, 9, 1, 2),
       0,
       0,
       {0x23, 9, 1, 2, 0}},
      {"descriptor write",
       IOCTL_ZORVO_SET_DESCRIPTOR,
       descriptorWrite,
       4,
       4,
       {0x00, 7, 0x0302, 0x0409, 4}},
  };
  for (const Case& c : cases) {
    device->ClearLog();
    const Reply r = Call(c.code, c.in, c.out);
    EXPECT_TRUE(r.ok) << c.what << " " << std::hex << r.status;
    EXPECT_EQ(r.returned, c.returned) << c.what;
    const auto log = device->Log();
    // Exactly one request per call: the driver adds no traffic of its own around a control
    // request.
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].setup.requestType, c.setup.requestType) << c.what;
    EXPECT_EQ(log[0].setup.request, c.setup.request) << c.what;
    EXPECT_EQ(log[0].setup.value, c.setup.value) << c.what;
    EXPECT_EQ(log[0].setup.index, c.setup.index) << c.what;
    EXPECT_EQ(log[0].setup.length, c.setup.length) << c.what;
  }
}

// The request does both a port reset and a port cycle, and the answer is that of the cycle alone.
// Each half fails once while the other succeeds, to tell the two apart.
TEST_F(TransferTest, ResetDeviceAnswersWithThePortCycle) {
  Plug(AdapterLikeDevice());
  device->resetStatus = USBD_STATUS_STALL_PID;
  EXPECT_TRUE(Call(IOCTL_ZORVO_RESET_DEVICE, Header(100)).ok) << "a failed reset, a good cycle";
  device->resetStatus = USBD_STATUS_SUCCESS;
  device->cycleStatus = USBD_STATUS_STALL_PID;
  EXPECT_EQ(Call(IOCTL_ZORVO_RESET_DEVICE, Header(100)).status, STATUS_UNSUCCESSFUL);
}

TEST_F(TransferTest, ClaimsAreOnePerInterfaceAndGoWithTheLastHandle) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  EXPECT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
  // The refusal comes on the very handle that holds the claim: claims are neither counted nor
  // shared within a handle.
  EXPECT_EQ(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).status, STATUS_DEVICE_BUSY);
  EXPECT_TRUE(Call(IOCTL_ZORVO_RELEASE_INTERFACE, Header(0, 0)).ok);
  // A release without a claim is an error of state, so releases cannot be repeated as a
  // precaution.
  EXPECT_EQ(Call(IOCTL_ZORVO_RELEASE_INTERFACE, Header(0, 0)).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 1)).status, STATUS_INVALID_PARAMETER)
      << "no row for interface 1";
  // Numbers this large must be refused before they index the table; 0xFFFFFFFF would be -1 if it
  // were taken as signed.
  EXPECT_EQ(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 32)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0xFFFFFFFF)).status,
            STATUS_INVALID_PARAMETER);

  // Claiming again shows that the release freed the interface, and leaves a claim in place for the
  // closing of the handles below.
  EXPECT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
  HANDLE second = Open();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  Close(second);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u) << "one of two handles closed keeps the claim";
  Close(h);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 0u) << "the last one drops it";
  EXPECT_EQ(ext->ConfigurationValue, 1u) << "the configuration belongs to the device";
}

// Reads and writes share one handle while other handles open and close beside them. No request may
// fail, and both counts must come back to their values at rest; an update lost between threads
// would leave them off.
TEST_F(TransferTest, TwoThreadsTransferOnOneHandleWhileAThirdClosesAnother) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  device->onTransfer = [](uint8_t endpoint, uint32_t length,
                          const std::vector<uint8_t>& out) -> std::optional<ScriptedDevice::Reply> {
    // The top bit of an endpoint address is its direction: without it the transfer goes out, and
    // there is nothing to send back.
    if ((endpoint & 0x80) == 0) return ScriptedDevice::Reply::Now(Answer::Ok());
    std::vector<uint8_t> echo(std::min<uint32_t>(length, 8), 0x5A);
    (void)out;
    ScriptedDevice::Reply r = ScriptedDevice::Reply::Now(Answer::Ok(echo));
    // The delay keeps each read in flight for a while, so that it overlaps with the writes, opens
    // and closes of the other threads.
    r.delayMs = 1;
    return r;
  };
  const int rounds = 200;
  std::atomic<int> failures{0};
  // Header, data and count are local to each round, so the threads share only the handle and the
  // failure counter, which is atomic for that reason.
  auto worker = [&](DWORD code, uint32_t endpoint) {
    for (int i = 0; i < rounds; ++i) {
      std::vector<uint8_t> in = Header(0, endpoint);
      std::vector<uint8_t> data(16, static_cast<uint8_t>(i));
      DWORD returned = 0;
      if (!DeviceIoControl(h, code, in.data(), 24, data.data(), 16, &returned, nullptr)) ++failures;
    }
  };
  std::thread writer(worker, IOCTL_ZORVO_BULK_WRITE, 0x02);
  std::thread reader(worker, IOCTL_ZORVO_BULK_READ, 0x82);
  // The first handle stays open throughout, so none of these closes is the last one, which would
  // drop the claims.
  std::thread closer([&] {
    for (int i = 0; i < 50; ++i) {
      HANDLE other = Open();
      if (other == INVALID_HANDLE_VALUE) {
        ++failures;
        continue;
      }
      Close(other);
    }
  });
  writer.join();
  reader.join();
  closer.join();
  EXPECT_EQ(failures, 0);
  // Read only after all three threads have been joined: 1 for the device at rest, and 1 open for
  // the fixture's own handle.
  EXPECT_EQ(ext->IoCount, 1);
  EXPECT_EQ(ext->OpenCount, 1);
}

TEST_F(TransferTest, ATransferWaitsForASelectionRewritingThePipeTable) {
  Plug(AdapterLikeDevice());
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  // The device takes its time over SET_INTERFACE: the selection holds the table meanwhile.
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    // Request 11 is SET_INTERFACE. Everything else gets its usual answer without delay, so that
    // the time is spent where the table is held.
    if (s.request != 11) return std::nullopt;
    ScriptedDevice::Reply r = ScriptedDevice::Reply::Now(Answer::Ok());
    r.delayMs = 300;
    return r;
  };
  device->ClearLog();
  std::thread selection(
      [&] { EXPECT_TRUE(Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(2000, 0, 0)).ok); });
  // The interface's descriptor is read before the table is taken: only SET_INTERFACE
  // itself shows that the selection holds it.
  auto seen = [&](bool control) {
    for (const auto& s : device->Log()) {
      if (s.control == control && (!control || s.setup.request == 11)) return true;
    }
    return false;
  };
  if (!WaitUntil([&] { return seen(true); })) {
    // The thread must be joined before FAIL returns from the test: destroying a std::thread that
    // is still joinable ends the process.
    selection.join();
    FAIL() << "the selection sent no SET_INTERFACE";
  }
  std::thread writer([&] { EXPECT_TRUE(Call(IOCTL_ZORVO_BULK_WRITE, Header(2000, 0x02), 4).ok); });
  // Long enough for the writer to get as far as the table, and well within the 300 ms of the
  // answer, so the check below falls while the selection still holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(seen(false))
      << "no transfer reaches the bus with a pipe of the table being rewritten";
  selection.join();
  writer.join();
  EXPECT_TRUE(seen(false)) << "the transfer went once the selection was done, on the new pipe";
}

TEST_F(TransferTest, IsochronousTransfersSplitIntoPacketsOfTheGivenSize) {
  using D = ScriptedDevice;
  Plug(std::make_shared<D>(D::Device(0x1A92, 0x1001, 1),
                           std::vector<std::vector<uint8_t>>{
                               D::Configuration(1, {{0, 0, {{0x83, 1, 192}, {0x03, 1, 192}}}})}));
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  struct Case {
    ULONG length;
    ULONG packet;
    NTSTATUS status;
    ULONG packets;
  };
  // The packet count is the length divided by the packet size, rounded up: 1000 / 192 gives 6. The
  // most allowed is 255, so 1020 / 4 passes, while 1021 / 4 needs 256 and 1000 / 3 needs 334. A
  // packet size of 0 must be refused before the division.
  const Case cases[] = {
      {1000, 192, STATUS_SUCCESS, 6},
      {1000, 3, STATUS_INVALID_PARAMETER, 0},
      {1000, 0, STATUS_INVALID_PARAMETER, 0},
      {1020, 4, STATUS_SUCCESS, 255},
      {1021, 4, STATUS_INVALID_PARAMETER, 0},
      {1, 192, STATUS_SUCCESS, 1},
      // A packet the endpoint cannot carry in one frame: the pipe's maximum is the bound.
      {192, 193, STATUS_INVALID_PARAMETER, 0},
      {1, 1000, STATUS_INVALID_PARAMETER, 0}};
  for (const Case& c : cases) {
    // Zeroed for every case, so that the null check after a failure means that no URB was left
    // behind for the caller to free.
    TRANSFER_CONTEXT context{};
    // Called directly, because the layout of the URB cannot be seen from a caller's side. No data
    // moves, so a null buffer list will do.
    const NTSTATUS status =
        BuildTransferUrb(USBD_TRANSFER_DIRECTION_IN, &context, ext, URB_FUNCTION_ISOCH_TRANSFER,
                         0x83, c.packet, nullptr, c.length);
    EXPECT_EQ(status, c.status) << c.length << "/" << c.packet;
    if (!NT_SUCCESS(status)) {
      EXPECT_EQ(context.Urb, nullptr);
      continue;
    }
    const _URB_ISOCH_TRANSFER& iso = context.Urb->UrbIsochronousTransfer;
    EXPECT_EQ(iso.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
    // The structure already contains one packet descriptor, and the length adds all the packets on
    // top of it, so it counts one more than are used.
    EXPECT_EQ(iso.Hdr.Length,
              sizeof(_URB_ISOCH_TRANSFER) + c.packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    EXPECT_EQ(iso.TransferFlags, 7u) << "in, short transfers, as soon as possible";
    EXPECT_EQ(iso.NumberOfPackets, c.packets);
    // Left at 0, because the flag for as soon as possible leaves the choice of the frame to the
    // stack.
    EXPECT_EQ(iso.StartFrame, 0u);
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
      // For 1000 bytes in packets of 192 the offsets run from 0 to 960. The last packet keeps the
      // length 192, although only 40 bytes remain.
      EXPECT_EQ(iso.IsoPacket[i].Offset, i * c.packet);
      EXPECT_EQ(iso.IsoPacket[i].Length, c.packet) << "the last one too";
    }
    // The URB was never sent, so nothing else frees it and the test has to.
    ExFreePool(context.Urb);
  }
  // End to end: a read of 1000 bytes in packets of 192 reaches the device as one transfer.
  device->onTransfer = [](uint8_t, uint32_t length,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    return ScriptedDevice::Reply::Now(Answer::Ok(std::vector<uint8_t>(length, 1)));
  };
  const Reply r = Call(IOCTL_ZORVO_ISO_READ, Header(0, 0x83, 192), 1000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.returned, 1000u);
  EXPECT_EQ(Call(IOCTL_ZORVO_ISO_READ, Header(0, 0x83, 3), 1000).status, STATUS_INVALID_PARAMETER);
  // 100 bytes in packets of 64 make two packets, the second only partly filled.
  EXPECT_TRUE(Call(IOCTL_ZORVO_ISO_WRITE, Header(0, 0x03, 64), 100).ok);
}

// Fills the table by hand, with no configuration selected, to test the lookup alone: the same
// address in two interfaces, a row that is not valid, and addresses that must not match.
TEST_F(TransferTest, FindPipeTakesTheLowestInterfaceAndNeverAddressZero) {
  Plug(AdapterLikeDevice());
  // Makes a recognizable handle from a number. The lookup only copies handles, so they need not
  // point to anything.
  auto handle = [](uintptr_t n) { return reinterpret_cast<USBD_PIPE_HANDLE>(n); };
  ClearInterfaceTable(ext);
  ext->Interfaces[0].Valid = 1;
  ext->Interfaces[0].Pipes[0] = {0x81, handle(1)};
  ext->Interfaces[0].Pipes[1] = {0x02, handle(2)};
  ext->Interfaces[1].Valid = 1;
  ext->Interfaces[1].Pipes[0] = {0x82, handle(3)};
  ext->Interfaces[2].Valid = 1;
  ext->Interfaces[2].Pipes[0] = {0x82, handle(4)};
  // The row has a pipe but is not valid, so 0x85 must not be found: the flag decides, not what the
  // row still contains.
  ext->Interfaces[3].Valid = 0;
  ext->Interfaces[3].Pipes[0] = {0x85, handle(5)};
  struct Case {
    ULONG address;
    BOOLEAN found;
    uintptr_t handle;
  };
  // 0x82 stands in interfaces 1 and 2 and must give handle 3, that of the lower one. 0x00 must
  // fail although unused pipe entries may hold that address, or a caller would be given an empty
  // entry.
  const Case cases[] = {{0x82, TRUE, 3},  {0x81, TRUE, 1},  {0x02, TRUE, 2}, {0x182, FALSE, 0},
                        {0x85, FALSE, 0}, {0x00, FALSE, 0}, {0x83, FALSE, 0}};
  for (const Case& c : cases) {
    // Starts as a handle that no row contains, so a failed lookup passes only if it sets the
    // result to null itself.
    USBD_PIPE_HANDLE found = handle(99);
    EXPECT_EQ(FindPipe(ext, c.address, &found), c.found) << std::hex << c.address;
    EXPECT_EQ(found, handle(c.handle)) << std::hex << c.address;
  }
  // Takes the made-up handles out again before the fixture is torn down, so that nothing there can
  // take them for open pipes.
  ClearInterfaceTable(ext);
}

}  // namespace
}  // namespace zorvo_test
