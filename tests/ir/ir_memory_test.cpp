/*
 * Tests the block transfer to and from the adapter's IR memory, and the codec of the settings
 * record. The transfer tests run either against the emulated adapter, which SetUp brings into its
 * RAM loader, or against a scripted library whose packets can be inspected byte by byte. Data are
 * cut into steps of 1024 bytes, one command each, and the progress bar moves along with the
 * finished bytes. The codec tests check byte positions and which bytes decide whether a record is
 * valid.
 */
#include "manager/ir/ir_memory.h"

#include <gtest/gtest.h>

#include "emulator/model/section_marks.h"
#include "manager/base/byte_order.h"
#include "manager/link/command_set.h"
#include "manager/settings/settings_record.h"
#include "manager/update/image_update.h"
#include "testkit/model_harness.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;

class MemoryTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Straight into the RAM loader, as after a connect.
    const Bytes head(128, 0);
    h.session.busy.Raise();
    ASSERT_EQ(h.model.Control("status", 0).rfind("ok", 0), 0u);
    // The order is fixed: this HID report puts the model into boot mode, then the loader is
    // uploaded and started, and the connection is dropped and opened again before the running
    // program is checked.
    const Bytes report = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
    h.model.HidWrite(1, report, h.now);
    h.now += 1'000'000;
    ASSERT_TRUE(h.session.usb()->Connect(0x1A92, 0x1001).ok());
    const Bytes loader = emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 300);
    ASSERT_EQ(UploadImage(link(), h.pump, loader, h.bar), kOk);
    ASSERT_EQ(StartLoader(link()), kOk);
    h.now += 1'000'000;
    h.session.usb()->Disconnect();
    ASSERT_TRUE(h.session.usb()->Connect(0x1A92, 0x1001).ok());
    ASSERT_EQ(h.model.program(), emu::Program::kRamLoader);
  }
  CommandLink& link() { return *h.session.link(); }

  // A link to a scripted library that answers `replies` commands with status 0.
  struct Scripted {
    explicit Scripted(int replies) {
      for (int i = 0; i < replies; ++i) usb.QueueReply(test::MakeResponse(0));
    }
    // Declared in order of use: log is built from lines, and link from usb and log.
    test::ScriptedUsb usb;
    MemoryLogLines lines;
    EventLog log{lines};
    CommandLink link{usb, log};
  };

  test::ModelHarness h;
};

TEST_F(MemoryTransfer, TheWholeTableMovesInThirtyTwoCommandsAndFillsTheBars) {
  Bytes table(32768);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 31);
  const size_t before = h.Commands().size();
  const int pumpsBefore = h.pump.pumps;
  ASSERT_EQ(WriteMemory(link(), h.pump, table, h.bar), kOk);
  EXPECT_EQ(h.Commands().size() - before, 32u);
  EXPECT_EQ(h.pump.pumps - pumpsBefore, 32) << "one pump before each command";
  EXPECT_EQ(h.bar.position, 32768u);
  EXPECT_EQ(h.bar.maximum, 32768u) << "the bars stand full at the end";
  EXPECT_EQ(h.model.state().irMemory, table);

  Bytes back(32768);
  ASSERT_EQ(ReadMemory(link(), h.pump, back, h.bar), kOk);
  EXPECT_EQ(back, table);
  EXPECT_EQ(h.bar.position, 32768u);
}

TEST_F(MemoryTransfer, StepsGoToConsecutiveAddresses) {
  // Forty replies are more than the 32 commands need, so an extra command would show in the count
  // instead of failing for want of a reply.
  Scripted s(40);
  const auto& usb = s.usb;
  Bytes data(32768);
  ASSERT_EQ(WriteMemory(s.link, h.pump, data, h.bar), kOk);
  ASSERT_EQ(usb.writes.size(), 32u);
  for (size_t i = 0; i < 32; ++i) {
    // Offset 12 holds the address and 16 the length. The last step, 31, goes to 0x60000 + 0x400 *
    // 31 = 0x67C00.
    EXPECT_EQ(LoadLe32(&usb.writes[i].bytes[12]), 0x60000u + 0x400u * i);
    EXPECT_EQ(LoadLe32(&usb.writes[i].bytes[16]), 1024u);
  }
}

