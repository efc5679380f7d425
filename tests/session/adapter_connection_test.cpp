/*
 * Drives OpenAdapter from the search for the device to the logged serial number and checks the
 * result code, the session's adapter fields and the exact log lines. The open switches a HID-mode
 * adapter to boot mode, waits for it on USB, connects, then asks for the versions and after them
 * the serial number. Some tests run this over a socket to an emulator process in real time, others
 * over an in-process model or scripted access objects with a fake clock. The session's busy flag
 * matters throughout: the wait makes passes only while it is raised.
 */
#include "manager/session/adapter_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/hid/backend_hid_access.h"
#include "platform/posix/steady_clock.h"
#include "platform/usb/cable_usb_access.h"
#include "testkit/emulator_process.h"
#include "testkit/fake_seams.h"
#include "testkit/model_harness.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

using test::SleepingPump;

using Lines = std::vector<std::string>;

// A session with HID and USB both bound to the same socket, so the two see one emulated adapter.
// Member order counts: log is built on lines, and session on log, clock and pump, so session comes
// last and is destroyed first.
struct Harness {
  explicit Harness(const std::string& socket) {
    session.BindHid(std::make_unique<BackendHidAccess>(MakeCableHidBackend(socket)));
    session.BindUsb(std::make_unique<CableUsbAccess>(socket));
    // Without this the wait for the switched device would end before its first pass.
    session.busy.Raise();
  }
  MemoryLogLines lines;
  EventLog log{lines};
  SteadyClock clock;
  SleepingPump pump;
  AdapterSession session{log, clock, pump};
};

TEST(OpenAdapter, SwitchesWaitsOpensAndLogsTheAdapter) {
  test::EmulatorProcess emulator(
      {"--serial", "4294967295", "--bootloader-version", "1.2", "--firmware-version", "3.10"});
  ASSERT_TRUE(emulator.Start());
  Harness h(emulator.socketPath());
  int opened = 0;
  // The callback is expected to run once for the whole open, not once per attempt.
  EXPECT_EQ(OpenAdapter(h.session, {[&] { ++opened; }}), kOk);
  // The serial number is logged as a signed 32-bit value: 4294967295 is 0xFFFFFFFF and prints as
  // -1, while the session keeps it unsigned.
  EXPECT_EQ(h.lines.lines(), (Lines{"Поиск ZUNO ...OK", "Серийный номер: -1",
                                    "Версия загрузчика: 1.2", "Версия прошивки: 3.10"}));
  EXPECT_EQ(opened, 1);
  // A version packs its major number in the upper 16 bits and its minor in the lower: 1.2 gives
  // 0x00010002, and 3.10 gives 0x0003000A because the minor part is the number ten, not two
  // digits.
  EXPECT_EQ(h.session.adapter.bootLoaderVersion, 0x00010002u);
  EXPECT_EQ(h.session.adapter.firmwareVersion, 0x0003000Au);
  EXPECT_EQ(h.session.adapter.serialNumber, 0xFFFFFFFFu);
}

TEST(OpenAdapter, AnAdapterAlreadyInBootModeOpensAfterAShortWait) {
  test::EmulatorProcess emulator({"--boot-mode"});
  ASSERT_TRUE(emulator.Start());
  Harness h(emulator.socketPath());
  EXPECT_EQ(OpenAdapter(h.session), kOk);
  EXPECT_EQ(h.lines.lines().at(0), "Поиск ZUNO ...OK");
  // An adapter already in boot mode must not be sent the switching report, so the emulator's
  // record may hold no HID entry.
  EXPECT_EQ(emulator.Control("record").find(" H "), std::string::npos) << "no report was sent";
}

