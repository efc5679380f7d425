/*
 * Checks an emulated USB adapter on virtual time: the tests send commands through the link and
 * compare the replies with the state the model keeps. A microsecond counter stands in for the
 * clock, and the tests move it by hand past restarts, while waits inside a command move it by
 * themselves. A typical session writes the HID report, waits for the boot-mode device, uploads and
 * starts a loader, reconnects, and then uses the commands that loader serves. Text commands given
 * to the model arm faults, unplugging and the remote's behaviour. The last tests cover decoy HID
 * devices and the text form of the stored state.
 */
#include "emulator/model/adapter_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emulator/model/section_marks.h"
#include "manager/base/crc32.h"
#include "manager/link/command_set.h"
#include "testkit/model_usb.h"
#include "testkit/scripted_usb.h"
#include "testkit/send_section.h"

namespace zuno::emu {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr Micros kMs = 1000;

// Members are built in declaration order, and usb takes both model and now, while link takes usb
// and log. Keep that order when adding or moving a member, or one will be built from another that
// does not exist yet.
class AdapterModelTest : public ::testing::Test {
 protected:
  // The default argument lets gtest build the fixture without arguments, so tests that use it run
  // with default options.
  explicit AdapterModelTest(ModelOptions options = {}) : model(options, AdapterState{}) {}

  Result Upload(const Bytes& section) { return test::SendSection(link, section); }

  // Brings the model from HID mode to the boot-mode device and opens it.
  void SwitchToBootMode() {
    // The helper returns void because ASSERT_ needs that. A failed ASSERT_ leaves the helper but
    // not the test that called it, so later failures in the same test may only be follow-ups.
    const Bytes report = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
    ASSERT_EQ(model.HidWrite(1, report, now), HidWriteResult::kOk);
    // 200 ms is past the 150 ms at which the boot device appears, so Connect succeeds at the first
    // try.
    now += 200 * kMs;
    ASSERT_TRUE(usb.Connect(0x1A92, 0x1001).ok());
  }

  // Uploads and starts a loader, then reconnects after the restart.
  void StartLoader(SectionKind kind, uint32_t mode) {
    // The mode written into the section's mark is the number ReadMode reports once the loader
    // runs. The 5000 bytes are more than one 4096-byte block, so the upload has to send several.
    ASSERT_EQ(Upload(MakeMarkedSection({kind, mode}, 5000)), kOk);
    ASSERT_EQ(zuno::StartLoader(link), kOk);
    EXPECT_FALSE(usb.Connect(0x1A92, 0x1001).ok()) << "the device has dropped off";
    // The failed Connect above ran at the moment of the start. Nothing but this step lets the
    // restart finish, since virtual time does not pass by itself between commands.
    now += 300 * kMs;
    usb.Disconnect();
    ASSERT_TRUE(usb.Connect(0x1A92, 0x1001).ok());
  }

  // In microseconds. usb shares this variable, so a command that waits moves it on, and tests
  // measure the wait as now - before.
  Micros now = 0;
  AdapterModel model;
  test::ModelUsb usb{model, now};
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_F(AdapterModelTest, StartsInHidModeAndReenumeratesAfterTheReport) {
  const auto devices = model.HidDevices(now);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].vendorId, 0x1A92);
  EXPECT_EQ(devices[0].productId, 0x1000);
  EXPECT_FALSE(model.BootDevicePresent(now));

  // A prefix of the report is accepted as a write, so the write result alone does not tell whether
  // the adapter will switch. The presence has to be checked too.
  const Bytes notTheReport = {'M', 'B', 'O', 'O', 'T'};
  EXPECT_EQ(model.HidWrite(1, notTheReport, now), HidWriteResult::kOk);
  EXPECT_EQ(model.presence(now), Presence::kHid) << "only the 9-byte report switches";

  const Bytes report = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
  EXPECT_EQ(model.HidWrite(1, report, now), HidWriteResult::kOk);
  EXPECT_EQ(model.presence(now), Presence::kAbsent);
  EXPECT_TRUE(model.HidDevices(now).empty());
  // Pins the exact edge: still absent at 149 ms, present at 149 + 1 = 150 ms.
  now += 149 * kMs;
  EXPECT_FALSE(model.BootDevicePresent(now));
  now += 1 * kMs;
  EXPECT_TRUE(model.BootDevicePresent(now));
}

