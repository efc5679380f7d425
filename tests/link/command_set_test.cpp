/*
 * Drives each device command through a CommandLink whose USB side is scripted, and checks both
 * directions. A test first queues the replies, then calls the command, which writes one packet and
 * reads its reply within the call, and last looks at the recorded writes, the results and the log
 * lines. The parameterized suite covers what requests look like on the wire, one row per call. The
 * fixture tests cover how replies, failures and oversized data reach the caller's variables and
 * buffers.
 */
#include "manager/link/command_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/base/byte_order.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

using test::MakeResponse;
using test::ScriptedUsb;

// Member order matters here: log holds on to lines, and link to usb and log, so each must be
// declared after what it is built from.
class CommandSetTest : public ::testing::Test {
 protected:
  // The expectation does not stop the test, so at(0) is what guards an empty list: it throws
  // instead of reading past the end. The reference points into usb.writes and must not outlive a
  // further write.
  const test::Transfer& OnlyWrite() {
    EXPECT_EQ(usb.writes.size(), 1u);
    return usb.writes.at(0);
  }
  ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

// What each operation puts on the wire: code, parameters 1..3, data size and timeout.
struct RequestCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::function<Result(CommandLink&)> call;
  uint32_t command, param1, param2, param3;
  size_t dataSize;
  // Expected for the write and for the read of the reply alike.
  uint32_t timeoutMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CommandRequests, HaveTheirCodeParametersDataAndTimeout) {
  const RequestCase& c = GetParam();
  ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
  // Must come before the call, which reads its reply before it returns. The arguments are the
  // result code, then parameters 1 and 2, then the data.
  usb.QueueReply(MakeResponse(0));
  EXPECT_EQ(c.call(link), kOk);
  ASSERT_EQ(usb.writes.size(), 1u);
  const auto& bytes = usb.writes[0].bytes;
  EXPECT_EQ(LoadLe32(&bytes[8]), c.command);
  EXPECT_EQ(LoadLe32(&bytes[12]), c.param1);
  EXPECT_EQ(LoadLe32(&bytes[16]), c.param2);
  EXPECT_EQ(LoadLe32(&bytes[20]), c.param3);
  for (size_t i = 24; i < 44; ++i) ASSERT_EQ(bytes[i], 0) << "parameters 4..8 are always 0";
  EXPECT_EQ(LoadLe32(&bytes[44]), c.dataSize);
  EXPECT_EQ(bytes.size(), 56 + c.dataSize);
  EXPECT_EQ(usb.writes[0].timeoutMs, c.timeoutMs);
  EXPECT_EQ(usb.reads.at(0).timeoutMs, c.timeoutMs);
}

// The rows compare sizes, not contents, so the fill values don't matter.
const std::vector<uint8_t> k128(128, 1);
const std::vector<uint8_t> k100(100, 2);
const std::vector<uint8_t> k1024(1024, 3);
// Three pulses make the Play row expect a count of 3 in parameter 1 and 3 * 4 = 12 data bytes.
const std::vector<uint32_t> kPulses = {10, 20, 30};

