/*
 * Tests the switch of the adapter into boot mode over HID and the wait for it to come back as a
 * USB device. SwitchToBootMode is driven through FakeHid, whose device table decides which devices
 * open and accept a write. WaitForDevice is tried in two ways: paced passes that connect, pause
 * and look again, and a sleep on plug events where both the library and the pump support it. The
 * clock is a fake that the pumps advance, so time limits can be checked exactly. A raised BusyFlag
 * keeps the wait going, and lowering it cancels.
 */
#include "manager/link/boot_mode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit/fake_seams.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

// HID devices described by a table: path, IDs, whether they open and take a write.
struct FakeDevice {
  std::string path;
  uint16_t vendor, product;
  bool opens = true;
  bool writes = true;
};

// Keeps each write attempt and counts open handles and released device sets, so a test can check
// the traffic and also that nothing stays open.
class FakeHid : public HidAccess {
 public:
  explicit FakeHid(std::vector<FakeDevice> d) : devices(std::move(d)) {}
  void GetHidGuid(ZunoGuid* guid) override { *guid = ZunoGuid{1, 2, 3, {4}}; }
  bool GetAttributes(void* device, ZunoHidAttributes* a) override {
    // The caller has to fill in size before the call.
    EXPECT_EQ(a->size, 10u);
    const FakeDevice& d = devices[Index(device)];
    a->vendorId = d.vendor;
    a->productId = d.product;
    return true;
  }
  // Any non-null pointer will do as the set, because the other methods ignore it.
  void* GetClassDevs(const ZunoGuid&) override { return failSet ? nullptr : this; }
  bool EnumDeviceInterfaces(void*, const ZunoGuid& g, uint32_t index) override {
    // Shows that the GUID from GetHidGuid was passed on.
    EXPECT_EQ(g.data1, 1u);
    // False past the last device is what ends the caller's enumeration.
    return index < devices.size();
  }
  bool GetDeviceInterfaceDetail(void*, uint32_t index, char* path, uint32_t capacity,
                                uint32_t* required) override {
    const std::string& p = devices[index].path;
    // Serves a caller that asks for the size first and the path second: required includes the
    // terminating zero, and a missing or too small buffer fails without copying.
    if (required) *required = static_cast<uint32_t>(p.size() + 1);
    if (!path || capacity < p.size() + 1) return false;
    std::memcpy(path, p.c_str(), p.size() + 1);
    return true;
  }
  void DestroyDeviceInfoList(void*) override { ++destroyed; }
  void* OpenForWrite(const char* path) override {
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].path == path) {
        if (!devices[i].opens) return nullptr;
        ++open;
        // Handles are index + 1, since device 0 would otherwise get a null handle and look like a
        // failed open. Index() undoes this.
        return reinterpret_cast<void*>(i + 1);
      }
    }
    return nullptr;
  }
  bool WriteReport(void* device, const uint8_t* report, uint32_t length) override {
    // Recorded before the outcome is decided, so a refused write also counts as an attempt.
    writes.push_back({devices[Index(device)].path, std::string(report, report + length)});
    return devices[Index(device)].writes;
  }
  void Close(void*) override { --open; }

  static size_t Index(void* device) { return reinterpret_cast<size_t>(device) - 1; }

  std::vector<FakeDevice> devices;
  std::vector<std::pair<std::string, std::string>> writes;
  bool failSet = false;
  int destroyed = 0;
  int open = 0;
};

TEST(SwitchToBootMode, WritesTheReportToTheAdapterOnly) {
  // The keyboard does not open and "other" has a different product number. Neither may end the
  // search or receive the report.
  FakeHid hid({{"keyboard", 0x046D, 0xC31C, /*opens=*/false},
               {"other", 0x1A92, 0x1234},
               {"zuno", 0x1A92, 0x1000},
               {"zuno-2", 0x1A92, 0x1000}});
  EXPECT_TRUE(SwitchToBootMode(hid, 0x1A92, 0x1000));
  ASSERT_EQ(hid.writes.size(), 1u) << "stops at the first adapter that took the report";
  EXPECT_EQ(hid.writes[0].first, "zuno");
  EXPECT_EQ(hid.writes[0].second, "MBOOTMODE");
  EXPECT_EQ(hid.open, 0) << "every device it opened is closed";
  EXPECT_EQ(hid.destroyed, 1);
}

TEST(SwitchToBootMode, AFailedWriteGoesOnToTheNextAdapter) {
  FakeHid hid({{"zuno", 0x1A92, 0x1000, true, /*writes=*/false}, {"zuno-2", 0x1A92, 0x1000}});
  EXPECT_TRUE(SwitchToBootMode(hid, 0x1A92, 0x1000));
  ASSERT_EQ(hid.writes.size(), 2u);
  EXPECT_EQ(hid.writes[1].first, "zuno-2");
}