TEST_F(AdapterModelTest, BootFirmwareAnswersItsCommands) {
  SwitchToBootMode();
  uint32_t bootLoader = 0, firmware = 0, serial = 0, mode = 0;
  EXPECT_EQ(ReadVersions(link, &bootLoader, &firmware), kOk);
  EXPECT_EQ(ReadSerialNumber(link, &serial), kOk);
  EXPECT_EQ(ReadMode(link, &mode), kOk);
  // The model was built from a default AdapterState, so a fresh one gives the expected values
  // without repeating them here.
  EXPECT_EQ(bootLoader, AdapterState{}.bootLoaderVersion);
  EXPECT_EQ(firmware, AdapterState{}.firmwareVersion);
  EXPECT_EQ(serial, AdapterState{}.serialNumber);
  EXPECT_EQ(mode, kModeBootFirmware);

  Bytes record(1024);
  uint32_t n = 1024;
  // The settings need a loader. The boot firmware knows the command but refuses it with a status
  // of its own, different from the one for the unknown command 0x77 below.
  EXPECT_EQ(ReadSettingsRecord(link, record.data(), &n), Result{kStatusNotInThisMode});
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{0x77}, ResponsePlaces{}),
            Result{kStatusUnknownCommand});
  EXPECT_EQ(zuno::StartLoader(link), Result{kStatusBadSequence}) << "nothing was uploaded";
}

TEST_F(AdapterModelTest, RamLoaderSessionServesSettingsMemoryAndIr) {
  SwitchToBootMode();
  StartLoader(SectionKind::kRamLoader, 4);
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(mode, 4u);

  // Filled with 0xEE so that the zeros checked below must have come from the adapter and not from
  // the buffer's own initial value.
  Bytes record(1024, 0xEE);
  // Holds the buffer's capacity before the call and the received length after it.
  uint32_t n = 1024;
  ASSERT_EQ(ReadSettingsRecord(link, record.data(), &n), kOk);
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(record, Bytes(1024, 0)) << "a new adapter holds an empty record";

  Bytes written(1024);
  written[0] = 1;
  written[100] = 0x42;
  ASSERT_EQ(WriteSettingsRecord(link, written), kOk);
  // A write only stages the record. Until the commit the stored byte keeps its old 0, and
  // afterwards it is 0x42.
  EXPECT_EQ(model.state().settings[100], 0) << "stored only on commit";
  ASSERT_EQ(CommitEeprom(link), kOk);
  EXPECT_EQ(model.state().settings[100], 0x42);
  EXPECT_TRUE(model.TakeStateDirty());

  const Bytes block(1024, 0x5A);
  // The block ends exactly at 0x67C00 + 0x400 = 0x68000, so this is the highest 1024-byte block
  // that fits in the IR memory.
  ASSERT_EQ(WriteMemoryStep(link, 0x67C00, block), kOk);
  Bytes back(1024);
  ASSERT_EQ(ReadMemoryStep(link, 0x67C00, back), kOk);
  EXPECT_EQ(back, block);

  std::array<uint8_t, 800> pulses{};
  uint32_t count = 0;
  const Micros before = now;
  ASSERT_EQ(LearnIrCode(link, pulses, &count, 10000, 20), kOk);
  // The default remote sends 67 pulses of 4 bytes each, so count is in bytes: 268 of the 800
  // available.
  EXPECT_EQ(count, 67u * 4);
  EXPECT_EQ(now - before, 1000 * kMs) << "the remote's button comes after its delay";

  const std::vector<uint32_t> play = {100, 200, 300};
  ASSERT_EQ(PlayIrCode(link, play, 38000, 1), kOk);
  ASSERT_EQ(model.plays().size(), 1u);
  // The model keeps what it was asked to play, so the pulses, the frequency and the LED choice can
  // be compared with the arguments.
  EXPECT_EQ(model.plays()[0].pulses, play);
  EXPECT_EQ(model.plays()[0].frequency, 38000u);
  EXPECT_EQ(model.plays()[0].useIrLed, 1u);

  // The RAM loader refuses to commit a boot loader. The link turns that status into a log line,
  // and front() also shows that nothing was logged before it.
  EXPECT_EQ(CommitBootLoader(link), Result{kStatusRamboot});
  EXPECT_EQ(lines.lines().front(), "Устройство в режиме \"ramboot\"");
}

