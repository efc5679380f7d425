// Version 3 of the virtual cable: a bulk IN left waiting at the device, served beside the
// connection's other requests and ended by a packet, a cancel or the device's departure;
// and the same for a host on a version 2 adapter side, where the client ends and asks for
// the IN again around each other request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cable/cable_client.h"
#include "cable/cable_protocol.h"
#include "manager/link/command_set.h"
#include "testkit/emulator_process.h"
#include "testkit/raw_cable.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;
using End = cable::CableClient::PostedInEnd;
const Bytes kReport = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
constexpr uint32_t kInCapacity = 64 * 1024;

// A host that keeps an IN waiting at the device before each command, as a driver may: the
// IN goes down before the OUT whose answer it will carry.
class PostingCableUsb final : public UsbAccess {
 public:
  explicit PostingCableUsb(const std::string& socket) : cable_(socket) {}
  AccessResult Connect(uint32_t vendorId, uint32_t productId) override {
    return cable_.UsbOpen(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId)) ==
                   cable::kUsbOpened
               ? AccessDone()
               : AccessFailed(AccessStatus::kNoDevice);
  }
  AccessResult Disconnect() override {
    if (cable_.HasPostedIn()) cable_.CancelPostedIn(true);
    cable_.UsbClose();
    return AccessDone();
  }
  bool IsConnected() override { return true; }
  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override {
    if (!cable_.HasPostedIn() && !cable_.PostBulkIn(0x82, kInCapacity))
      return AccessFailed(AccessStatus::kIoError, cable_.lastError());
    if (!cable_.BulkOut(static_cast<uint8_t>(endpoint), {data, length}, timeoutMs))
      return AccessFailed(AccessStatus::kGone);
    *written = length;
    return AccessDone();
  }
  AccessResult BulkRead(uint32_t, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override {
    if (!cable_.HasPostedIn() && !cable_.PostBulkIn(0x82, kInCapacity))
      return AccessFailed(AccessStatus::kIoError, cable_.lastError());
    const End end = cable_.AwaitPostedIn(static_cast<int>(timeoutMs));
    if (end.kind == End::kWaiting) {
      cable_.CancelPostedIn(true);
      return AccessFailed(AccessStatus::kTimeOut);
    }
    if (end.kind == End::kFailed || end.packet.size() > capacity)
      return AccessFailed(AccessStatus::kIoError);
    std::copy(end.packet.begin(), end.packet.end(), buffer);
    *received = static_cast<uint32_t>(end.packet.size());
    return AccessDone();
  }
  cable::CableClient& cable() { return cable_; }

 private:
  cable::CableClient cable_;
};

class PostedIn : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emulator.Start());
    cable::CableClient hid(emulator.socketPath());
    ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
    bool open = false;
    for (int i = 0; i < 200 && !open; ++i) {
      open = usb.Connect(0x1A92, 0x1001).ok();
      if (!open) usleep(10'000);
    }
    ASSERT_TRUE(open);
  }
  test::EmulatorProcess emulator{
      {"--cable-version", GetParam(), "--reenumerate-ms", "50", "--restart-ms", "50"}};
  PostingCableUsb usb{emulator.socketPath()};
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_P(PostedIn, AnInWaitingBeforeEachCommandTakesItsAnswerAndATimedOutOneLosesNothing) {
  uint32_t boot = 0, firmware = 0, serial = 0;
  ASSERT_EQ(ReadVersions(link, &boot, &firmware), kOk);
  EXPECT_EQ(boot, 0x00010000u);
  ASSERT_EQ(ReadSerialNumber(link, &serial), kOk);
  EXPECT_EQ(serial, 20260001u);
  EXPECT_EQ(usb.cable().version(), std::stoi(GetParam()));

  // No answer: the read times out and its IN is cancelled; the next command gets its own
  // response, not a stale one.
  ASSERT_EQ(emulator.Control("fault no-answer"), "ok");
  EXPECT_NE(link.ExecuteCommand(CommandRequest{kCmdReadMode}, ResponsePlaces{}, 300), kOk);
  serial = 0;
  ASSERT_EQ(ReadSerialNumber(link, &serial), kOk);
  EXPECT_EQ(serial, 20260001u);
  EXPECT_NE(emulator.Control("record").find("alternation clean"), std::string::npos);
}

