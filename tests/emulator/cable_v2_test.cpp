// Version 2 of the virtual cable against the emulator process: the greeting's negotiation
// (and version 1 hosts and adapter sides), descriptors, endpoint 0, plug events and
// a bulk IN that times out.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cable/cable_client.h"
#include "cable/cable_protocol.h"
#include "emulator/model/section_marks.h"
#include "manager/base/byte_order.h"
#include "manager/link/boot_mode.h"
#include "manager/link/command_set.h"
#include "platform/posix/steady_clock.h"
#include "platform/usb/cable_usb_access.h"
#include "testkit/emulator_process.h"
#include "testkit/fake_seams.h"
#include "testkit/raw_cable.h"
#include "testkit/send_section.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;
// The nine bytes that switch the adapter from HID mode to boot mode.
const Bytes kReport = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
// Bit 7 of a USB request type is the direction, set for device to host. The rest being zero makes
// it a standard request to the device.
constexpr uint8_t kToHost = 0x80;

// The emulator is a separate process on real time, so the device is polled for: 200 tries with 10
// ms pauses, about two seconds in all, then false.
bool OpenBootDevice(UsbAccess& usb) {
  for (int i = 0; i < 200; ++i) {
    if (usb.Connect(0x1A92, 0x1001).ok()) return true;
    usleep(10'000);
  }
  return false;
}

// The interface and endpoint descriptors of a whole configuration descriptor.
struct ConfigSummary {
  uint8_t interfaceClass = 0;
  std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
  uint16_t totalLength = 0;
};

// Walks the chain of descriptors, each starting with its length and its type. Type 4 is an
// interface with its class at offset 5, type 5 an endpoint with its address at offset 2 and
// attributes at offset 3. With several interfaces the last class wins.
ConfigSummary Summarize(const Bytes& config) {
  ConfigSummary s;
  if (config.size() >= 4) s.totalLength = LoadLe16(config.data() + 2);
  // A length below 2 ends the walk, since a zero would keep i in place for ever. The inner checks
  // keep reads inside a descriptor that is cut short.
  for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i]) {
    if (config[i + 1] == 4 && i + 5 < config.size()) s.interfaceClass = config[i + 5];
    if (config[i + 1] == 5 && i + 3 < config.size())
      s.endpoints.push_back({config[i + 2], config[i + 3]});
  }
  return s;
}