TEST_F(AdapterModelTest, ARunningLoaderTakesANewLoader) {
  SwitchToBootMode();
  // No return to HID mode is needed between the starts, because a running loader shows up under
  // the same boot-mode ids and takes uploads itself. The mode read at the end belongs to the last
  // loader started.
  StartLoader(SectionKind::kRamLoader, 4);
  StartLoader(SectionKind::kRamLoader, 4);     // a connect after a Disconnect
  StartLoader(SectionKind::kUpdateLoader, 2);  // an update while connected
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(mode, 2u);
}

TEST_F(AdapterModelTest, RamLoaderRefusesBadRequests) {
  SwitchToBootMode();
  StartLoader(SectionKind::kRamLoader, 4);
  Bytes buffer(1024);
  // One byte more than the 1024 the loader accepts in a step.
  const Bytes tooBig(1025, 1);
  EXPECT_EQ(ReadMemoryStep(link, 0x5FC00, buffer), Result{kStatusBadParameter})
      << "below the IR memory";
  // 0x67E00 + 0x400 = 0x68200, which is past the end at 0x68000 although the start lies inside.
  EXPECT_EQ(ReadMemoryStep(link, 0x67E00, buffer), Result{kStatusBadParameter})
      << "runs past its end";
  // In 32 bits 0xFFFFFF00 + 0x400 gives 0x300. A check that compares just the start with the lower
  // bound and the sum with the upper one would let this through.
  EXPECT_EQ(ReadMemoryStep(link, 0xFFFFFF00u, buffer), Result{kStatusBadParameter})
      << "wraps around";
  EXPECT_EQ(WriteMemoryStep(link, 0x60000, tooBig), Result{kStatusBadParameter});
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{kCmdWriteMemory, 0x60000, 8, 0, Bytes(4)}, {}),
            Result{kStatusBadParameter})
      << "data shorter than parameter 2";
  EXPECT_EQ(WriteSettingsRecord(link, Bytes(100)), Result{kStatusBadParameter});
  // Depends on the line above: the refused 100-byte record must not count as staged.
  EXPECT_EQ(CommitEeprom(link), Result{kStatusBadSequence}) << "nothing staged";
  // The first parameter is 5 while the data holds a single 4-byte pulse.
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{kCmdPlayIr, 5, 38000, 1, Bytes(4)}, {}),
            Result{kStatusBadParameter});
}

TEST_F(AdapterModelTest, MalformedRequestsGetAnErrorStatus) {
  SwitchToBootMode();
  Bytes packet = test::MakeResponse(0);  // a well-formed packet with command 0...
  packet[20] ^= 1;                       // ...whose header CRC no longer matches
  // BulkOut returns true because the transfer itself succeeds. The complaint comes as a
  // well-formed reply carrying an error status, so a host that waits for an answer still gets one.
  ASSERT_TRUE(model.BulkOut(packet, now));
  const auto reply = model.TakeResponse(now);
  ASSERT_TRUE(reply);
  CheckedPacket checked;
  ASSERT_EQ(CheckPacket(*reply, &checked), kOk);
  EXPECT_EQ(checked.header.status(), kStatusBadPacket);

  // Ten bytes are too few even for a header, whose byte 20 was changed above. Such a fragment must
  // be answered as well.
  ASSERT_TRUE(model.BulkOut(Bytes(10, 0xFF), now));
  ASSERT_TRUE(model.TakeResponse(now));
}

