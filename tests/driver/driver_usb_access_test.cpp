// The USB access library's driver backend against the driver on the emulated bus with a
// scripted device: finding the device, its time-out path (cancel, then the pipe abort on a
// stack that does not cancel pending requests), and that no call returns while its
// request is still pending.
#include "driver/zorvo_dll/driver_usb_access.h"

#include <chrono>

#include "bus_fixture.h"

namespace zorvo_test {
namespace {

using zbus::Answer;
using zbus::ScriptedDevice;

class DriverUsbAccessTest : public BusTest {
 protected:
  void TearDown() override {
    access.reset();
    BusTest::TearDown();
  }
  std::unique_ptr<zuno::DriverUsbAccess> access = std::make_unique<zuno::DriverUsbAccess>();
};

TEST_F(DriverUsbAccessTest, ConnectFindsTheAdapterSelectsItsConfigurationAndClaimsInterfaceZero) {
  Plug(AdapterLikeDevice());
  EXPECT_EQ(access->Connect(0x1A92, 0x1000).status, zuno::AccessStatus::kNoDevice)
      << "another product";
  EXPECT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  EXPECT_EQ(access->DeviceName(), "\\\\.\\zorvo-0001");
  EXPECT_EQ(ext->ConfigurationValue, 1u);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u);
  // A second program finds the interface taken.
  zuno::DriverUsbAccess other;
  const zuno::AccessResult held = other.Connect(0x1A92, 0x1001);
  EXPECT_EQ(held.status, zuno::AccessStatus::kBusy);
  EXPECT_NE(held.detail.find("zorvo-0001"), std::string::npos) << held.detail;
  access->Disconnect();
  EXPECT_EQ(ext->Interfaces[0].Claimed, 0u);
  EXPECT_EQ(access->DeviceName(), "");
}

TEST_F(DriverUsbAccessTest, AWriteThenAReadTakesTheAnswer) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  device->onTransfer =
      [this](uint8_t endpoint, uint32_t,
             const std::vector<uint8_t>& out) -> std::optional<ScriptedDevice::Reply> {
    if (endpoint == 0x02) device->PushIn(0x82, {out.rbegin(), out.rend()});
    return std::nullopt;
  };
  const uint8_t command[] = {1, 2, 3};
  uint32_t written = 0;
  ASSERT_TRUE(zuno::UsbSucceeded(access->BulkWrite(0x02, command, 3, &written, 1000)));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(bus->PendingCount(), 0u) << "the read goes down when the caller wants the answer";
  uint8_t answer[8] = {};
  uint32_t received = 0;
  ASSERT_TRUE(zuno::UsbSucceeded(access->BulkRead(0x82, answer, sizeof answer, &received, 1000)));
  EXPECT_EQ(received, 3u);
  EXPECT_EQ(answer[0], 3);
  EXPECT_EQ(answer[2], 1);
  // A packet longer than the caller's buffer is refused, not cut.
  ASSERT_TRUE(zuno::UsbSucceeded(access->BulkWrite(0x02, command, 3, &written, 1000)));
  EXPECT_FALSE(access->BulkRead(0x82, answer, 2, &received, 1000).ok());
  EXPECT_EQ(bus->PendingCount(), 0u);
}

// The adapter answers a while after the write: the read waits for it.
TEST_F(DriverUsbAccessTest, AnAnswerThatComesAfterTheWriteFinishedIsWaitedFor) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  device->onTransfer = [](uint8_t endpoint, uint32_t,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (endpoint != 0x82) return std::nullopt;
    return ScriptedDevice::Reply{Answer::Ok({7, 8, 9, 10}), 150, false};
  };
  const uint8_t command[] = {1, 2, 3};
  uint32_t written = 0;
  ASSERT_TRUE(zuno::UsbSucceeded(access->BulkWrite(0x02, command, 3, &written, 1000)));
  uint8_t answer[8] = {};
  uint32_t received = 0;
  ASSERT_TRUE(zuno::UsbSucceeded(access->BulkRead(0x82, answer, sizeof answer, &received, 1000)));
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(answer[0], 7);
  EXPECT_EQ(answer[3], 10);
}