// Runs the host side against an emulator process started for each test. The members below are
// built before SetUp starts that process, so usb gets just the socket path and must not need a
// listener until its first use.
class CableV2 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emulator.Start()); }
  void SwitchToBootMode() {
    // The report goes over a client of its own, which is gone when the helper returns. usb then
    // opens the boot device separately.
    cable::CableClient hid(emulator.socketPath());
    ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
    ASSERT_TRUE(OpenBootDevice(usb));
  }
  // Short delays, because these tests wait in real time. Declared first so that it outlives usb,
  // which talks to it.
  test::EmulatorProcess emulator{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
  CableUsbAccess usb{emulator.socketPath()};
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_F(CableV2, TheGreetingAgreesOnTheNewestVersionBothSpeak) {
  cable::CableClient client(emulator.socketPath());
  ASSERT_TRUE(client.EnsureConnected());
  EXPECT_EQ(client.version(), cable::kProtocolVersion);
  // A second emulator limited to version 2 shows that the client steps down to what the other side
  // offers.
  test::EmulatorProcess older{{"--cable-version", "2"}};
  ASSERT_TRUE(older.Start());
  cable::CableClient onOlder(older.socketPath());
  ASSERT_TRUE(onOlder.EnsureConnected());
  EXPECT_EQ(onOlder.version(), 2);
}

TEST_F(CableV2, DescriptorsNameTheDeviceInEachModeWithANewNumberEachTime) {
  cable::CableClient client(emulator.socketPath());
  const auto hid = client.UsbDevices();
  ASSERT_TRUE(hid && hid->size() == 1);
  const cable::UsbDeviceInfo& h = hid->front();
  ASSERT_EQ(h.deviceDescriptor.size(), 18u);
  EXPECT_EQ(h.deviceDescriptor[1], 1);
  // In a device descriptor the vendor id is at offset 8 and the product id at offset 10, both
  // little-endian.
  EXPECT_EQ(LoadLe16(&h.deviceDescriptor[8]), 0x1A92);
  EXPECT_EQ(LoadLe16(&h.deviceDescriptor[10]), 0x1000);
  // Class 3 is HID. The boot-mode device below shows 0xFF, vendor-specific, instead.
  EXPECT_EQ(Summarize(h.configDescriptor).interfaceClass, 0x03);
  EXPECT_EQ(h.serial, "20260001");

  SwitchToBootMode();
  const auto boot = client.UsbDevices();
  ASSERT_TRUE(boot && boot->size() == 1);
  const cable::UsbDeviceInfo& b = boot->front();
  EXPECT_EQ(LoadLe16(&b.deviceDescriptor[10]), 0x1001);
  const ConfigSummary config = Summarize(b.configDescriptor);
  EXPECT_EQ(config.totalLength, b.configDescriptor.size());
  EXPECT_EQ(config.interfaceClass, 0xFF);
  // Address 0x02 is endpoint 2 towards the device and 0x82, with bit 7 set, endpoint 2 towards the
  // host. Attribute 2 means bulk.
  EXPECT_EQ(config.endpoints,
            (std::vector<std::pair<uint8_t, uint8_t>>{{0x02, 0x02}, {0x82, 0x02}}));
  EXPECT_NE(b.number, h.number) << "a re-enumerated device is a new device";
  EXPECT_NE(b.address, h.address);

  ASSERT_EQ(emulator.Control("unplug"), "ok");
  const auto none = client.UsbDevices();
  // An empty list is still an answer. No value at all would mean that the request itself failed.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CableV2, EndpointZeroServesTheStandardRequestsAndStallsTheRest) {
  SwitchToBootMode();
  cable::CableClient c(emulator.socketPath());
  // Endpoint 0 belongs to the host that holds the device.
  const auto unopened = c.ControlTransfer(kToHost, 6, 0x0100, 0, 18, {}, 1000);
  ASSERT_TRUE(unopened);
  EXPECT_EQ(unopened->status, cable::kControlNoDevice);

  // The device has to be given up by usb before c can open it, and the requests below need it
  // open.
  usb.Disconnect();
  ASSERT_EQ(c.UsbOpen(0x1A92, 0x1001), cable::kUsbOpened);
  const auto listed = c.UsbDevices();
  ASSERT_TRUE(listed && listed->size() == 1);

  // One request and its expected reply. value, index and length are the setup packet's fields, out
  // is the data sent and in the data expected back.
  struct Case {
    const char* what;
    uint8_t requestType, request;
    uint16_t value, index, length;
    Bytes out;
    cable::ControlStatus status;
    Bytes in;
  };
  const Bytes& device = listed->front().deviceDescriptor;
  // A string descriptor: 2 bytes of length and type plus 8 characters of 2 bytes each in UTF-16LE,
  // hence 18.
  const Bytes serialString = {18, 3,   '2', 0,   '0', 0,   '2', 0,   '6',
                              0,  '0', 0,   '0', 0,   '0', 0,   '1', 0};
  // The rows run in order against one device and some depend on the row before: the halt is set,
  // read, cleared and read again, and configuration 0 is read after being set. In request 6 the
  // high byte of value is the descriptor type and the low byte its index, so 0x0303 asks for
  // string 3. A length above the descriptor's size gets the shorter descriptor, a smaller one cuts
  // it.
  const std::vector<Case> cases = {
      {"device descriptor", kToHost, 6, 0x0100, 0, 64, {}, cable::kControlOk, device},
      {"first 8 bytes of it",
       kToHost,
       6,
       0x0100,
       0,
       8,
       {},
       cable::kControlOk,
       Bytes(device.begin(), device.begin() + 8)},
      {"configuration descriptor",
       kToHost,
       6,
       0x0200,
       0,
       255,
       {},
       cable::kControlOk,
       listed->front().configDescriptor},
      {"languages", kToHost, 6, 0x0300, 0, 255, {}, cable::kControlOk, {4, 3, 0x09, 0x04}},
      {"serial string", kToHost, 6, 0x0303, 0x0409, 255, {}, cable::kControlOk, serialString},
      {"no fifth string", kToHost, 6, 0x0305, 0x0409, 255, {}, cable::kControlStall, {}},
      {"configuration", kToHost, 8, 0, 0, 1, {}, cable::kControlOk, {1}},
      {"device status", kToHost, 0, 0, 0, 2, {}, cable::kControlOk, {0, 0}},
      {"halt the IN endpoint", 0x02, 3, 0, 0x82, 0, {}, cable::kControlOk, {}},
      {"its status: halted", 0x82, 0, 0, 0x82, 2, {}, cable::kControlOk, {1, 0}},
      {"clear the halt", 0x02, 1, 0, 0x82, 0, {}, cable::kControlOk, {}},
      {"its status: running", 0x82, 0, 0, 0x82, 2, {}, cable::kControlOk, {0, 0}},
      {"an endpoint it lacks", 0x82, 0, 0, 0x81, 2, {}, cable::kControlStall, {}},
      {"interface 0 setting", 0x81, 10, 0, 0, 1, {}, cable::kControlOk, {0}},
      {"alternate setting 1", 0x01, 11, 1, 0, 0, {}, cable::kControlStall, {}},
      {"a vendor request", 0xC0, 1, 0, 0, 4, {}, cable::kControlStall, {}},
      {"a vendor request with data", 0x40, 2, 0, 0, 2, {1, 2}, cable::kControlStall, {}},
      {"a class request", 0xA1, 1, 0, 0, 8, {}, cable::kControlStall, {}},
      {"unconfigure", 0x00, 9, 0, 0, 0, {}, cable::kControlOk, {}},
      {"configuration 0 now", kToHost, 8, 0, 0, 1, {}, cable::kControlOk, {0}},
      {"configuration 2", 0x00, 9, 2, 0, 0, {}, cable::kControlStall, {}},
  };
  for (const Case& k : cases) {
    const auto r =
        c.ControlTransfer(k.requestType, k.request, k.value, k.index, k.length, k.out, 1000);
    // Fatal, because r is dereferenced next. The other two checks let the remaining rows run.
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(r->in, k.in) << k.what;
  }
}

TEST_F(CableV2, AWatcherHearsEveryDepartureAndArrival) {
  cable::CableClient watcher(emulator.socketPath());
  // Returns the devices present when the watch begins, so there is no gap between the first list
  // and the events that follow.
  const auto present = watcher.Watch();
  ASSERT_TRUE(present && present->size() == 1);
  const uint32_t hidNumber = present->front().number;

  // Waits up to 5 s for one event. It uses EXPECT_ because ASSERT_ cannot be used in a lambda that
  // returns a value. The callers check the result themselves.
  auto next = [&]() {
    bool closed = false;
    auto e = watcher.NextPlugEvent(5000, &closed);
    EXPECT_FALSE(closed);
    return e;
  };
  cable::CableClient hid(emulator.socketPath());
  ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
  auto left = next();
  // The switch of mode is two events in this order: the HID device leaves under its old number,
  // then the boot device arrives under a new one.
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->arrived);
  EXPECT_EQ(left->device.number, hidNumber);
  auto arrived = next();
  ASSERT_TRUE(arrived && arrived->arrived);
  EXPECT_EQ(LoadLe16(&arrived->device.deviceDescriptor[10]), 0x1001);

  ASSERT_EQ(emulator.Control("unplug"), "ok");
  auto gone = next();
  ASSERT_TRUE(gone && !gone->arrived);
  // A departure carries the number given at arrival, which lets a watcher match the two.
  EXPECT_EQ(gone->device.number, arrived->device.number);
  ASSERT_EQ(emulator.Control("plug"), "ok");
  auto back = next();
  ASSERT_TRUE(back && back->arrived);
  EXPECT_EQ(LoadLe16(&back->device.deviceDescriptor[10]), 0x1000);
  // Plugged in again, the adapter is in HID mode as at the start, but counts as a new device.
  EXPECT_NE(back->device.number, hidNumber);

  bool closed = false;
  // A timeout of 0 only looks for an event already waiting, and closed staying false tells "none"
  // from a lost connection.
  EXPECT_FALSE(watcher.NextPlugEvent(0, &closed)) << "nothing more happened";
  EXPECT_FALSE(closed);
}

