// The two run-time libraries as the program binds them, against an adapter on a real USB
// bus: hidraw, usbfs and udev under a real kernel. The Linux USB bench runs these in its
// guest with ZUNO_TEST_REAL_ADAPTER=1 and the adapter in HID mode; elsewhere they skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "manager/link/boot_mode.h"
#include "manager/link/command_link.h"
#include "manager/link/library_binding.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/posix/steady_clock.h"
#include "testkit/fake_seams.h"

namespace zuno {
namespace {

using test::SleepingPump;

class RealAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZUNO_TEST_REAL_ADAPTER") == nullptr) {
      GTEST_SKIP() << "needs an adapter on the bus (ZUNO_TEST_REAL_ADAPTER=1)";
    }
    ::unsetenv("ZUNO_EMULATOR");
    ::unsetenv("ZUNO_USB_PATH");
    DlLibraryLoader loader;
    hid_ = LoadHidLibrary(loader, ZUNO_BIN_DIR);
    usb_ = LoadUsbLibrary(loader, ZUNO_BIN_DIR);
    ASSERT_TRUE(hid_ && usb_);
  }

  // The adapter open in boot mode, switched from HID mode if it is there.
  void OpenInBootMode() {
    SwitchToBootMode(*hid_, 0x1A92, 0x1000);
    busy_.Raise();
    ASSERT_TRUE(WaitForDevice(*usb_, clock_, pump_, busy_, 10000).ok());
  }

  std::unique_ptr<BoundHidLibrary> hid_;
  std::unique_ptr<BoundUsbLibrary> usb_;
  SteadyClock clock_;
  SleepingPump pump_;
  BusyFlag busy_;
};

// The report goes over endpoint 0 (the adapter has no interrupt OUT), the device leaves and
// comes back under the boot-mode product ID, udev announces it, and the wait opens it.
TEST_F(RealAdapter, TheSwitchReenumeratesTheAdapterAndTheWaitOpensItsBootModeDevice) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(SwitchToBootMode(*hid_, 0x1A92, 0x1000)) << "the adapter must start in HID mode";
  busy_.Raise();
  ASSERT_TRUE(WaitForDevice(*usb_, clock_, pump_, busy_, 10000).ok());
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("switch to open: %.0f ms\n", ms);
  EXPECT_TRUE(usb_->IsConnected());
  EXPECT_TRUE(usb_->Connect(0x1A92, 0x1001).ok()) << "a connect while open keeps it open";
  EXPECT_FALSE(SwitchToBootMode(*hid_, 0x1A92, 0x1000)) << "no HID-mode adapter is left";
}

// A bulk IN that times out is cancelled at the device: it must not take the answer to the
// next request, which comes whole to the IN asked for it.
TEST_F(RealAdapter, ATimedOutReadIsCancelledAndTheNextCommandGetsItsOwnAnswer) {
  OpenInBootMode();
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{*usb_, log};
  CommandHeader reply;
  ASSERT_EQ(link.ExecuteCommand(CommandRequest{2}, ResponsePlaces{&reply}), kOk);
  const uint32_t mode = reply.param(1);

  uint8_t buffer[8192];
  uint32_t received = 0;
  const AccessResult nothing = usb_->BulkRead(0x82, buffer, sizeof buffer, &received, 100);
  EXPECT_EQ(nothing.status, AccessStatus::kTimeOut) << nothing.detail;
  EXPECT_FALSE(usb_->BulkRead(0x81, buffer, sizeof buffer, &received, 100).ok())
      << "not an endpoint of the boot-mode device";

  for (int i = 0; i < 20; ++i) {
    CommandHeader again;
    ASSERT_EQ(link.ExecuteCommand(CommandRequest{2}, ResponsePlaces{&again}), kOk) << i;
    EXPECT_EQ(again.param(1), mode);
  }
}

}  // namespace
}  // namespace zuno