TEST(OpenAdapter, NoAdapterEndsWithTheNotFoundLine) {
  // The path lies in a fresh temporary folder where no emulator listens, so both HID and USB find
  // nothing.
  test::TempDir dir;
  Harness h(dir.File("no-emulator.sock"));
  EXPECT_EQ(OpenAdapter(h.session), kAdapterNotFound);
  EXPECT_EQ(h.lines.lines(), (Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"}));
}

TEST(OpenAdapter, FailedVersionsAreLoggedWithoutValueLinesAndNoSerialIsAsked) {
  // The fault hits command 0, the version query, which is the first command sent once the device
  // is open.
  test::EmulatorProcess emulator({"--boot-mode", "--fault", "status 0x77 command=0"});
  ASSERT_TRUE(emulator.Start());
  Harness h(emulator.socketPath());
  // The adapter's own status comes back unchanged as the result, and the log shows it as eight hex
  // digits.
  EXPECT_EQ(OpenAdapter(h.session), Result{0x77});
  EXPECT_EQ(h.lines.lines(), (Lines{"Поиск ZUNO ...OK", "Ошибка команды: 0x00000077",
                                    "Переподключите устройство и попробуйте ещё раз"}));
  const std::string record = emulator.Control("record");
  EXPECT_EQ(record.find(" O 1 "), std::string::npos) << "serial number not asked: " << record;
}

TEST(OpenAdapter, WithoutLibrariesCallsNothingAndFails) {
  MemoryLogLines lines;
  EventLog log{lines};
  test::FakeClock clock;
  test::FakePump pump(&clock);
  AdapterSession session{log, clock, pump};
  session.busy.Raise();
  EXPECT_EQ(OpenAdapter(session), kAdapterNotFound);
  EXPECT_EQ(lines.lines(), (Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"}));
  // With nothing bound the open returns before its wait, so no event pass is made.
  EXPECT_EQ(pump.pumps, 0);
}

TEST(OpenAdapter, WithoutTheUsbLibraryTheAdapterIsLeftInHidMode) {
  // Switched, the adapter would sit in boot mode with the car's controls dead, and nothing
  // could open it to bring it back.
  test::ModelHarness h;
  // Built by hand, not taken from a harness, so that only HID is bound and USB stays missing.
  AdapterSession session{h.log, h.clock, h.pump};
  session.BindHid(
      std::make_unique<BackendHidAccess>(std::make_unique<test::ModelHidBackend>(h.model, h.now)));
  session.busy.Raise();
  EXPECT_EQ(OpenAdapter(session), kAdapterNotFound);
  EXPECT_EQ(h.lines.lines(), (Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"}));
  for (const auto& e : h.model.record())
    EXPECT_NE(e.direction, 'H') << "a boot-mode report was sent";
  // Time moves on before the check, so that a switch which takes effect only after a delay would
  // show too.
  h.now += 10'000'000;
  EXPECT_FALSE(h.model.HidDevices(h.now).empty()) << "the adapter left HID mode";
}

TEST(OpenAdapter, AWaitThatEndsWithoutTheDeviceStillTriesTheDirectOpen) {
  MemoryLogLines lines;
  EventLog log{lines};
  test::FakeClock clock;
  test::FakePump pump(&clock);
  AdapterSession session{log, clock, pump};
  // A device that opens only on the direct attempt after a lowered flag ended the wait.
  struct LateUsb : test::ScriptedUsb {
    // Only the first call succeeds. Had the wait tried the device even once, it would have used up
    // that success and the direct open would fail.
    AccessResult Connect(uint32_t, uint32_t) override {
      return ++calls == 1 ? AccessDone() : AccessFailed(AccessStatus::kNoDevice);
    }
    int calls = 0;
  };
  auto usb = std::make_unique<LateUsb>();
  // Replies are consumed in order: first the two versions, both 1.0, then the serial number 7.
  usb->QueueReply(test::MakeResponse(0, 0x00010000, 0x00010000));
  usb->QueueReply(test::MakeResponse(0, 7));
  // Ownership moves to the session below, so this pointer is kept to read the call count and is
  // valid only while the session holds the object.
  LateUsb* raw = usb.get();
  session.BindUsb(std::move(usb));
  // busy lowered: the wait makes no pass
  EXPECT_EQ(OpenAdapter(session), kOk);
  EXPECT_EQ(raw->calls, 1);
  EXPECT_EQ(lines.lines().at(0), "Поиск ZUNO ...") << "no OK: the wait did not see the device";
  EXPECT_EQ(lines.lines().at(1), "Серийный номер: 7");
}

// A device that is there but cannot be had looks like no device at all; the log says which
// it is, in the program's words, with the system's beside them.
TEST(OpenAdapter, ADeviceThatCannotBeHadIsLoggedWithItsReason) {
  // One pair of access results and the reason lines it must add. HID's reason comes before USB's,
  // and a side that reports done or no device adds no line.
  struct Case {
    const char* what;
    AccessResult hid;
    AccessResult usb;
    Lines reasons;
  };
  const Case cases[] = {
      {"both refused",
       AccessFailed(AccessStatus::kAccessRefused, "/dev/hidraw3: permission denied"),
       AccessFailed(AccessStatus::kAccessRefused, "/dev/bus/usb/001/007: permission denied"),
       {"Причина: нет доступа к устройству: система его не даёт (/dev/hidraw3: permission denied)",
        "Причина: нет доступа к устройству: система его не даёт (/dev/bus/usb/001/007: "
        "permission denied)"}},
      {"held by another program",
       AccessDone(),
       AccessFailed(AccessStatus::kBusy, "interface 0 claimed"),
       {"Причина: устройство занято другой программой или драйвером (interface 0 claimed)"}},
      {"simply absent", AccessDone(), AccessFailed(AccessStatus::kNoDevice), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryLogLines lines;
    EventLog log{lines};
    test::FakeClock clock;
    test::FakePump pump(&clock);
    AdapterSession session{log, clock, pump};
    // Gives the same answer to each connect, so the reason does not depend on how many attempts
    // are made.
    struct RefusedUsb : test::ScriptedUsb {
      explicit RefusedUsb(AccessResult r) : result(std::move(r)) {}
      AccessResult Connect(uint32_t, uint32_t) override { return result; }
      AccessResult result;
    };
    // Lists an interface but never opens it, leaving LastProblem as the only source of the reason.
    // In the cases that pass AccessDone the open still fails, yet no HID line may appear.
    struct RefusedHidBackend : HidBackend {
      explicit RefusedHidBackend(AccessResult r) : problem(std::move(r)) {}
      std::vector<std::string> ListInterfaces() override { return {"/dev/hidraw3"}; }
      std::unique_ptr<HidDevice> OpenForWrite(const std::string&) override { return nullptr; }
      AccessResult LastProblem() const override { return problem; }
      AccessResult problem;
    };
    session.BindHid(std::make_unique<BackendHidAccess>(std::make_unique<RefusedHidBackend>(c.hid)));
    session.BindUsb(std::make_unique<RefusedUsb>(c.usb));
    EXPECT_EQ(OpenAdapter(session), kAdapterNotFound);
    // The not-found line comes first in each case, and the reasons follow it without replacing it.
    Lines expected{"Поиск ZUNO ...устройство не найдено, проверьте подключение"};
    expected.insert(expected.end(), c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(lines.lines(), expected);
  }
}

}  // namespace
}  // namespace zuno