TEST_F(CableV2, AnInTakesTheResponseAndOneNotAnsweredInTimeLeavesNothingBehind) {
  SwitchToBootMode();
  uint32_t boot = 0, firmware = 0;
  ASSERT_EQ(ReadVersions(link, &boot, &firmware), kOk);
  EXPECT_EQ(boot, 0x00010000u);

  // No answer to the next command: the program's read times out, and the cancelled IN
  // must not hand the following command a stale or lost response.
  ASSERT_EQ(emulator.Control("fault no-answer"), "ok");
  uint32_t mode = 0;
  // 300 ms is enough, as no answer will come, and keeps the test short.
  EXPECT_NE(link.ExecuteCommand(CommandRequest{kCmdReadMode}, ResponsePlaces{}, 300), kOk);
  // mode merely serves as a place for the serial number here. A leftover mode response would show
  // up as a wrong value or an error.
  ASSERT_EQ(ReadSerialNumber(link, &mode), kOk);
  EXPECT_EQ(mode, 20260001u) << "the serial number's own response";
  EXPECT_NE(emulator.Control("record").find("alternation clean"), std::string::npos);
}

// Counts the opens the device wait tries.
class CountingCableUsb final : public UsbAccess {
 public:
  explicit CountingCableUsb(const std::string& socket) : inner_(socket) {}
  zuno::AccessResult Connect(uint32_t v, uint32_t p) override {
    // Counted before the call, so failed attempts count too.
    ++connects;
    return inner_.Connect(v, p);
  }
  zuno::AccessResult Disconnect() override { return inner_.Disconnect(); }
  bool IsConnected() override { return inner_.IsConnected(); }
  zuno::AccessResult BulkRead(uint32_t e, uint8_t* b, uint32_t c, uint32_t* n,
                              uint32_t t) override {
    return inner_.BulkRead(e, b, c, n, t);
  }
  zuno::AccessResult BulkWrite(uint32_t e, const uint8_t* d, uint32_t l, uint32_t* n,
                               uint32_t t) override {
    return inner_.BulkWrite(e, d, l, n, t);
  }
  // Passed on so that the wait gets the cable's own descriptor to sleep on.
  int PlugEventFd() override { return inner_.PlugEventFd(); }
  void TakePlugEvents() override { inner_.TakePlugEvents(); }
  int connects = 0;