// After the callable, the numbers in a row are command, parameters 1 to 3, data size and timeout.
// The short block reads 0x21, 7, 4096, 0, 100, 2000: parameter 2 keeps the full block size while
// 100 bytes of data follow.
INSTANTIATE_TEST_SUITE_P(
    All, CommandRequests,
    ::testing::Values(
        RequestCase{"ReadVersions",
                    [](CommandLink& l) { return ReadVersions(l, nullptr, nullptr); }, 0, 0, 0, 0, 0,
                    2000},
        RequestCase{"ReadSerialNumber", [](CommandLink& l) { return ReadSerialNumber(l, nullptr); },
                    1, 0, 0, 0, 0, 2000},
        RequestCase{"ReadMode", [](CommandLink& l) { return ReadMode(l, nullptr); }, 2, 0, 0, 0, 0,
                    2000},
        RequestCase{"Reboot", [](CommandLink& l) { return RebootAdapter(l); }, 8, 0, 0, 0, 0, 2000},
        RequestCase{"UploadFirst",
                    [](CommandLink& l) {
                      // The parameter is a span of fixed extent, so the size is part of its type
                      // and has to be spelled out; a vector does not convert to it.
                      return UploadFirstPacket(l, std::span<const uint8_t, 128>(k128.data(), 128));
                    },
                    0x20, 0, 0, 0, 128, 2000},
        RequestCase{"ShortLastBlockStillSays4096",
                    [](CommandLink& l) { return UploadBlock(l, 7, k100); }, 0x21, 7, 4096, 0, 100,
                    2000},
        RequestCase{"StartLoader", [](CommandLink& l) { return StartLoader(l); }, 0x22, 0, 0, 0, 0,
                    2000},
        RequestCase{"CommitBootLoader", [](CommandLink& l) { return CommitBootLoader(l); }, 0x30, 0,
                    0, 0, 0, 2000},
        RequestCase{"CommitEeprom", [](CommandLink& l) { return CommitEeprom(l); }, 0x31, 0, 0, 0,
                    0, 2000},
        RequestCase{"ReadSettings",
                    [](CommandLink& l) {
                      std::vector<uint8_t> b(1024);
                      // This size stays on the host: the row expects all parameters to be 0.
                      uint32_t n = 1024;
                      return ReadSettingsRecord(l, b.data(), &n);
                    },
                    0x50, 0, 0, 0, 0, 2000},
        RequestCase{"WriteSettings", [](CommandLink& l) { return WriteSettingsRecord(l, k1024); },
                    0x51, 1, 0, 0, 1024, 2000},
        RequestCase{"ReadMemoryStep",
                    [](CommandLink& l) {
                      std::vector<uint8_t> b(1024);
                      // The length is not passed separately: parameter 2 is the size of the
                      // buffer, here 1024.
                      return ReadMemoryStep(l, 0x60400, b);
                    },
                    0x60, 0x60400, 1024, 0, 0, 2000},
        RequestCase{"WriteMemoryStep",
                    [](CommandLink& l) { return WriteMemoryStep(l, 0x67C00, k100); }, 0x61, 0x67C00,
                    100, 0, 100, 2000},
        RequestCase{"LearnWaitsTwoHundredMillisecondsLonger",
                    [](CommandLink& l) {
                      std::array<uint8_t, 800> b{};
                      uint32_t n = 0;
                      // The link timeout follows from the first number: 10000 + 200 = 10200 ms,
                      // against 2000 for the other commands. The device is told 10000, not the
                      // longer time.
                      return LearnIrCode(l, b, &n, 10000, 20);
                    },
                    0x20001, 10000, 20, 0, 0, 10200},
        RequestCase{"Play", [](CommandLink& l) { return PlayIrCode(l, kPulses, 38000, 1); },
                    0x20002, 3, 38000, 1, 12, 2000},
        RequestCase{"PlayWithoutPulsesCarriesNoData",
                    [](CommandLink& l) { return PlayIrCode(l, {}, 36000, 0); }, 0x20002, 0, 36000,
                    0, 0, 2000}),
    [](const auto& row) { return row.param.name; });

TEST_F(CommandSetTest, ReadVersionsFillsBothPlaces) {
  // The reply has the firmware first and the boot loader second, the reverse of ReadVersions'
  // arguments.
  usb.QueueReply(MakeResponse(0, 0x00020005, 0x00010003));
  uint32_t bootLoader = 0, firmware = 0;
  EXPECT_EQ(ReadVersions(link, &bootLoader, &firmware), kOk);
  EXPECT_EQ(bootLoader, 0x00010003u);
  EXPECT_EQ(firmware, 0x00020005u);
}

TEST_F(CommandSetTest, ReadVersionsWithoutBootLoaderPlaceStillFillsFirmware) {
  usb.QueueReply(MakeResponse(0, 0x00020005, 0x00010003));
  uint32_t firmware = 0;
  EXPECT_EQ(ReadVersions(link, nullptr, &firmware), kOk);
  EXPECT_EQ(firmware, 0x00020005u);
}

TEST_F(CommandSetTest, FailedCommandsLeaveOutPlacesUntouched) {
  // Replies are used up in the order queued, one per command below. This one carries parameters 1
  // and 2 along with its error, so values copied before the result is checked would show up in a
  // and b.
  usb.QueueReply(MakeResponse(0x55, 1, 2));
  usb.QueueReply(MakeResponse(2, 3));
  usb.QueueReadFailure();
  uint32_t a = 7, b = 8, serial = 9, mode = 10;
  // A code from the device is returned unchanged, while a failed transfer gives the link's own
  // code, as for ReadMode below.
  EXPECT_EQ(ReadVersions(link, &a, &b), Result{0x55});
  EXPECT_EQ(ReadSerialNumber(link, &serial), Result{2});
  EXPECT_EQ(ReadMode(link, &mode), kLinkReadFailed);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 8u);
  EXPECT_EQ(serial, 9u);
  EXPECT_EQ(mode, 10u);
  EXPECT_EQ(lines.lines().size(), 6u) << "two lines per failed command";
}

