/*
 * Runs the update procedure against an in-process model of the adapter and checks three traces of
 * it: the result code, the log lines and the commands received. A full run reads versions and
 * serial number, compares versions, uploads and starts the loader, waits for the adapter to
 * return, checks its mode, then writes boot loader, EEPROM and firmware and reboots. The harness
 * shares one session, model, log and simulated clock among these steps, so faults must be set
 * before the update starts. The closing tests drive the section upload alone over a scripted USB
 * device to check the packets themselves.
 */
#include "manager/update/image_update.h"

#include <gtest/gtest.h>

#include <fstream>

#include "emulator/model/section_marks.h"
#include "manager/base/byte_order.h"
#include "manager/link/command_set.h"
#include "manager/session/adapter_connection.h"
#include "testkit/model_harness.h"
#include "testkit/scripted_usb.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using emu::MakeMarkedSection;
using emu::SectionKind;

// The major number takes the high 16 bits, so comparing two words as integers compares majors
// first: V(0, 65535) is 0x0000FFFF and lies below V(1, 0), 0x00010000.
constexpr uint32_t V(uint32_t major, uint32_t minor) {
  return (major << 16) | minor;
}

// The defaults of 1.1 are newer than the adapter's 1.0, so a plain {} gives an image that gets
// applied. Tests fill this by position, so the field order matters; note that eeprom comes before
// firmware.
struct ImageSpec {
  uint32_t bootLoaderVersion = V(1, 1);
  uint32_t firmwareVersion = V(1, 1);
  bool bootLoader = true, eeprom = true, firmware = true;
  SectionKind loader = SectionKind::kUpdateLoader;
};