TEST_F(MemoryTransfer, ALengthNotAMultipleOf1024EndsWithAShorterStep) {
  Scripted s(5);
  const auto& usb = s.usb;
  Bytes data(2500);
  ASSERT_EQ(WriteMemory(s.link, h.pump, data, h.bar), kOk);
  ASSERT_EQ(usb.writes.size(), 3u);
  // 2500 is 1024 + 1024 + 452, so the third step starts 2048 = 0x800 bytes in.
  EXPECT_EQ(LoadLe32(&usb.writes[2].bytes[12]), 0x60800u);
  EXPECT_EQ(LoadLe32(&usb.writes[2].bytes[16]), 452u);
  EXPECT_EQ(usb.writes[2].bytes.size(), 56u + 452);
  EXPECT_EQ(h.bar.position, 2500u);

  // With no reply queued, an empty transfer can only succeed if it sends no command at all.
  Scripted none(0);
  EXPECT_EQ(WriteMemory(none.link, h.pump, Bytes{}, h.bar), kOk);
  EXPECT_TRUE(none.usb.writes.empty());
  EXPECT_EQ(h.bar.maximum, 0u);
}

TEST_F(MemoryTransfer, AFailingStepStopsAtOnce) {
  // Three reads pass and the fourth fails, so the bar stops at 3 * 1024 = 3072 and no retry or
  // further command follows.
  ASSERT_EQ(h.model.Control("fault status 0x102 skip=3 command=96", 0), "ok");
  Bytes buffer(32768, 0xEE);
  const size_t before = h.Commands().size();
  EXPECT_EQ(ReadMemory(link(), h.pump, buffer, h.bar), Result{0x102});
  EXPECT_EQ(h.Commands().size() - before, 4u);
  EXPECT_EQ(h.bar.position, 3072u);
  EXPECT_EQ(buffer[3072], 0xEE) << "the rest keeps its old content";
  EXPECT_EQ(buffer[0], 0) << "the blocks before the failure arrived";
}

TEST(SettingsRecordCodec, EncodesEveryFieldAndItsCrc) {
  SettingsRecord r;
  r.carModel = 1;
  r.powerOffDelay = 12;
  r.videoInputCount = 5;
  r.inputAssignment = {0, 1, 2, 3, 4};
  r.irTransmission = 1;
  r.powerOffIrCode = 7;
  r.irCodeSet1[0] = 3;
  r.irCodeSet2[17] = 40;
  const SettingsBytes b = EncodeSettingsRecord(r);
  EXPECT_EQ(b[3], 12);
  // Only inputAssignment[4] holds 4, so this shows where the five assignments end.
  EXPECT_EQ(b[11], 4);
  EXPECT_EQ(b[13], 7);
  EXPECT_EQ(b[16], 3);
  // The last entry of irCodeSet2 sits directly before the CRC in bytes 52 to 55.
  EXPECT_EQ(b[51], 40);
  EXPECT_EQ(b[14], 0);
  EXPECT_TRUE(SettingsRecordValid(b));
  EXPECT_EQ(DecodeSettingsRecord(b), r);
}

TEST(SettingsRecordCodec, OnlyBytes0To55DecideValidity) {
  const SettingsBytes good = EncodeSettingsRecord(SettingsRecord{});
  EXPECT_TRUE(SettingsRecordValid(good)) << "52 zero bytes with their CRC";
  // Goes through bytes 0 to 60 one by one, then samples in steps of 97 (157, 254, up to 933). A
  // CRC detects a single flipped bit, so a change in the first 56 bytes has to break validity.
  for (size_t i = 0; i < 1024; i += (i < 60 ? 1 : 97)) {
    SettingsBytes b = good;
    b[i] ^= 0x10;
    EXPECT_EQ(SettingsRecordValid(b), i >= 56) << "byte " << i;
  }
}

}  // namespace
}  // namespace zuno