TEST_F(CommandSetTest, ReadSerialAndModeTakeParameterOne) {
  // The serial number has its top bit set, so a signed or narrowed copy would show; the 77 in
  // parameter 2 must be ignored.
  usb.QueueReply(MakeResponse(0, 0xFFFFFFFE, 77));
  usb.QueueReply(MakeResponse(0, 4, 77));
  uint32_t serial = 0, mode = 0;
  EXPECT_EQ(ReadSerialNumber(link, &serial), kOk);
  EXPECT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(serial, 0xFFFFFFFEu);
  EXPECT_EQ(mode, 4u);
}

TEST_F(CommandSetTest, LearnDeliversTheCapturedBytes) {
  std::vector<uint8_t> captured(6);
  for (size_t i = 0; i < captured.size(); ++i) captured[i] = static_cast<uint8_t>(i + 1);
  usb.QueueReply(MakeResponse(0, 0, 0, captured));
  std::array<uint8_t, 800> buffer{};
  uint32_t count = 0;
  EXPECT_EQ(LearnIrCode(link, buffer, &count, 10000, 20), kOk);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), captured);
}

TEST_F(CommandSetTest, LearnWithMoreThan800BytesFailsAndStoresNothing) {
  // 804 is one 32-bit word more than the buffer holds. The data is refused whole rather than cut
  // to 800 bytes, and count keeps its old value.
  usb.QueueReply(MakeResponse(0, 0, 0, std::vector<uint8_t>(804, 0x11)));
  std::array<uint8_t, 800> buffer{};
  uint32_t count = 1234;
  EXPECT_EQ(LearnIrCode(link, buffer, &count, 10000, 20), kLinkBufferTooSmall);
  EXPECT_EQ(count, 1234u);
  EXPECT_EQ(buffer, (std::array<uint8_t, 800>{}));
  EXPECT_EQ(lines.lines().front(), "Ошибка команды: 0x00002010");
}

TEST_F(CommandSetTest, LearnWithoutDataGivesCountZero) {
  usb.QueueReply(MakeResponse(0));
  std::array<uint8_t, 800> buffer{};
  // Starts at 99 to show that a successful empty reply does write the count, unlike the refused
  // one above.
  uint32_t count = 99;
  EXPECT_EQ(LearnIrCode(link, buffer, &count, 10000, 20), kOk);
  EXPECT_EQ(count, 0u);
}

TEST_F(CommandSetTest, PlayEncodesPulseWordsLittleEndian) {
  usb.QueueReply(MakeResponse(0));
  const std::vector<uint32_t> pulses = {0x01020304, 0xA0B0C0D0};
  EXPECT_EQ(PlayIrCode(link, pulses, 38000, 0), kOk);
  const auto& bytes = OnlyWrite().bytes;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 56, bytes.end()),
            (std::vector<uint8_t>{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST_F(CommandSetTest, ReadMemoryStepFillsOnlyTheAskedStretch) {
  // Three bytes for a request of four still count as success. ReadMemoryStep reports no length, so
  // the caller cannot tell the short reply from a full one; the fourth byte just keeps its old 0.
  usb.QueueReply(MakeResponse(0, 0, 0, std::vector<uint8_t>(3, 0x42)));
  std::vector<uint8_t> buffer(8, 0);
  EXPECT_EQ(ReadMemoryStep(link, 0x60000, std::span<uint8_t>(buffer).first(4)), kOk);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x42, 0x42, 0x42, 0, 0, 0, 0, 0}));
}

TEST_F(CommandSetTest, ReadMemoryStepRefusesMoreThanAsked) {
  // Five bytes would fit the vector of 8, but the limit is the span of 4 that was passed.
  usb.QueueReply(MakeResponse(0, 0, 0, std::vector<uint8_t>(5, 0x42)));
  std::vector<uint8_t> buffer(8, 0);
  EXPECT_EQ(ReadMemoryStep(link, 0x60000, std::span<uint8_t>(buffer).first(4)),
            kLinkBufferTooSmall);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0));
}

TEST(CommandSet, VersionsFormatAsMajorDotMinor) {
  // The high 16 bits are the major number, the low 16 the minor, both printed in decimal without
  // padding.
  EXPECT_EQ(FormatVersion(0x00010002), "1.2");
  EXPECT_EQ(FormatVersion(0x000A0000), "10.0");
  EXPECT_EQ(FormatVersion(0xFFFFFFFF), "65535.65535");
}

}  // namespace
}  // namespace zuno
