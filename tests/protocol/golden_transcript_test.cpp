// The program's packet code and the emulator's device code against one hand-written
// transcript: each side must produce the transcript's bytes and accept the other side's.
// A wrong command code, parameter slot, size or CRC on either side fails here even when
// both sides agree with each other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/model/device_protocol.h"
#include "manager/link/command_packet.h"
#include "manager/link/command_set.h"
#include "testkit/scripted_usb.h"

namespace zuno {
namespace {

// The transcript spells out both the fields and the bytes of a packet. Neither is computed from
// the other here, so a codec's result can be checked against an independent value.
struct Packet {
  std::vector<uint32_t> fields;  // request: command, p1..p3; response: status, p1, p2
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> Data() const {
    // The offset is clamped because subspan past the end is undefined. A packet shorter than a
    // header, such as the empty one in Run's fallback, gives an empty span. The span points into
    // bytes and is valid only as long as that vector is unchanged.
    return std::span<const uint8_t>(bytes).subspan(std::min<size_t>(bytes.size(), kHeaderSize));
  }
};

struct Exchange {
  std::string name;
  Packet request;
  Packet response;
};

// Reads a line-based text: "exchange" with a name, then "request" or "response" with its fields,
// each followed by lines of hex bytes that are appended to that packet. Bytes with no packet to go
// to fail the test and give an empty list.
std::vector<Exchange> ReadTranscript() {
  std::ifstream in(ZUNO_GOLDEN_TRANSCRIPT);
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. If the
  // file can't be opened, the loop doesn't run and the list is empty.
  EXPECT_TRUE(in) << "cannot open " << ZUNO_GOLDEN_TRANSCRIPT;
  std::vector<Exchange> exchanges;
  Packet* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    // Reading the first word also skips blank lines and lines that held just a comment.
    if (!(words >> word)) continue;
    if (word == "exchange") {
      exchanges.emplace_back();
      words >> exchanges.back().name;
      // Without this reset, bytes placed before the new exchange's first packet line would go to
      // the exchange before it. The pointer may also be dangling by now, since emplace_back can
      // move the elements to new storage.
      current = nullptr;
    } else if (word == "request" || word == "response") {
      current = word == "request" ? &exchanges.back().request : &exchanges.back().response;
      // Base 0 lets a field be decimal or 0x-prefixed hex, whereas byte lines are hex without a
      // prefix: "10" is 10 as a field and 16 as a byte.
      while (words >> word)
        current->fields.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
    } else {
      if (current == nullptr) {
        ADD_FAILURE() << "bytes outside a packet: " << line;
        return {};
      }
      // A do loop, because the first byte of the line is already in word.
      do {
        current->bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
      } while (words >> word);
    }
  }
  return exchanges;
}

// The file is parsed on the first call and kept until the program ends, so references to its
// exchanges stay valid in the tests. A parse failure is reported in whichever test calls this
// first.
const std::vector<Exchange>& Transcript() {
  static const std::vector<Exchange> exchanges = ReadTranscript();
  return exchanges;
}

// The tests below loop over the transcript or index its fields, so an empty list would let the
// loops pass without checking anything. This test pins the names, their order and the field counts
// they depend on.
TEST(GoldenTranscript, HoldsEveryExchangeItNames) {
  std::vector<std::string> names;
  for (const Exchange& e : Transcript()) {
    names.push_back(e.name);
    EXPECT_EQ(e.request.fields.size(), 4u) << e.name;
    EXPECT_EQ(e.response.fields.size(), 3u) << e.name;
    EXPECT_GE(e.request.bytes.size(), kHeaderSize) << e.name;
    EXPECT_GE(e.response.bytes.size(), kHeaderSize) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read-versions", "read-serial-number", "read-settings",
                                             "read-memory", "upload-first", "upload-last-block",
                                             "refused"}));
}