TEST_P(PostedIn, AWaitingInGoesOnBesideEndpointZeroAndEndsOnACancelOrWhenTheDeviceLeaves) {
  cable::CableClient& cable = usb.cable();
  ASSERT_TRUE(cable.PostBulkIn(0x82, kInCapacity));
  EXPECT_FALSE(cable.PostBulkIn(0x82, kInCapacity)) << "one at a time";
  EXPECT_EQ(cable.AwaitPostedIn(100).kind, End::kWaiting);
  const auto descriptor = cable.ControlTransfer(0x80, 6, 0x0100, 0, 18, {}, 1000);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->status, cable::kControlOk);
  EXPECT_EQ(descriptor->in.size(), 18u);
  EXPECT_EQ(cable.AwaitPostedIn(0).kind, End::kWaiting) << "still waiting after the request";
  EXPECT_FALSE(cable.CancelPostedIn(true));
  EXPECT_FALSE(cable.HasPostedIn());

  ASSERT_TRUE(cable.PostBulkIn(0x82, kInCapacity));
  ASSERT_EQ(emulator.Control("unplug"), "ok");
  EXPECT_EQ(cable.AwaitPostedIn(5000).kind, End::kFailed) << "ended by the departure";
  EXPECT_FALSE(cable.HasPostedIn());
}

INSTANTIATE_TEST_SUITE_P(CableVersions, PostedIn, ::testing::Values("3", "2"),
                         [](const auto& param) { return std::string("v") + param.param; });

TEST(CableV3, AnInCannotBeLeftWaitingOnVersionOne) {
  test::EmulatorProcess emulator{{"--cable-version", "1", "--boot-mode"}};
  ASSERT_TRUE(emulator.Start());
  cable::CableClient cable(emulator.socketPath());
  ASSERT_EQ(cable.UsbOpen(0x1A92, 0x1001), cable::kUsbOpened);
  EXPECT_FALSE(cable.PostBulkIn(0x82, kInCapacity));
  EXPECT_NE(cable.lastError().find("version 1"), std::string::npos) << cable.lastError();
  EXPECT_FALSE(cable.HasPostedIn());
}

// What the adapter side does with posts it cannot take, seen on the socket itself.
TEST(CableV3, ASecondInWhileOneWaitsClosesTheConnectionAndAPostOnVersionTwoToo) {
  test::EmulatorProcess emulator{{"--boot-mode"}};
  ASSERT_TRUE(emulator.Start());
  for (const uint16_t version : {uint16_t{3}, uint16_t{2}}) {
    SCOPED_TRACE(version);
    test::RawCable raw(emulator.socketPath(), version);
    ASSERT_TRUE(raw.Next());
    const auto opened =
        raw.Exchange(cable::kUsbOpen, cable::BodyWriter().U16(0x1A92).U16(0x1001).body());
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->body, Bytes{cable::kUsbOpened});
    const Bytes post = cable::BodyWriter().U8(0x82).U32(kInCapacity).body();
    ASSERT_TRUE(raw.SendFrame(cable::kBulkInPost, post));
    if (version == 3) {
      // The first waits; a second is a host's mistake.
      ASSERT_TRUE(raw.SendFrame(cable::kBulkInPost, post));
    }
    errno = 0;
    EXPECT_FALSE(raw.Next());
    EXPECT_NE(errno, EAGAIN) << "closed, not silent";
    // The device is free again for the next connection.
    cable::CableClient probe(emulator.socketPath());
    EXPECT_EQ(probe.UsbOpen(0x1A92, 0x1001), cable::kUsbOpened);
  }
}

}  // namespace
}  // namespace zuno