class ImageUpdateTest : public ::testing::Test {
 protected:
  // A section switched off is stored empty, but its version still goes into the header, which the
  // test of an absent firmware relies on. The sizes are fixed, and the block counts used by the
  // fault tests follow from them.
  std::string WriteImage(const std::string& name, const ImageSpec& spec) {
    // The number in the loader's mark goes with the mode checked after its start: 4 is what the
    // loader-only run below expects from a RAM loader.
    const Bytes loader =
        MakeMarkedSection({spec.loader, spec.loader == SectionKind::kRamLoader ? 4u : 2u}, 5000);
    const Bytes bl = MakeMarkedSection({SectionKind::kBootLoader, spec.bootLoaderVersion}, 9000);
    const Bytes ee = MakeMarkedSection({SectionKind::kEeprom, 0}, 1024);
    const Bytes fw = MakeMarkedSection({SectionKind::kFirmware, spec.firmwareVersion}, 20000);
    const Bytes image = BuildImage({loader, spec.bootLoader ? bl : Bytes{}, spec.bootLoaderVersion,
                                    spec.firmware ? fw : Bytes{}, spec.firmwareVersion,
                                    spec.eeprom ? ee : Bytes{}});
    return Write(name, image);
  }
  // The stream is a temporary, so the file is closed and complete before its path is returned.
  std::string Write(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir.File(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return dir.File(name);
  }
  // Passing false applies the image whatever its version.
  Result Update(const std::string& file, bool skipIfNotNewer = true) {
    return UpdateAdapter(h.session, file, skipIfNotNewer, h.bar);
  }

  test::TempDir dir;
  test::ModelHarness h;
};

TEST_F(ImageUpdateTest, FullUpdateLogsEveryStepAndTheAdapterRunsTheNewVersions) {
  const std::string image = WriteImage("update.bin", {V(1, 1), V(2, 3)});
  ASSERT_EQ(Update(image), kOk);
  EXPECT_EQ(h.Lines(),
            (Lines{"Поиск ZUNO ...OK", "Серийный номер: 20260001", "Версия загрузчика: 1.0",
                   "Версия прошивки: 1.0", "Версия нового загрузчика: 1.1",
                   "Версия новой прошивки: 2.3", "Посылка загрузчика...OK", "Поиск устройства...OK",
                   "Обновление загрузчика...OK", "Обновление EEPROM-а..OK",
                   "Обновление прошивки...OK", "Обновление прошло успешно", "Перезагрузка...OK"}));
  EXPECT_FALSE(h.session.busy.raised()) << "the end of an update lowers the flag";
  EXPECT_EQ(h.bar.position, 0u);
  // One maximum per section, in upload order: loader, boot loader, EEPROM, firmware. Each section
  // restarts the bar with its own size.
  EXPECT_EQ(h.bar.maxima, (std::vector<uint32_t>{5000, 9000, 1024, 20000}));
  EXPECT_EQ(h.model.state().firmware.size, 20000u);

  // Only the simulated clock moves; the test does not sleep.
  h.now += 1'000'000;  // the adapter comes back after its reboot
  // The update lowered the flag at its end, so the test raises it again before it calls
  // OpenAdapter directly.
  h.session.busy.Raise();
  // Clearing the log makes the indexes 2 and 3 below count from this connection's first line.
  h.lines.Clear();
  ASSERT_EQ(OpenAdapter(h.session), kOk);
  EXPECT_EQ(h.Lines().at(2), "Версия загрузчика: 1.1");
  EXPECT_EQ(h.Lines().at(3), "Версия прошивки: 2.3");
}

TEST_F(ImageUpdateTest, LoaderOnlyLogsNoVersionsMakesNoTestAndSendsNothingAfterTheModeCheck) {
  const std::string image =
      WriteImage("old.bin", {V(0, 1), V(0, 1), true, true, true, SectionKind::kRamLoader});
  h.session.busy.Raise();
  ASSERT_EQ(OpenAdapter(h.session), kOk);
  h.lines.Clear();
  // The third value is the mode the adapter must report after its restart. The last one is true,
  // yet the older versions do not stop the run, because a loader-only run makes no version test.
  EXPECT_EQ(ApplyImageFile(h.session, ImageRun{image, true, 4, true}, h.bar), kOk);
  EXPECT_EQ(h.Lines(), (Lines{"Посылка загрузчика...OK", "Поиск устройства...OK"}));
  EXPECT_EQ(h.Commands().back(), kCmdReadMode);
}

// One row pairs the image's two versions with the decision expected from an adapter at 1.0 and
// 1.0.
struct Decision {
  std::string name;
  uint32_t imageBootLoader, imageFirmware;
  bool skipIfNotNewer;
  Result expected;
};
void PrintTo(const Decision& d, std::ostream* os) {
  *os << d.name;
}

class UpToDate : public ImageUpdateTest, public ::testing::WithParamInterface<Decision> {};

// One newer version is enough to apply the whole image, even if the other is older; only when
// neither is newer is it skipped, unless skipping is turned off.
TEST_P(UpToDate, DecidesFromBothVersionWords) {
  // The adapter runs boot loader 1.0 and firmware 1.0.
  const Decision& d = GetParam();
  ASSERT_EQ(Update(WriteImage("image.bin", {d.imageBootLoader, d.imageFirmware}), d.skipIfNotNewer),
            d.expected);
  const bool applied = d.expected == kOk;
  EXPECT_EQ(h.Lines().back(), applied ? "Перезагрузка...OK" : "Обновление не требуется");
  if (!applied) {
    EXPECT_EQ(h.Lines()[h.Lines().size() - 2], "В устройстве актуальная прошивка");
    // The full command list is compared: the decision needs just the two reads, so the adapter is
    // left as it was.
    EXPECT_EQ(h.Commands(), (std::vector<uint32_t>{kCmdReadVersions, kCmdReadSerialNumber}))
        << "nothing is sent for an image that is not newer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, UpToDate,
    ::testing::Values(Decision{"BothEqual", V(1, 0), V(1, 0), true, kImageNotNewer},
                      Decision{"BothOlder", V(0, 9), V(0, 9), true, kImageNotNewer},
                      Decision{"BootLoaderNewerFirmwareOlder", V(1, 1), V(0, 9), true, kOk},
                      Decision{"FirmwareNewerByMinor", V(1, 0), V(1, 1), true, kOk},
                      Decision{"MajorDecidesBeforeMinor", V(0, 65535), V(0, 65535), true,
                               kImageNotNewer},
                      Decision{"ForcedEqual", V(1, 0), V(1, 0), false, kOk}),
    [](const auto& row) { return row.param.name; });

// Both versions equal the adapter's, so the image is refused; the version line for the new
// firmware is left out because the section is empty.
TEST_F(ImageUpdateTest, AnAbsentFirmwareStillTakesPartInTheTestWithoutItsLine) {
  ASSERT_EQ(Update(WriteImage("image.bin", {V(1, 0), V(1, 0), true, true, false})), kImageNotNewer);
  EXPECT_EQ(std::count(h.Lines().begin(), h.Lines().end(), "Версия нового загрузчика: 1.0"), 1);
  for (const auto& line : h.Lines())
    EXPECT_EQ(line.find("Версия новой прошивки"), std::string::npos);
}

TEST_F(ImageUpdateTest, AFailingBlockStopsItsSectionResetsTheBarAndRunsNoLaterStep) {
  // The loader (5000 bytes) travels in two blocks; the boot loader's first block fails.
  ASSERT_EQ(h.model.Control("fault status 0x55 skip=2 command=33", 0), "ok");
  // The loader's 5000 bytes are a first packet of 128, then 4096 and 776, so skip=2 lets its
  // blocks pass and hits the next section's first. The adapter's status comes back unchanged as
  // the result.
  ASSERT_EQ(Update(WriteImage("image.bin", {})), Result{0x55});
  const Lines& lines = h.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Обновление загрузчика...");
  EXPECT_EQ(lines[lines.size() - 2], "Ошибка команды: 0x00000055");
  // The failure handling starts new lines for the code and the advice, so the step's own "Ошибка"
  // lands at the end of the advice and not behind the step's name.
  EXPECT_EQ(lines.back(), "Переподключите устройство и попробуйте ещё раз" + std::string("Ошибка"));
  EXPECT_EQ(h.bar.position, 0u);
  const auto commands = h.Commands();
  EXPECT_EQ(commands.back(), kCmdUploadBlock);
  // A commit after a partial upload, or a reboot into it, would put an incomplete section to use,
  // so neither command may appear.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kCmdCommitBootLoader), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kCmdReboot), 0);
}

// Command 49 first occurs after the EEPROM upload. In contrast to a failed boot loader block, the
// advice line here stays without "Ошибка" at its end.
TEST_F(ImageUpdateTest, AFailedCommitAppendsNothingAndStops) {
  ASSERT_EQ(h.model.Control("fault status 0x66 command=49", 0), "ok");
  ASSERT_EQ(Update(WriteImage("image.bin", {})), Result{0x66});
  EXPECT_EQ(h.Lines().back(), "Переподключите устройство и попробуйте ещё раз");
  EXPECT_EQ(h.Lines()[h.Lines().size() - 3], "Обновление EEPROM-а..");
  EXPECT_NE(h.Commands().back(), kCmdReboot);
}

TEST_F(ImageUpdateTest, AFailedFirmwareUploadAppendsNothing) {
  // Blocks: loader 2, boot loader 3, EEPROM 1, firmware 5: fail the firmware's second.
  ASSERT_EQ(h.model.Control("fault status 0x77 skip=7 command=33", 0), "ok");
  // skip=7 is 2 + 3 + 1 blocks of the earlier sections plus the firmware's first. The counts
  // follow from the sizes less 128: 8872 bytes need three blocks of up to 4096, 896 need one and
  // 19872 need five.
  ASSERT_EQ(Update(WriteImage("image.bin", {})), Result{0x77});
  EXPECT_EQ(h.Lines()[h.Lines().size() - 3], "Обновление прошивки...");
  EXPECT_EQ(h.Lines().back(), "Переподключите устройство и попробуйте ещё раз");
}

// Expected and reported mode are both 0x104, yet the run fails: the expected value is cut to its
// low byte, 4, and then compared with the full 0x104.
TEST_F(ImageUpdateTest, TheLowByteOfTheExpectedModeIsComparedWithTheWholeWord) {
  ASSERT_EQ(h.model.Control("return-mode 0x104", 0), "ok");
  h.session.busy.Raise();
  ASSERT_EQ(OpenAdapter(h.session), kOk);
  const std::string image =
      WriteImage("image.bin", {V(0, 1), V(0, 1), false, false, false, SectionKind::kRamLoader});
  EXPECT_EQ(ApplyImageFile(h.session, ImageRun{image, true, 0x104, false}, h.bar),
            kAdapterWrongMode);
}

// What the adapter does once its loader was started, and how the procedure ends.
struct AfterStart {
  std::string name;
  std::string control;
  Result expected;
  std::string lastLine;
  uint32_t lastCommand;
};
void PrintTo(const AfterStart& c, std::ostream* os) {
  *os << c.name;
}

class AfterTheLoaderStart : public ImageUpdateTest,
                            public ::testing::WithParamInterface<AfterStart> {};

TEST_P(AfterTheLoaderStart, TheProcedureStopsWithItsCodeAndLine) {
  const AfterStart& c = GetParam();
  ASSERT_EQ(h.model.Control(c.control, 0), "ok");
  ASSERT_EQ(Update(WriteImage("image.bin", {})), c.expected);
  EXPECT_EQ(h.Lines().back(), c.lastLine);
  EXPECT_EQ(h.Commands().back(), c.lastCommand) << "nothing is sent after it";
}

// In the first row 0x102 has the low byte 2 but is refused, since the reported word is compared
// whole. In the second the adapter stays away, so the start command remains the last one. In the
// third a command fails, which adds the advice line, and "Ошибка" is appended to that.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterTheLoaderStart,
    ::testing::Values(AfterStart{"AnotherMode", "return-mode 0x102", kAdapterWrongMode,
                                 "Поиск устройства...Ошибка", kCmdReadMode},
                      AfterStart{"NotBack", "no-return", kAdapterNotBack,
                                 "Поиск устройства...Ошибка", kCmdStartLoader},
                      AfterStart{
                          "ModeReadFails", "fault status 0x42 command=2", Result{0x42},
                          "Переподключите устройство и попробуйте ещё раз" + std::string("Ошибка"),
                          kCmdReadMode}),
    [](const auto& row) { return row.param.name; });

// The adapter is back after its loader started, but another program opened it first: the
// search fails, and says why instead of leaving a bare "Ошибка".
TEST_F(ImageUpdateTest, AnAdapterAnotherProgramTookAfterTheRestartIsReportedBusy) {
  // Behaves as the normal model until the first Disconnect, then refuses every Connect. The first
  // search therefore succeeds and only the one after the loader's start finds the adapter taken.
  class TakenAfterRestart final : public test::ModelUsb {
   public:
    using ModelUsb::ModelUsb;
    AccessResult Disconnect() override {
      taken_ = true;
      return ModelUsb::Disconnect();
    }
    AccessResult Connect(uint32_t vendorId, uint32_t productId) override {
      if (taken_) return AccessFailed(AccessStatus::kBusy, "held by another program");
      return ModelUsb::Connect(vendorId, productId);
    }

   private:
    bool taken_ = false;
  };
  // The replacement is built on the same model and clock, so h.Commands() still shows what reached
  // the adapter.
  h.session.BindUsb(std::make_unique<TakenAfterRestart>(h.model, h.now));
  ASSERT_EQ(Update(WriteImage("image.bin", {})), kAdapterNotBack);
  const auto& lines = h.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Поиск устройства...Ошибка");
  // The text in brackets is the detail given with the busy status above, passed through to the
  // log.
  EXPECT_EQ(lines.back(),
            "Причина: устройство занято другой программой или драйвером (held by another program)");
  EXPECT_EQ(h.Commands().back(), kCmdStartLoader) << "nothing reached the adapter after it";
}

TEST_F(ImageUpdateTest, AFailedRebootIsMarkedButTheResultStaysZero) {
  ASSERT_EQ(h.model.Control("fault status 0x99 command=8", 0), "ok");
  UpdateOutcome outcome;
  // Set to true beforehand so that the check below proves the update itself writes false, and does
  // not merely leave a default.
  outcome.rebootConfirmed = true;
  // The sections are already written when the reboot fails, so the result stays kOk and the
  // outcome alone carries the missing confirmation.
  ASSERT_EQ(UpdateAdapter(h.session, WriteImage("image.bin", {}), true, h.bar, {}, &outcome), kOk);
  EXPECT_FALSE(outcome.rebootConfirmed);
  // The last four lines are the step, the error code, the advice with "Ошибка" appended and the
  // closing notice.
  EXPECT_EQ(h.Lines()[h.Lines().size() - 4], "Перезагрузка...");
  EXPECT_EQ(h.Lines()[h.Lines().size() - 2],
            "Переподключите устройство и попробуйте ещё раз" + std::string("Ошибка"));
  EXPECT_EQ(h.Lines().back(), kRebootNotConfirmedLine) << "no plain success";
}

TEST_F(ImageUpdateTest, AConfirmedRebootIsReported) {
  UpdateOutcome outcome;
  ASSERT_EQ(UpdateAdapter(h.session, WriteImage("image.bin", {}), true, h.bar, {}, &outcome), kOk);
  EXPECT_TRUE(outcome.rebootConfirmed);
  EXPECT_EQ(h.Lines().back(), "Перезагрузка...OK");
}

TEST_F(ImageUpdateTest, FileErrorsAreLoggedAndNothingIsSent) {
  ASSERT_EQ(Update(dir.File("missing.bin")), kImageCannotOpen);
  EXPECT_EQ(h.Lines().back(), "Невозможно открыть файл: " + dir.File("missing.bin"));
  // An image with a loader alone; flipping its last byte leaves the header intact and breaks only
  // the payload CRC.
  Bytes broken = BuildImage({Bytes(300, 1)});
  broken.back() ^= 1;
  ASSERT_EQ(Update(Write("broken.bin", broken)), kImageBadPayloadCrc);
  EXPECT_EQ(h.Lines().back(), "Ошибка файла: 0x00003003");
  // The harness keeps the commands of both updates, so a single count covers both failures. It
  // looks for the command that opens an upload.
  const auto commands = h.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kCmdUploadFirst), 0);
}

