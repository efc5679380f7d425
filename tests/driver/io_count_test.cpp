// The outstanding-I/O count: removal waits for every counted request, and nothing counted
// gets in once it began.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_fixture.h"

namespace zorvo_test {
namespace {

using IoCountTest = DriverTest;

TEST_F(IoCountTest, AcquireAndReleaseBalanceAndRemovalRefusesNewRequests) {
  PDEVICE_EXTENSION ext = Ext(Add(UsbDevice()));
  // The device's own count stands at 1 before this, so one acquisition makes 2 and its release
  // leaves 1. That last count is not a request's to give back.
  EXPECT_EQ(IoAcquire(ext), STATUS_SUCCESS);
  EXPECT_EQ(ext->IoCount, 2);
  IoRelease(ext);
  EXPECT_EQ(ext->IoCount, 1);
  // Set by hand, not through IoReleaseAndWait, so only the refusal is tried: the device's own
  // count stays and RemoveEvent must stay unset.
  ext->Removing = 1;
  EXPECT_EQ(IoAcquire(ext), STATUS_DELETE_PENDING);
  EXPECT_EQ(ext->IoCount, 1) << "a refused acquisition leaves nothing to release";
  EXPECT_EQ(KeReadStateEvent(&ext->RemoveEvent), 0);
}

TEST_F(IoCountTest, ReleaseAndWaitReturnsAtOnceWhenNothingIsInFlight) {
  PDEVICE_EXTENSION ext = Ext(Add(UsbDevice()));
  ASSERT_EQ(IoAcquire(ext), STATUS_SUCCESS);  // the removal's own acquisition
  // Two counts go in this call, the removal's acquisition and the device's own: 2 becomes 0, which
  // sets RemoveEvent, so the wait ends at once.
  IoReleaseAndWait(ext);
  EXPECT_EQ(ext->IoCount, 0);
  EXPECT_EQ(ext->Removing, 1u);
  EXPECT_NE(KeReadStateEvent(&ext->RemoveEvent), 0);
}

TEST_F(IoCountTest, RemovalWaitsForTheLastRequestWhileOthersAreTurnedAway) {
  PDEVICE_EXTENSION ext = Ext(Add(UsbDevice()));
  // Threads run requests: acquire, work a little, release, until refused.
  std::atomic<bool> removalDone{false};
  std::atomic<int> releasedAfterRemoval{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        // A refusal is the only way out of the loop, so the joins below end only because the
        // removal turns every worker away.
        if (IoAcquire(ext) != STATUS_SUCCESS) {
          refused++;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Read before IoRelease, while this request is still counted: a true value here means the
        // wait returned too early.
        if (removalDone) releasedAfterRemoval++;
        IoRelease(ext);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(IoAcquire(ext), STATUS_SUCCESS);
  IoReleaseAndWait(ext);
  removalDone = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(releasedAfterRemoval.load(), 0) << "a request finished after removal went on";
  EXPECT_EQ(refused.load(), 6);
  EXPECT_EQ(ext->IoCount, 0);
}

TEST_F(IoCountTest, ARequestInFlightHoldsRemovalUntilItsRelease) {
  PDEVICE_EXTENSION ext = Ext(Add(UsbDevice()));
  ASSERT_EQ(IoAcquire(ext), STATUS_SUCCESS);  // a request in flight
  std::atomic<bool> removed{false};
  std::thread removal([&] {
    ASSERT_EQ(IoAcquire(ext), STATUS_SUCCESS);
    // The count is 3 here: the device's own, the request in flight and this acquisition. Two go at
    // once, and the wait lasts until the main thread's IoRelease takes the last.
    IoReleaseAndWait(ext);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load()) << "removal went on with a request in flight";
  EXPECT_EQ(IoAcquire(ext), STATUS_DELETE_PENDING) << "no new request once removal began";
  IoRelease(ext);  // the request in flight ends
  removal.join();
  EXPECT_TRUE(removed.load());
}

}  // namespace
}  // namespace zorvo_test