TEST_F(DriverUsbAccessTest, ATimedOutReadIsCancelledOrItsPipeAbortedBeforeTheCallReturns) {
  for (const bool cancelable : {true, false}) {
    SCOPED_TRACE(cancelable ? "a stack that cancels" : "a stack that only aborts");
    Plug(AdapterLikeDevice());
    bus->SetCancelable(cancelable);
    ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
    const size_t cancels = device->Cancels();
    uint8_t buffer[64];
    uint32_t received = 0;
    EXPECT_EQ(access->BulkRead(0x82, buffer, sizeof buffer, &received, 30).status,
              zuno::AccessStatus::kTimeOut);
    EXPECT_EQ(bus->PendingCount(), 0u) << "nothing pending on the caller's buffer";
    EXPECT_EQ(device->Cancels(), cancels + 1);
    EXPECT_EQ(ext->IoCount, 1);
    // The pipe still works afterwards.
    device->PushIn(0x82, {7});
    ASSERT_TRUE(zuno::UsbSucceeded(access->BulkRead(0x82, buffer, sizeof buffer, &received, 1000)));
    EXPECT_EQ(received, 1u);
    access->Disconnect();
    Close(h);
    bus.reset();
  }
}

TEST_F(DriverUsbAccessTest, AGoneDeviceFailsWithAReasonAndDisconnectStillEndsEverything) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  const uint8_t command[] = {1};
  uint32_t written = 0;
  bus->Unplug();
  zk::SurpriseRemoveDevice(bus->pdo());
  const zuno::AccessResult gone = access->BulkWrite(0x02, command, 1, &written, 1000);
  EXPECT_EQ(gone.status, zuno::AccessStatus::kGone);
  EXPECT_NE(gone.detail.find("\\\\.\\zorvo-0001"), std::string::npos) << gone.detail;
  access->Disconnect();
  Close(h);
  EXPECT_EQ(zk::CompletedRemovals(), 1u) << "the last handle closed: the device is removed";
  EXPECT_EQ(access->Connect(0x1A92, 0x1001).status, zuno::AccessStatus::kNoDevice);
}

// An adapter that restarts (a loader start, the reboot after an update) leaves, and comes
// back as a new device: a connect must not go on with the handle of the one that left.
TEST_F(DriverUsbAccessTest, AConnectAfterTheAdapterCameBackOpensTheDeviceNowPresent) {
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  ASSERT_EQ(access->DeviceName(), "\\\\.\\zorvo-0001");
  EXPECT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001))) << "still there: kept";
  EXPECT_EQ(access->DeviceName(), "\\\\.\\zorvo-0001");
  bus->Unplug();
  zk::SurpriseRemoveDevice(bus->pdo());
  Close(h);
  const auto left = std::move(bus);  // the device that left, until its removal has ended
  Plug(AdapterLikeDevice());
  ASSERT_TRUE(zuno::UsbSucceeded(access->Connect(0x1A92, 0x1001)));
  EXPECT_EQ(access->DeviceName(), "\\\\.\\zorvo-0002");
  EXPECT_EQ(zk::CompletedRemovals(), 1u) << "the old handle was closed: the old device is removed";
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u) << "the new device's interface is claimed";
  int writes = 0;
  device->onTransfer = [&writes](
                           uint8_t endpoint, uint32_t,
                           const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (endpoint == 0x02) ++writes;
    return std::nullopt;
  };
  const uint8_t command[] = {1};
  uint32_t written = 0;
  EXPECT_TRUE(zuno::UsbSucceeded(access->BulkWrite(0x02, command, 1, &written, 1000)));
  EXPECT_EQ(writes, 1) << "the write reached the adapter that is there";
}

}  // namespace
}  // namespace zorvo_test