 private:
  CableUsbAccess inner_;
};

// The device wait sleeps on the cable's plug events: it looks when the adapter leaves HID
// mode and when it arrives in boot mode, not every 20 ms of the 400 ms between.
TEST(DeviceWait, SleepsUntilThePlugEventsOfTheCable) {
  test::EmulatorProcess emulator{{"--reenumerate-ms", "400"}};
  ASSERT_TRUE(emulator.Start());
  CountingCableUsb usb(emulator.socketPath());
  // Asked for before the report is sent, so that the watch is in place when the adapter leaves HID
  // mode.
  ASSERT_GE(usb.PlugEventFd(), 0);
  cable::CableClient hid(emulator.socketPath());
  ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
  SteadyClock clock;
  test::SleepingPump pump;
  BusyFlag busy;
  busy.Raise();
  ASSERT_TRUE(WaitForDevice(usb, clock, pump, busy, 5000).ok());
  // Looking every 20 ms through the 400 ms would take about 20 connects. Three are enough: at the
  // start, at the departure and at the arrival.
  EXPECT_LE(usb.connects, 3) << "one look at the start, then one per plug event";
}

TEST(DeviceWait, AStoppedEmulatorEndsTheWatchAndTheWaitGoesOnOnAPeriod) {
  test::EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start());
  CountingCableUsb usb(emulator.socketPath());
  ASSERT_GE(usb.PlugEventFd(), 0);
  // Stopped after the watch was obtained, so the wait begins with a descriptor whose other end has
  // closed.
  emulator.Stop();
  SteadyClock clock;
  test::SleepingPump pump;
  BusyFlag busy;
  busy.Raise();
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 300).ok());
  // A wait that relied on plug events alone would look once and then sleep until its 300 ms were
  // over.
  EXPECT_GE(usb.connects, 2) << "the closed watch woke the wait, which then went on looking";
  EXPECT_EQ(usb.PlugEventFd(), -1) << "no emulator to watch";
}

