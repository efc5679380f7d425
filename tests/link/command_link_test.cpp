/*
 * Tests CommandLink against a scripted USB library. A packet is a 56-byte header, with the command
 * at offset 8, parameters from 12, the data length at 44 and the data CRC at 48, followed by the
 * data. SendCommand writes one packet, ReceiveResponse reads and checks one reply, and
 * ExecuteCommand does both and logs a failure. The receive tests are a table of replies, most of
 * them a valid one damaged in a single respect to reach one particular check. The execute tests
 * look at the result, the caller's header and the log lines.
 */
#include "manager/link/command_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

using test::MakeResponse;
using test::ResealHeader;
using test::ScriptedUsb;

class CommandLinkTest : public ::testing::Test {
 protected:
  ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_F(CommandLinkTest, SendWritesOnePacketToEndpoint2WithTheTimeout) {
  const std::vector<uint8_t> data(4096, 0x5A);
  ASSERT_EQ(link.SendCommand(CommandRequest{0x21, 3, 4096, 0, data}, 1234), kOk);
  ASSERT_EQ(usb.writes.size(), 1u);
  const auto& w = usb.writes[0];
  EXPECT_EQ(w.endpoint, 2u);
  EXPECT_EQ(w.timeoutMs, 1234u);
  ASSERT_EQ(w.bytes.size(), 56u + 4096u);
  EXPECT_EQ(LoadLe32(&w.bytes[8]), 0x21u);
  EXPECT_EQ(LoadLe32(&w.bytes[12]), 3u);
  EXPECT_EQ(LoadLe32(&w.bytes[16]), 4096u);
  EXPECT_EQ(LoadLe32(&w.bytes[44]), 4096u);
  EXPECT_EQ(LoadLe32(&w.bytes[48]), Crc32(data));
  // Sending alone must not read; fetching the reply is left to ReceiveResponse.
  EXPECT_TRUE(usb.reads.empty());
}

TEST_F(CommandLinkTest, FailedWriteGivesWriteFailed) {
  usb.writeOk = false;
  EXPECT_EQ(link.SendCommand(CommandRequest{1}, 2000), kLinkWriteFailed);
}

// The access layer's outcome of the transfer that failed stays for the front end to show,
// until a transfer succeeds again.
TEST_F(CommandLinkTest, TheLastFailedTransfersOutcomeIsKeptUntilOneSucceeds) {
  usb.writeOk = false;
  usb.writeFailure = AccessFailed(AccessStatus::kGone, "/dev/bus/usb/001/005 left");
  EXPECT_EQ(link.SendCommand(CommandRequest{1}, 2000), kLinkWriteFailed);
  EXPECT_EQ(link.lastFailure().status, AccessStatus::kGone);
  EXPECT_EQ(link.lastFailure().detail, "/dev/bus/usb/001/005 left");

  usb.writeOk = true;
  // The write now succeeds, so the failure kept from before has to give way to that of the read.
  usb.QueueReadFailure();
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{1}, {}), kLinkReadFailed);
  EXPECT_EQ(link.lastFailure().status, AccessStatus::kTimeOut) << "the read's, not the write's";

  usb.QueueReply(MakeResponse(0));
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{1}, {}), kOk);
  EXPECT_TRUE(link.lastFailure().ok());
}

// One row per check of ReceiveResponse, in the order they run: what the adapter sent,
// the caller's capacity, and what reaches the caller.
struct ReceiveCase {
  std::string name;
  std::function<void(ScriptedUsb&)> script;
  // Also decides the place: with 0 the test passes a null pointer instead of a buffer.
  uint32_t capacity;
  Result expected;
  uint32_t expectedCount;             // count after the call (only compared on success)
  std::vector<uint8_t> expectedData;  // first bytes of the caller's place after the call
};

// GoogleTest picks this up to print a failing row by name instead of as raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os) {
  *os << c.name;
}

// The fill must differ from 0xEE, the mark in the caller's place, so that copied bytes can be told
// from untouched ones.
std::vector<uint8_t> WithData(size_t n, uint8_t fill = 0x33) {
  return std::vector<uint8_t>(n, fill);
}