// The program's side: each exchange is run through the command the program really uses,
// over a USB stand-in that answers with the transcript's response. The bytes written
// must be the transcript's request, and what the command returns must be the response's.
class ProgramSide : public ::testing::Test {
 protected:
  // Must be called before the command under test, because it queues the reply which that command
  // will read. An unknown name records a failure and returns an empty exchange, static so that the
  // reference outlives the call.
  const Exchange& Run(const std::string& name) {
    for (const Exchange& e : Transcript()) {
      if (e.name != name) continue;
      usb.QueueReply(e.response.bytes);
      return e;
    }
    ADD_FAILURE() << "no exchange " << name;
    static const Exchange none;
    return none;
  }
  // Expects exactly one write since the list was last cleared, so a test that runs a second
  // command clears usb.writes in between.
  void ExpectWrote(const Exchange& e) {
    // ASSERT leaves just this helper, not the calling test, but that is enough to protect the
    // index below.
    ASSERT_EQ(usb.writes.size(), 1u) << e.name;
    EXPECT_EQ(usb.writes[0].bytes, e.request.bytes) << e.name;
  }
  // The order of these members matters: log is built from lines, and link from usb and log, and
  // members are initialized in the order they are declared.
  test::ScriptedUsb usb;
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_F(ProgramSide, ConnectReadsVersionsAndSerialNumber) {
  const Exchange& versions = Run("read-versions");
  uint32_t boot = 0, firmware = 0;
  ASSERT_EQ(ReadVersions(link, &boot, &firmware), kOk);
  ExpectWrote(versions);
  // The response carries firmware first and boot second, the reverse of the argument order of
  // ReadVersions, so a mix-up of the two shows here.
  EXPECT_EQ(firmware, versions.response.fields[1]);
  EXPECT_EQ(boot, versions.response.fields[2]);

  usb.writes.clear();
  const Exchange& serial = Run("read-serial-number");
  uint32_t number = 0;
  ASSERT_EQ(ReadSerialNumber(link, &number), kOk);
  ExpectWrote(serial);
  EXPECT_EQ(number, serial.response.fields[1]);
}

TEST_F(ProgramSide, SettingsReadTakesTheRecordAndAMemoryStep) {
  const Exchange& settings = Run("read-settings");
  std::vector<uint8_t> record(kMaxResponseData);
  // Goes in as the room available and comes back as the length received. The resize below makes
  // the comparison check that length too.
  uint32_t length = static_cast<uint32_t>(record.size());
  ASSERT_EQ(ReadSettingsRecord(link, record.data(), &length), kOk);
  ExpectWrote(settings);
  record.resize(length);
  EXPECT_EQ(record,
            std::vector<uint8_t>(settings.response.Data().begin(), settings.response.Data().end()));

  usb.writes.clear();
  const Exchange& memory = Run("read-memory");
  // The size of the step comes from the request's second parameter, so the command has to encode
  // the span's length into that slot to match the transcript.
  std::vector<uint8_t> step(memory.request.fields[2]);
  ASSERT_EQ(ReadMemoryStep(link, memory.request.fields[1], step), kOk);
  ExpectWrote(memory);
  EXPECT_EQ(step,
            std::vector<uint8_t>(memory.response.Data().begin(), memory.response.Data().end()));
}

TEST_F(ProgramSide, UpdateStepsSendTheSectionHeadAndItsLastBlock) {
  const Exchange& first = Run("upload-first");
  // first<N>() needs at least N bytes, so the size is checked before the call. Asking for equality
  // also shows that no data of the transcript's packet is left out.
  ASSERT_EQ(first.request.Data().size(), kUploadFirstSize);
  ASSERT_EQ(UploadFirstPacket(link, first.request.Data().first<kUploadFirstSize>()), kOk);
  ExpectWrote(first);

  usb.writes.clear();
  const Exchange& last = Run("upload-last-block");
  ASSERT_EQ(UploadBlock(link, last.request.fields[1], last.request.Data()), kOk);
  ExpectWrote(last);
}

TEST_F(ProgramSide, ARefusalIsTheAdaptersStatus) {
  const Exchange& refused = Run("refused");
  // The status in the response has to come back unchanged as the result, not replaced by a general
  // failure code.
  EXPECT_EQ(WriteMemoryStep(link, refused.request.fields[1], refused.request.Data()),
            static_cast<Result>(refused.response.fields[0]));
  ExpectWrote(refused);
}

// Runs the packet code without a link or command functions. A failure here points at encoding or
// checking; one in ProgramSide alone points at the commands.
TEST(ProgramCodec, AcceptsEveryResponseAndBuildsEveryRequest) {
  for (const Exchange& e : Transcript()) {
    CheckedPacket packet;
    ASSERT_EQ(CheckPacket(e.response.bytes, &packet), kOk) << e.name;
    EXPECT_EQ(packet.header.status(), e.response.fields[0]) << e.name;
    EXPECT_EQ(packet.header.param(1), e.response.fields[1]) << e.name;
    EXPECT_EQ(packet.header.param(2), e.response.fields[2]) << e.name;
    EXPECT_TRUE(std::ranges::equal(packet.data, e.response.Data())) << e.name;

    const PacketFields fields{e.request.fields[0], e.request.fields[1], e.request.fields[2],
                              e.request.fields[3], e.request.Data()};
    // The buffer has exactly the size PacketSize gives, so comparing the vectors checks that size
    // as well as the content.
    std::vector<uint8_t> built(PacketSize(fields));
    EncodePacket(fields, built);
    EXPECT_EQ(built, e.request.bytes) << e.name;
  }
}

// The emulator's side: the device's own parser must take each request with the fields the
// transcript names, and its own builder must give each response byte for byte.
TEST(DeviceCodec, AcceptsEveryRequestAndBuildsEveryResponse) {
  for (const Exchange& e : Transcript()) {
    const std::optional<emu::DeviceRequest> request = emu::ParseDeviceRequest(e.request.bytes);
    ASSERT_TRUE(request.has_value()) << e.name;
    EXPECT_EQ(request->command, e.request.fields[0]) << e.name;
    EXPECT_EQ(request->param1, e.request.fields[1]) << e.name;
    EXPECT_EQ(request->param2, e.request.fields[2]) << e.name;
    EXPECT_EQ(request->param3, e.request.fields[3]) << e.name;
    EXPECT_TRUE(std::ranges::equal(request->data, e.request.Data())) << e.name;

    EXPECT_EQ(emu::BuildDeviceResponse(e.response.fields[0], e.response.fields[1],
                                       e.response.fields[2], e.response.Data()),
              e.response.bytes)
        << e.name;
  }
}

// The device's command table names the same codes the transcript's requests carry.
TEST(DeviceCodec, KnowsTheTranscriptsCommandCodes) {
  // A new exchange in the transcript needs an entry here, because at() below throws for a name it
  // doesn't find.
  const std::map<std::string, uint32_t> codes = {
      {"read-versions", emu::kDevReadVersions}, {"read-serial-number", emu::kDevReadSerialNumber},
      {"read-settings", emu::kDevReadSettings}, {"read-memory", emu::kDevReadMemory},
      {"upload-first", emu::kDevUploadFirst},   {"upload-last-block", emu::kDevUploadBlock},
      {"refused", emu::kDevWriteMemory}};
  for (const Exchange& e : Transcript()) EXPECT_EQ(codes.at(e.name), e.request.fields[0]) << e.name;
}

// A transcript byte changed anywhere in a header fails both sides' checks.
TEST(BothCodecs, RefuseATranscriptPacketWithOneHeaderByteChanged) {
  const Exchange& e = Transcript().at(0);
  for (size_t i = 0; i < kHeaderSize; ++i) {
    std::vector<uint8_t> request = e.request.bytes;
    std::vector<uint8_t> response = e.response.bytes;
    // XOR flips the lowest bit, so the byte is sure to differ whatever it held. Fresh copies in
    // each round keep the damage to one byte.
    request[i] ^= 0x01;
    response[i] ^= 0x01;
    EXPECT_FALSE(emu::ParseDeviceRequest(request).has_value()) << "byte " << i;
    CheckedPacket packet;
    EXPECT_NE(CheckPacket(response, &packet), kOk) << "byte " << i;
  }
}

}  // namespace
}  // namespace zuno