TEST(SwitchToBootMode, NoAdapterGivesFalse) {
  FakeHid none({{"other", 0x1A92, 0x1234}, {"keyboard", 0x046D, 0xC31C, false}});
  EXPECT_FALSE(SwitchToBootMode(none, 0x1A92, 0x1000));
  EXPECT_TRUE(none.writes.empty());
  FakeHid empty({});
  EXPECT_FALSE(SwitchToBootMode(empty, 0x1A92, 0x1000));
  FakeHid noSet({{"zuno", 0x1A92, 0x1000}});
  noSet.failSet = true;
  EXPECT_FALSE(SwitchToBootMode(noSet, 0x1A92, 0x1000));
  // No set was obtained, so there is none to release.
  EXPECT_EQ(noSet.destroyed, 0);
}

// A USB library whose connect succeeds from a given pass on.
class CountingUsb : public test::ScriptedUsb {
 public:
  zuno::AccessResult Connect(uint32_t vendor, uint32_t product) override {
    EXPECT_EQ(vendor, 0x1A92u);
    EXPECT_EQ(product, 0x1001u);
    ++connects;
    // Passes count from 1, so succeedOn = 3 fails twice first. The default is so high that these
    // tests do not reach it.
    return connects >= succeedOn ? AccessDone() : AccessFailed(failure);
  }
  int connects = 0;
  int succeedOn = 1 << 30;
  AccessStatus failure = AccessStatus::kNoDevice;
};

struct WaitTest : ::testing::Test {
  test::FakeClock clock;
  test::FakePump pump{&clock};
  CountingUsb usb;
  BusyFlag busy;
};

TEST_F(WaitTest, OpensOnTheFirstPass) {
  busy.Raise();
  usb.succeedOn = 1;
  EXPECT_TRUE(WaitForDevice(usb, clock, pump, busy, 1000).ok());
  EXPECT_EQ(usb.connects, 1);
  EXPECT_EQ(pump.pumps, 1) << "pumps before each connect";
}

// Waiting requires a raised flag, and a limit of 0 is used up from the start. Both are checked
// before the first pump.
TEST_F(WaitTest, LoweredFlagOrZeroLimitCallsNothing) {
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 60000).ok());
  busy.Raise();
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 0).ok());
  EXPECT_EQ(usb.connects, 0);
  EXPECT_EQ(pump.pumps, 0);
}

TEST_F(WaitTest, GivesUpWhenTheTimeIsOverAndPausesBetweenPasses) {
  busy.Raise();
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 1000).ok());
  // Connecting takes no fake time and each failed pass costs one pause, so the number of passes is
  // the limit divided by the pause.
  EXPECT_EQ(usb.connects, 1000 / static_cast<int>(kWaitPassPauseMs));
  EXPECT_EQ(pump.waits, usb.connects) << "one paced pause after every failed pass";
  EXPECT_GE(clock.now, 1000u);
}

TEST_F(WaitTest, AFlagLoweredInsideAPassStillConnectsOnce) {
  busy.Raise();
  usb.succeedOn = 3;
  pump.onPump = [this] {
    // The flag is checked before a pass begins, not between its pump and its connect, so the third
    // connect still takes place and its success counts.
    if (pump.pumps == 3) busy.Lower();  // Disconnect clicked during the third pass
  };
  EXPECT_TRUE(WaitForDevice(usb, clock, pump, busy, 60000).ok());
  EXPECT_EQ(usb.connects, 3);
}

TEST_F(WaitTest, FlagLoweredWhileWaitingEndsBeforeTheNextPass) {
  busy.Raise();
  pump.onPump = [this] {
    if (pump.pumps == 5) busy.Lower();
  };
  // The fifth pass still runs its connect, which fails; the check before a sixth pass then ends
  // the wait.
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 60000).ok());
  EXPECT_EQ(usb.connects, 5);
  EXPECT_LT(clock.now, 200u);
}

TEST_F(WaitTest, ElapsedTimeSurvivesTheTickCountWrapping) {
  busy.Raise();
  // 256 ms before the 32-bit count wraps. An unsigned difference of now and start stays right
  // across the wrap, while a stored end time of 0xFFFFFF00 + 1000 would become 744 and seem long
  // past.
  clock.now = 0xFFFFFF00u;
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 1000).ok());
  EXPECT_EQ(usb.connects, 50);
}