std::vector<ReceiveCase> ReceiveCases() {
  // The same mark that the test puts into the caller's place, so rows with this value demand that
  // nothing was copied.
  const std::vector<uint8_t> untouched(4, 0xEE);
  return {
      {"ReadFailsOrTimesOut", [](ScriptedUsb& u) { u.QueueReadFailure(); }, 16, kLinkReadFailed, 0,
       untouched},
      {"ShortResponse",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // One byte short of a header.
         p.resize(55);
         u.QueueReply(p);
       },
       16, kLinkShortResponse, 0, untouched},
      {"BadSyncBeforeHeaderCrc",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         p[0] = 0xAB;  // breaks the header CRC too: sync is checked first
         u.QueueReply(p);
       },
       16, kLinkBadSync, 0, untouched},
      {"BadHeaderCrc",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // Changes parameter 1 without resealing, so the sync is still right and the header CRC is
         // the first thing to fail.
         p[12] ^= 1;
         u.QueueReply(p);
       },
       16, kLinkBadHeaderCrc, 0, untouched},
      {"TooLongBeforeLengthCompare",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // The largest data size is 8192 - 56 = 8136, and this declares 8137.
         StoreLe32(&p[44], 8192 - 56 + 1);  // also mismatches the 56 bytes received
         // Without a new header CRC the reply would already fail at that earlier check and not
         // reach the length.
         ResealHeader(p);
         u.QueueReply(p);
       },
       16, kLinkResponseTooLong, 0, untouched},
      {"LengthNearFourGigabytesDoesNotWrap",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // Added in 32 bits, 0xFFFFFFF0 + 56 wraps to 40, which would seem to fit into 8192 bytes.
         StoreLe32(&p[44], 0xFFFFFFF0u);
         ResealHeader(p);
         u.QueueReply(p);
       },
       16, kLinkResponseTooLong, 0, untouched},
      {"OneByteMoreThanDeclared",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0, 0, 0, WithData(8));
         // 65 bytes arrive where 56 + 8 = 64 are declared.
         p.push_back(0);
         u.QueueReply(p);
       },
       16, kLinkLengthMismatch, 0, untouched},
      {"OneByteLessThanDeclared",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0, 0, 0, WithData(8));
         p.pop_back();
         u.QueueReply(p);
       },
       16, kLinkLengthMismatch, 0, untouched},
      {"BadDataCrc",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0, 0, 0, WithData(8));
         // Header and length stay valid, so the reply gets as far as the data CRC.
         p.back() ^= 0xFF;
         u.QueueReply(p);
       },
       16, kLinkBadDataCrc, 0, untouched},
      {"BufferTooSmallCopiesNothing",
       [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0, 0, 0, WithData(10))); }, 9,
       kLinkBufferTooSmall, 0, untouched},
      {"AdapterStatusCopiesNothing",
       [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0x77, 1, 2, WithData(4))); }, 16,
       Result{0x77}, 0, untouched},
      {"StatusRamboot", [](ScriptedUsb& u) { u.QueueReply(MakeResponse(2)); }, 16, kStatusRamboot,
       0, untouched},
      {"DataDelivered", [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0, 0, 0, WithData(4))); },
       16, kOk, 4, WithData(4)},
      {"DataExactlyTheCapacity",
       [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0, 0, 0, WithData(16))); }, 16, kOk, 16,
       WithData(4)},
      {"DataDroppedWhenNoPlaceIsGiven",
       [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0, 0, 0, WithData(4))); }, 0, kOk, 0,
       untouched},
      {"NoDataGivesCountZeroWhateverTheDataCrc",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // With a data length of 0 this field is not compared with anything. Resealing keeps the
         // wrong value from showing up as a bad header CRC.
         StoreLe32(&p[48], 0x12345678);
         ResealHeader(p);
         u.QueueReply(p);
       },
       16, kOk, 0, untouched},
      {"LargestResponsePasses",
       [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0, 0, 0, WithData(8192 - 56, 0x44))); }, 8192,
       kOk, 8192 - 56, WithData(4, 0x44)},
      {"IgnoresReservedBytesAndParameters3To8",
       [](ScriptedUsb& u) {
         auto p = MakeResponse(0);
         // Bytes 2 to 7 are the reserved ones and 20 to 43 hold parameters 3 to 8. Only the header
         // CRC covers them, hence the reseal.
         for (size_t i = 2; i < 8; ++i) p[i] = 0x99;
         for (size_t i = 20; i < 44; ++i) p[i] = 0x99;
         ResealHeader(p);
         u.QueueReply(p);
       },
       16, kOk, 0, untouched},
      {"LibraryReportingMoreThanTheBufferIsRefused",
       [](ScriptedUsb& u) {
         // The reply holds 56 bytes, but the library reports 9000, more than the 8192 asked for.
         // The outcome is the same as for any other wrong length.
         ScriptedUsb::Reply r{true, MakeResponse(0), 9000};
         u.replies.push_back(r);
       },
       16, kLinkLengthMismatch, 0, untouched},
  };
}

class ReceiveResponseChecks : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveResponseChecks, ResultAndWhatReachesTheCaller) {
  const ReceiveCase& c = GetParam();
  ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
  c.script(usb);

  // Larger than most capacities in the table, so a copy past the capacity would still land inside
  // the vector.
  std::vector<uint8_t> place(8192, 0xEE);
  // Goes in as the capacity and comes out as the number of bytes delivered.
  uint32_t count = c.capacity;
  CommandHeader header;
  header.command = 0xFEEDu;
  const Result result = link.ReceiveResponse(
      ResponsePlaces{&header, c.capacity ? place.data() : nullptr, &count}, 777);