TEST_F(AdapterModelTest, UploadBlocksMustComeInOrderWithTheBlockSize) {
  SwitchToBootMode();
  const Bytes head(128, 1), block(4096, 2);
  // The 128-byte first packet opens an upload, and blocks then follow from index 0. Here the block
  // comes too early, and below index 1 comes where 0 is due.
  EXPECT_EQ(UploadBlock(link, 0, block), Result{kStatusBadSequence}) << "no first packet yet";
  ASSERT_EQ(UploadFirstPacket(link, std::span<const uint8_t, 128>(head.data(), 128)), kOk);
  EXPECT_EQ(UploadBlock(link, 1, block), Result{kStatusBadSequence});
  // The second parameter says 1024 while 4096 bytes of data are sent.
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{kCmdUploadBlock, 0, 1024, 0, block}, {}),
            Result{kStatusBadParameter});
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{kCmdUploadFirst, 0, 0, 0, Bytes(64)}, {}),
            Result{kStatusBadParameter});
}

TEST_F(AdapterModelTest, UpdateLoaderStoresSectionsAndRebootsWithTheNewVersions) {
  SwitchToBootMode();
  StartLoader(SectionKind::kUpdateLoader, 2);
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(mode, 2u);

  // For these two kinds the number in the mark is a version, and ReadVersions returns it after the
  // reboot. For a loader the same place holds the mode.
  const Bytes bootLoader = MakeMarkedSection({SectionKind::kBootLoader, 0x00030001}, 9000);
  const Bytes eeprom = MakeMarkedSection({SectionKind::kEeprom, 0}, 1024);
  const Bytes firmware = MakeMarkedSection({SectionKind::kFirmware, 0x00040002}, 70000);
  // Each section is uploaded and then stored by its own closing command: the boot loader and the
  // EEPROM by their commits, the firmware by the reboot. The next upload must wait for that
  // command.
  ASSERT_EQ(Upload(bootLoader), kOk);
  ASSERT_EQ(CommitBootLoader(link), kOk);
  ASSERT_EQ(Upload(eeprom), kOk);
  ASSERT_EQ(CommitEeprom(link), kOk);
  ASSERT_EQ(Upload(firmware), kOk);
  ASSERT_EQ(RebootAdapter(link), kOk);

  // The state keeps the length and the CRC-32 of what arrived, not the bytes, so the comparison
  // shows that the blocks were joined without loss or padding.
  EXPECT_EQ(model.state().bootLoader, (StoredSection{9000, Crc32(bootLoader)}));
  EXPECT_EQ(model.state().eeprom, (StoredSection{1024, Crc32(eeprom)}));
  EXPECT_EQ(model.state().firmware, (StoredSection{70000, Crc32(firmware)}));
  EXPECT_EQ(model.presence(now), Presence::kAbsent);
  now += 300 * kMs;
  EXPECT_EQ(model.presence(now), Presence::kHid) << "back in HID mode after the reboot";

  SwitchToBootMode();
  uint32_t bl = 0, fw = 0;
  ASSERT_EQ(ReadVersions(link, &bl, &fw), kOk);
  EXPECT_EQ(bl, 0x00030001u);
  EXPECT_EQ(fw, 0x00040002u);
}

// Each fault as the link sees it on the next command.
struct FaultCase {
  // The text after "fault " in the model's control command.
  std::string spec;
  // What ReadSettingsRecord returns while the fault is active.
  Result expected;
};
// gtest finds this by argument-dependent lookup, so it has to stay in FaultCase's namespace.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.spec;
}

class Faults : public AdapterModelTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AreProducedOnDemand) {
  SwitchToBootMode();
  StartLoader(SectionKind::kRamLoader, 4);
  // Armed after the loader runs. Armed earlier, the fault would be used up by a command of the
  // upload.
  const std::string reply = model.Control("fault " + GetParam().spec, now);
  ASSERT_EQ(reply, "ok");
  Bytes record(1024);
  uint32_t n = 1024;
  EXPECT_EQ(ReadSettingsRecord(link, record.data(), &n), GetParam().expected);
  // Each fault applies once by default: the next command is answered normally.
  n = 1024;
  // Also shows that the link recovers: a late or overlong reply must not be taken for the answer
  // to this read.
  EXPECT_EQ(ReadSettingsRecord(link, record.data(), &n), kOk);
}