// A USB library with plug events, and a pump that plays a script of how each wait ends.
class PlugUsb : public CountingUsb {
 public:
  // The number is only handed on to the pump, which checks that it gets the same one; nothing is
  // opened or read under it.
  int PlugEventFd() override { return 7; }
  void TakePlugEvents() override { ++taken; }
  int taken = 0;
};

// Each wait takes the next entry of the script, and an empty script means a timeout. A timeout
// uses up the whole wait, an event 3 ms, and a stop no time at all.
class ScriptedWaitPump final : public MessagePump {
 public:
  explicit ScriptedWaitPump(test::FakeClock& clock) : clock_(clock) {}
  void BetweenSteps() override { ++pumps; }
  void WaitForEvents(uint32_t maxMs) override {
    // Counts paced pauses, so 0 proves that a wait ran on events alone.
    ++pauses;
    clock_.now += maxMs;
  }
  WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) override {
    EXPECT_EQ(fd, 7);
    asked.push_back(maxMs);
    const WaitEnd end = script.empty() ? WaitEnd::kTimeout : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (end == WaitEnd::kTimeout) clock_.now += maxMs;
    if (end == WaitEnd::kReadable) clock_.now += 3;
    if (end == WaitEnd::kStopped) {
      // Makes the caller's condition true first, as a click handled during the sleep would; stop()
      // then has to report it.
      onStop();
      EXPECT_TRUE(stop()) << "the pump ends a wait only when the caller's condition holds";
    }
    return end;
  }
  std::vector<WaitEnd> script;
  std::vector<uint32_t> asked;
  std::function<void()> onStop = [] {};
  int pumps = 0;
  int pauses = 0;

 private:
  test::FakeClock& clock_;
};

using WaitEnd = MessagePump::WaitEnd;

TEST(EventWait, OneOpenAttemptPerPlugEventAndNoPacedPasses) {
  test::FakeClock clock;
  ScriptedWaitPump pump(clock);
  PlugUsb usb;
  BusyFlag busy;
  busy.Raise();
  usb.succeedOn = 3;  // the adapter left HID mode (event 1) and came back in boot mode (2)
  // The sequence is connect, event 1, connect, event 2, connect: two events give three looks, the
  // first of them before any sleep.
  pump.script = {WaitEnd::kReadable, WaitEnd::kReadable};
  EXPECT_TRUE(WaitForDevice(usb, clock, pump, busy, kWaitAfterSwitchMs).ok());
  EXPECT_EQ(usb.connects, 3);
  EXPECT_EQ(usb.taken, 2) << "each event is taken before the next look";
  EXPECT_EQ(pump.pauses, 0);
}

TEST(EventWait, ACancelEndsTheSleepAtOnce) {
  test::FakeClock clock;
  ScriptedWaitPump pump(clock);
  PlugUsb usb;
  BusyFlag busy;
  busy.Raise();
  pump.script = {WaitEnd::kStopped};
  pump.onStop = [&busy] { busy.Lower(); };  // Disconnect clicked while it sleeps
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, kWaitAfterSwitchMs).ok());
  EXPECT_EQ(usb.connects, 1) << "no look after the cancel";
  EXPECT_EQ(clock.now, 0u);
}

TEST(EventWait, WithoutEventsItStillLooksEverySecondAndEndsAtTheDeadline) {
  test::FakeClock clock;
  ScriptedWaitPump pump(clock);
  PlugUsb usb;
  BusyFlag busy;
  busy.Raise();
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 2500).ok());
  // The last wait is cut to the 500 ms that remain. Looks fall at 0, 1000 and 2000, and none at
  // 2500, when the time is over.
  EXPECT_EQ(pump.asked,
            (std::vector<uint32_t>{kWaitLookAtLeastEveryMs, kWaitLookAtLeastEveryMs, 500}));
  EXPECT_EQ(usb.connects, 3);
  EXPECT_EQ(clock.now, 2500u);
}

TEST(EventWait, APumpThatCannotWatchFallsBackToPacedPasses) {
  test::FakeClock clock;
  test::FakePump pump{&clock};  // knows no descriptors
  // The library offers a descriptor, but that is not enough: the pump must be able to watch it, or
  // the passes are paced as for a library without events.
  PlugUsb usb;
  BusyFlag busy;
  busy.Raise();
  EXPECT_FALSE(WaitForDevice(usb, clock, pump, busy, 1000).ok());
  EXPECT_EQ(usb.connects, 1000 / static_cast<int>(kWaitPassPauseMs));
  EXPECT_EQ(usb.taken, 0);
}

}  // namespace
}  // namespace zuno