// The first 128 bytes travel in their own packet; the rest goes in blocks of up to 4096, numbered
// from 0. The sizes probe the edges: 128 needs no block, 4097 left over spills one byte into a
// second, 8192 fills two exactly with no empty third, and 300 leaves a single block of 172.
TEST(UploadImage, SplitsASectionIntoAFirstPacketAndNumberedBlocks) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, size_t>> blocks;  // block number, data length
  };
  for (const Case& c : {Case{128, {}}, Case{128 + 4097, {{0, 4096}, {1, 1}}},
                        Case{128 + 8192, {{0, 4096}, {1, 4096}}}, Case{300, {{0, 172}}}}) {
    test::ScriptedUsb usb;
    // Replies must be queued before the upload asks for them; ten is more than the three packets
    // of the longest case.
    for (int i = 0; i < 10; ++i) usb.QueueReply(test::MakeResponse(0));
    MemoryLogLines lines;
    EventLog log{lines};
    CommandLink link{usb, log};
    emu::Micros now = 0;
    test::SimPump pump{now};
    test::RecordingBar bar;
    const Bytes section(c.size, 0xAB);
    ASSERT_EQ(UploadImage(link, pump, section, bar), kOk);
    ASSERT_EQ(usb.writes.size(), 1 + c.blocks.size()) << c.size;
    EXPECT_EQ(LoadLe32(&usb.writes[0].bytes[8]), kCmdUploadFirst);
    // Each packet is a 56-byte header followed by its data; the command is at offset 8 and the
    // parameters start at 12.
    EXPECT_EQ(usb.writes[0].bytes.size(), 56u + 128);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const auto& w = usb.writes[i + 1].bytes;
      EXPECT_EQ(LoadLe32(&w[8]), kCmdUploadBlock);
      EXPECT_EQ(LoadLe32(&w[12]), c.blocks[i].first);
      EXPECT_EQ(LoadLe32(&w[16]), 4096u) << "parameter 2 is 4096 also for a shorter last block";
      EXPECT_EQ(w.size(), 56 + c.blocks[i].second);
    }
    EXPECT_EQ(pump.pumps, static_cast<int>(c.blocks.size())) << "one pump before each block";
    EXPECT_EQ(bar.maximum, c.size);
    // The peak must equal the section size, so the first packet's 128 bytes count as progress too;
    // afterwards the bar returns to 0.
    EXPECT_EQ(bar.peak, c.size);
    EXPECT_EQ(bar.position, 0u);
  }
}

TEST(UploadImage, AFailedFirstPacketSendsNoBlock) {
  test::ScriptedUsb usb;
  usb.QueueReply(test::MakeResponse(0x13));
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
  emu::Micros now = 0;
  test::SimPump pump{now};
  test::RecordingBar bar;
  // 5000 bytes would need two more packets, so a single write proves that the upload stopped at
  // the first bad status, and a peak of 0 that the bar does not move for a refused packet.
  EXPECT_EQ(UploadImage(link, pump, Bytes(5000, 1), bar), Result{0x13});
  EXPECT_EQ(usb.writes.size(), 1u);
  EXPECT_EQ(bar.peak, 0u);
}

}  // namespace
}  // namespace zuno