INSTANTIATE_TEST_SUITE_P(OnTheSettingsRead, Faults,
                         ::testing::Values(FaultCase{"no-answer", kLinkReadFailed},
                                           FaultCase{"late 2500", kLinkReadFailed},
                                           FaultCase{"bad-header-crc", kLinkBadHeaderCrc},
                                           FaultCase{"bad-data-crc", kLinkBadDataCrc},
                                           FaultCase{"short", kLinkShortResponse},
                                           FaultCase{"long", kLinkLengthMismatch},
                                           FaultCase{"status 2", zuno::kStatusRamboot},
                                           FaultCase{"status 0x2005", Result{0x2005}}),
                         [](const auto& row) {
                           // gtest accepts letters, digits and underscores in these names, and
                           // they must be unique. "bad-header-crc" becomes "bad_header_crc" and
                           // "status 0x2005" becomes "status_0x2005".
                           std::string name;
                           for (char ch : row.param.spec)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(AdapterModelTest, LateAnswerWithinTheTimeoutStillArrives) {
  SwitchToBootMode();
  // 1500 ms is inside the link's wait, while the 2500 ms in the table above is beyond it.
  ASSERT_EQ(model.Control("fault late 1500", now), "ok");
  const Micros before = now;
  uint32_t mode = 0;
  EXPECT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(now - before, 1500 * kMs);
}

TEST_F(AdapterModelTest, FaultsCanBeLimitedToOneCommandAndRepeated) {
  SwitchToBootMode();
  ASSERT_EQ(model.Control("fault status 0x33 times=2 command=1", now), "ok");
  uint32_t value = 0;
  // ReadMode does not match command=1, so it passes and uses up neither of the two repeats. Those
  // go to the next two serial number reads, and the third is answered normally.
  EXPECT_EQ(ReadMode(link, &value), kOk);
  EXPECT_EQ(ReadSerialNumber(link, &value), Result{0x33});
  EXPECT_EQ(ReadSerialNumber(link, &value), Result{0x33});
  EXPECT_EQ(ReadSerialNumber(link, &value), kOk);
  // rfind with position 0 tests whether the reply starts with "error" without searching the rest.
  EXPECT_EQ(model.Control("fault bogus", now).rfind("error", 0), 0u);
  EXPECT_EQ(model.Control("fault late", now).rfind("error", 0), 0u);
}

TEST_F(AdapterModelTest, UnplugAfterNCommands) {
  SwitchToBootMode();
  ASSERT_EQ(model.Control("unplug-after 2", now), "ok");
  uint32_t value = 0;
  EXPECT_EQ(ReadMode(link, &value), kOk);
  EXPECT_EQ(ReadMode(link, &value), kOk) << "the second command is still answered";
  EXPECT_EQ(ReadMode(link, &value), kLinkWriteFailed);
  // Unlike a restart, an unplugging does not end with time: ten seconds later the adapter is still
  // absent, until "plug" brings it back in HID mode.
  now += 10'000 * kMs;
  EXPECT_EQ(model.presence(now), Presence::kAbsent);
  ASSERT_EQ(model.Control("plug", now), "ok");
  EXPECT_EQ(model.presence(now), Presence::kHid);
}

TEST_F(AdapterModelTest, NoReturnAfterLoaderStart) {
  SwitchToBootMode();
  ASSERT_EQ(model.Control("no-return", now), "ok");
  ASSERT_EQ(Upload(MakeMarkedSection({SectionKind::kRamLoader, 4}, 300)), kOk);
  // Calls the link's function directly, because the fixture's helper of the same name expects the
  // device to come back.
  ASSERT_EQ(zuno::StartLoader(link), kOk);
  now += 60'000 * kMs;
  EXPECT_FALSE(model.BootDevicePresent(now));
}

TEST_F(AdapterModelTest, ComesBackInAnotherModeOnDemand) {
  SwitchToBootMode();
  ASSERT_EQ(model.Control("return-mode 0x104", now), "ok");
  StartLoader(SectionKind::kRamLoader, 4);
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  // The forced mode replaces the 4 in the loader's mark.
  EXPECT_EQ(mode, 0x104u);
}

TEST_F(AdapterModelTest, InterleavedRequestRaisesTheAlternationFlag) {
  SwitchToBootMode();
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_FALSE(model.alternationBroken());
  // SendCommand leaves the response unread, so the second request reaches the adapter while the
  // first answer is still waiting. ExecuteCommand, used by the other tests, reads between
  // requests.
  ASSERT_EQ(link.SendCommand(CommandRequest{kCmdReadMode}, 2000), kOk);
  ASSERT_EQ(link.SendCommand(CommandRequest{kCmdReadMode}, 2000), kOk);  // before the read
  EXPECT_TRUE(model.alternationBroken());
  EXPECT_TRUE(model.record().back().alternationBreak);
  const std::string record = model.Control("record", now);
  EXPECT_NE(record.find("alternation broken"), std::string::npos);
  EXPECT_NE(record.find("interleaved"), std::string::npos);
}

TEST_F(AdapterModelTest, RemoteNeverPressedAnswersWithoutDataWhenTheWaitIsOver) {
  SwitchToBootMode();
  StartLoader(SectionKind::kRamLoader, 4);
  ASSERT_EQ(model.Control("remote never", now), "ok");
  std::array<uint8_t, 800> pulses{};
  // Starts at 99 so that the 0 below must have been written by the call.
  uint32_t count = 99;
  const Micros before = now;
  ASSERT_EQ(LearnIrCode(link, pulses, &count, 10000, 20), kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(now - before, 10'000 * kMs);
}

TEST_F(AdapterModelTest, RemoteWithTooManyPulsesOverflowsTheLearnBuffer) {
  SwitchToBootMode();
  StartLoader(SectionKind::kRamLoader, 4);
  // 201 pulses of 4 bytes make 804 bytes, one pulse more than the 800-byte buffer holds.
  ASSERT_EQ(model.Control("remote pulses 201", now), "ok");
  std::array<uint8_t, 800> pulses{};
  uint32_t count = 0;
  EXPECT_EQ(LearnIrCode(link, pulses, &count, 10000, 20), kLinkBufferTooSmall);
}

// Builds its own model because the fixture has no way to pass other options. Path 1 is the
// adapter, 2 denies access, 3 accepts the report without effect, and 9 does not exist.
TEST(AdapterModelOptions, DecoyHidDevicesAreListedAndRefuseOrIgnoreTheReport) {
  ModelOptions options;
  options.decoyHidDevices = true;
  AdapterModel model(options, AdapterState{});
  const auto devices = model.HidDevices(0);
  ASSERT_EQ(devices.size(), 3u);
  const Bytes report = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
  EXPECT_EQ(model.HidWrite(2, report, 0), HidWriteResult::kAccessDenied);
  EXPECT_EQ(model.HidWrite(3, report, 0), HidWriteResult::kOk);
  EXPECT_EQ(model.presence(0), Presence::kHid) << "another product's report changes nothing";
  EXPECT_EQ(model.HidWrite(9, report, 0), HidWriteResult::kNoDevice);
}

TEST(AdapterState, SerialisesAndParsesBack) {
  AdapterState s;
  s.serialNumber = 4242;
  s.firmwareVersion = 0x00020001;
  // The values sit at edges: the last byte of the IR memory shows a cut-off array, 70000 does not
  // fit in 16 bits, and 0xDEADBEEF does not fit in a signed 32-bit number.
  s.settings[5] = 7;
  s.irMemory[32767] = 0xAB;
  s.firmware = {70000, 0xDEADBEEF};
  AdapterState back;
  ASSERT_TRUE(ParseState(SerializeState(s), &back));
  EXPECT_EQ(back, s);
}

TEST(AdapterState, RefusesTextThatIsNoState) {
  AdapterState s;
  // A marker that differs from what the texts could leave behind, to show that a failed parse does
  // not touch the output.
  s.serialNumber = 1;
  // In order: no text, no header, a state cut off after 200 characters, and a right header
  // followed by a serial that is no number.
  for (const std::string& text :
       {std::string(), std::string("garbage"), SerializeState(AdapterState{}).substr(0, 200),
        std::string("zuno-adapter-emulator-state 1\nserial x\n")}) {
    EXPECT_FALSE(ParseState(text, &s));
    EXPECT_EQ(s.serialNumber, 1u) << "left as it was";
  }
}

}  // namespace
}  // namespace zuno::emu