TEST(CableV1, AVersionOneHostIsServedAsBeforeAndCannotUseVersionTwo) {
  test::EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Start());
  // Speaks the protocol message by message and offers version 1, so the test sees the greeting's
  // raw reply.
  test::RawCable raw(emulator.socketPath(), 1);
  const auto greeting = raw.Next();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->body, (Bytes{1, 0})) << "the emulator answers the version the host offered";
  const auto list = raw.Exchange(cable::kHidList, {});
  ASSERT_TRUE(list) << "version 1 messages are served";
  // Must stay last, because the connection is gone after it.
  EXPECT_FALSE(raw.Exchange(cable::kUsbDevices, {}))
      << "a version 2 message closes a version 1 connection";
}

// The direct path (the libraries' emulator backends) against an adapter side that speaks
// only version 1: the whole connect and a command, with version 1 messages only.
TEST(CableV1, TheLibrariesBackendsWorkAgainstAVersionOneAdapterSide) {
  // The short delays matter here as well, since both the switch of mode and the loader's restart
  // are waited for in real time.
  test::EmulatorProcess emulator{
      {"--cable-version", "1", "--reenumerate-ms", "50", "--restart-ms", "50"}};
  ASSERT_TRUE(emulator.Start());
  cable::CableClient probe(emulator.socketPath());
  ASSERT_TRUE(probe.EnsureConnected());
  EXPECT_EQ(probe.version(), 1);
  // The client knows the agreed version and gives no value for a call that needs version 2.
  EXPECT_FALSE(probe.UsbDevices()) << "nothing of version 2 is sent";

  CableUsbAccess usb{emulator.socketPath()};
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
  cable::CableClient hid(emulator.socketPath());
  ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
  ASSERT_TRUE(OpenBootDevice(usb));
  ASSERT_EQ(
      test::SendSection(link, emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 3000)),
      kOk);
  ASSERT_EQ(StartLoader(link), kOk);
  // The old connection belongs to the device from before the restart. It is dropped, and the new
  // one is polled for.
  usb.Disconnect();
  ASSERT_TRUE(OpenBootDevice(usb));
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  // Compares the low byte alone, so a mode such as 0x104 would pass as 4 too.
  EXPECT_EQ(mode & 0xFFu, 4u);
  // The emulator's own record confirms that requests and responses took turns through the whole
  // session.
  EXPECT_NE(emulator.Control("record").find("alternation clean"), std::string::npos);
}

}  // namespace
}  // namespace zuno