  EXPECT_EQ(result, c.expected);
  ASSERT_EQ(usb.reads.size(), 1u);
  // In USB the top bit of the address marks the input direction, so this is endpoint 2 read
  // instead of written.
  EXPECT_EQ(usb.reads[0].endpoint, 0x82u);
  EXPECT_EQ(usb.reads[0].timeoutMs, 777u);
  // The read asks for the largest packet even if the caller has less room; a reply too big for the
  // caller is then refused by its own check instead of being cut off.
  EXPECT_EQ(usb.readCapacities[0], 8192u);
  if (result == kOk) {
    EXPECT_EQ(count, c.expectedCount);
    EXPECT_EQ(header.status(), 0u);
  }
  // Compared after failures too, since a refused reply must not leave partial data behind.
  EXPECT_EQ(std::vector<uint8_t>(place.begin(), place.begin() + 4), c.expectedData);
  EXPECT_TRUE(lines.lines().empty()) << "ReceiveResponse itself never logs";
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(InOrder, ReceiveResponseChecks, ::testing::ValuesIn(ReceiveCases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(CommandLinkTest, DataForACallerWithCountZeroAreDroppedAndTheCountStays) {
  usb.QueueReply(MakeResponse(0, 0, 0, WithData(4)));
  std::vector<uint8_t> place(4, 0xEE);
  uint32_t count = 0;
  // Unlike the table's row with capacity 0, the place is not null here: a count of 0 is enough to
  // have the data dropped without an error.
  EXPECT_EQ(link.ReceiveResponse(ResponsePlaces{nullptr, place.data(), &count}, 10), kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(place, std::vector<uint8_t>(4, 0xEE));
}

TEST_F(CommandLinkTest, ExecuteSucceedsSilentlyAndHandsOverTheReplyHeader) {
  usb.QueueReply(MakeResponse(0, 0x00010002, 0x00030004));
  CommandHeader reply;
  // Only the header is asked for; a caller may leave out the places for data and count.
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{0}, ResponsePlaces{&reply}, 2000), kOk);
  EXPECT_EQ(reply.param(1), 0x00010002u);
  EXPECT_EQ(reply.param(2), 0x00030004u);
  EXPECT_EQ(usb.writes.size(), 1u);
  EXPECT_EQ(usb.writes[0].timeoutMs, 2000u);
  EXPECT_EQ(usb.reads[0].timeoutMs, 2000u);
  EXPECT_TRUE(lines.lines().empty());
}

struct FailureLogCase {
  std::string name;
  std::function<void(ScriptedUsb&)> script;
  Result expected;
  std::string firstLine;
};

void PrintTo(const FailureLogCase& c, std::ostream* os) {
  *os << c.name;
}

class ExecuteFailureLog : public ::testing::TestWithParam<FailureLogCase> {};

TEST_P(ExecuteFailureLog, LeavesTwoLines) {
  const FailureLogCase& c = GetParam();
  ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
  c.script(usb);
  CommandHeader reply;
  // A mark that would be lost if the header of a failing reply were copied to the caller.
  reply.command = 0xABCDu;
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{1}, ResponsePlaces{&reply}), c.expected);
  EXPECT_EQ(reply.command, 0xABCDu) << "the caller's header is untouched on failure";
  // The first line depends on the code, while the advice to reconnect follows every failure in the
  // table.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               c.firstLine, "Переподключите устройство и попробуйте ещё раз"}));
}

// Status 2 has a line of its own, and other codes are printed as eight upper-case hex digits. The
// adapter's 0x2005 lies among the link's own codes and is still returned and logged unchanged, so
// the number alone does not tell where a failure arose.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteFailureLog,
    ::testing::Values(FailureLogCase{"Ramboot",
                                     [](ScriptedUsb& u) { u.QueueReply(MakeResponse(2)); },
                                     kStatusRamboot, "Устройство в режиме \"ramboot\""},
                      FailureLogCase{"LinkCode", [](ScriptedUsb& u) { u.QueueReadFailure(); },
                                     kLinkReadFailed, "Ошибка команды: 0x00002003"},
                      FailureLogCase{"WriteFailureSkipsTheRead",
                                     [](ScriptedUsb& u) { u.writeOk = false; }, kLinkWriteFailed,
                                     "Ошибка команды: 0x00002002"},
                      FailureLogCase{"AdapterStatusInsideTheLinkRange",
                                     [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0x2005)); },
                                     Result{0x2005}, "Ошибка команды: 0x00002005"},
                      FailureLogCase{"AdapterStatusWithUpperCaseHex",
                                     [](ScriptedUsb& u) { u.QueueReply(MakeResponse(0xDEADBEEF)); },
                                     Result{0xDEADBEEF}, "Ошибка команды: 0xDEADBEEF"}),
    [](const auto& row) { return row.param.name; });

TEST_F(CommandLinkTest, WriteFailureDoesNotRead) {
  usb.writeOk = false;
  EXPECT_EQ(link.ExecuteCommand(CommandRequest{1}, ResponsePlaces{}), kLinkWriteFailed);
  // The command did not get through, so no reply is due and a read could only wait for its
  // timeout.
  EXPECT_TRUE(usb.reads.empty());
}

}  // namespace
}  // namespace zuno
