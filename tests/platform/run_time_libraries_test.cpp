// The two run-time libraries as the program binds them, against the emulator and, as far
// as this machine allows, against the hardware.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "manager/link/boot_mode.h"
#include "manager/link/command_link.h"
#include "manager/link/library_binding.h"
#include "platform/hid/backend_hid_access.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/posix/steady_clock.h"
#include "platform/usb/libusb_access.h"
#include "testkit/emulator_process.h"
#include "testkit/fake_seams.h"

namespace zuno {
namespace {

using test::SleepingPump;

// One emulator for the suite: the libraries choose their backend once per process.
class BoundLibraries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator = new test::EmulatorProcess({"--decoy-hid", "--reenumerate-ms", "100"});
    ASSERT_TRUE(emulator->Start());
    ::setenv("ZUNO_EMULATOR", emulator->socketPath().c_str(), 1);
    // The libraries are loaded after ZUNO_EMULATOR is set. A backend chosen before that would stay
    // in use for the rest of the process.
    DlLibraryLoader loader;
    hid = LoadHidLibrary(loader, ZUNO_BIN_DIR);
    usb = LoadUsbLibrary(loader, ZUNO_BIN_DIR);
    ASSERT_TRUE(hid && usb);
  }
  static void TearDownTestSuite() {
    delete emulator;
    hid.reset();
    usb.reset();
  }

  // Static because the suite set-up is static and the tests share one device. The mode a test
  // leaves the adapter in, and a connection it leaves open, carry over to the next test.
  static test::EmulatorProcess* emulator;
  static std::unique_ptr<BoundHidLibrary> hid;
  static std::unique_ptr<BoundUsbLibrary> usb;
};
test::EmulatorProcess* BoundLibraries::emulator = nullptr;
std::unique_ptr<BoundHidLibrary> BoundLibraries::hid;
std::unique_ptr<BoundUsbLibrary> BoundLibraries::usb;

TEST_F(BoundLibraries, SwitchSkipsTheDecoysAndTheWaitFindsTheReenumeratedAdapter) {
  // Clearing the record first means that the searches below see just what this switch sent.
  ASSERT_EQ(emulator->Control("record clear"), "ok");
  EXPECT_TRUE(SwitchToBootMode(*hid, 0x1A92, 0x1000));
  const std::string record = emulator->Control("record");
  EXPECT_NE(record.find(" H 1 9"), std::string::npos) << record;
  EXPECT_EQ(record.find(" H 3 "), std::string::npos) << "the other product got no report";

  SteadyClock clock;
  SleepingPump pump;
  BusyFlag busy;
  busy.Raise();
  EXPECT_TRUE(WaitForDevice(*usb, clock, pump, busy, 5000).ok());
  EXPECT_GT(pump.pumps, 1) << "the device came back only after a while";
  EXPECT_TRUE(usb->IsConnected());
  EXPECT_TRUE(usb->Connect(0x1A92, 0x1001).ok()) << "a connect while open keeps it open";

  // The adapter is in boot mode now: no HID device matches, and a short wait opens it.
  usb->Disconnect();
  EXPECT_FALSE(SwitchToBootMode(*hid, 0x1A92, 0x1000));
  // The count restarts so that it covers the second wait alone. The device was disconnected above,
  // so this wait has to open it again, and one pump is expected even when the first attempt
  // succeeds.
  pump.pumps = 0;
  EXPECT_TRUE(WaitForDevice(*usb, clock, pump, busy, 1000).ok());
  EXPECT_EQ(pump.pumps, 1) << "opened on the first pass";
}

TEST_F(BoundLibraries, BulkTransfersCarryOnePacketEachWay) {
  SteadyClock clock;
  SleepingPump pump;
  BusyFlag busy;
  busy.Raise();
  // The result is ignored on purpose. After the test above, the adapter is already in boot mode
  // and the switch returns false; when this test runs alone, the switch is needed.
  SwitchToBootMode(*hid, 0x1A92, 0x1000);
  ASSERT_TRUE(WaitForDevice(*usb, clock, pump, busy, 5000).ok());
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{*usb, log};
  CommandHeader reply;
  ASSERT_EQ(link.ExecuteCommand(CommandRequest{2}, ResponsePlaces{&reply}), kOk);
  EXPECT_EQ(reply.param(1), 1u);
  uint8_t buffer[8192];
  uint32_t received = 0;
  // Bit 0x80 of an endpoint address marks the IN direction, so these are IN endpoints 1 and 2. The
  // second read fails for another reason than the first: the command above has already taken its
  // reply.
  EXPECT_FALSE(usb->BulkRead(0x81, buffer, sizeof buffer, &received, 50).ok()) << "wrong endpoint";
  EXPECT_FALSE(usb->BulkRead(0x82, buffer, sizeof buffer, &received, 50).ok()) << "nothing to read";
}

TEST_F(BoundLibraries, EachThreadReadsTheStatusOfItsOwnLastCall) {
  void* library = ::dlopen(ZUNO_BIN_DIR "/libzorvo.so", RTLD_NOW);
  ASSERT_NE(library, nullptr) << ::dlerror();
  // dlsym returns an untyped pointer, so nothing checks these types against the library. A changed
  // signature there has to be changed here by hand.
  const auto connect = reinterpret_cast<UsbConnectFn>(::dlsym(library, "USB_Connect"));
  const auto disconnect = reinterpret_cast<UsbDisconnectFn>(::dlsym(library, "USB_Disconnect"));
  const auto lastStatus = reinterpret_cast<UsbLastStatusFn>(::dlsym(library, "USB_LastStatus"));
  const auto lastError = reinterpret_cast<UsbLastErrorFn>(::dlsym(library, "USB_LastError"));
  ASSERT_TRUE(connect && disconnect && lastStatus && lastError);

  // This thread's connect fails; another thread's call succeeds in between; this thread
  // still reads its own failure.
  ASSERT_EQ(connect(0x1A92, 0x7777), 0) << "no such product";
  // The async policy forces a second thread. With the default policy the lambda could run inside
  // get() on this thread and overwrite the very status under test. get() also ensures that the
  // other calls are over before this thread reads its status.
  std::async(std::launch::async, [&] {
    // The calls return non-zero for success, while the status is 0 for success.
    EXPECT_NE(disconnect(), 0);
    EXPECT_EQ(lastStatus(), 0) << "the other thread reads its own success";
    EXPECT_STREQ(lastError(), "");
  }).get();
  EXPECT_EQ(lastStatus(), static_cast<int32_t>(AccessStatus::kNoDevice));
  ::dlclose(library);
}

// These backends are built in the test itself, not through the loaded libraries. The test expects
// a machine with no such adapter attached; with one present, the first expectation would fail.
TEST(HardwareBackends, FindNoAdapterAndFailCleanly) {
  BackendHidAccess hid(MakeHidrawBackend());
  EXPECT_FALSE(SwitchToBootMode(hid, 0x1A92, 0x1000));
  auto usb = MakeLibusbAccess();
  EXPECT_FALSE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_FALSE(usb->IsConnected());
  uint8_t buffer[64];
  uint32_t n = 0;
  // With no device open, a transfer must come back as an error.
  EXPECT_FALSE(usb->BulkRead(0x82, buffer, sizeof buffer, &n, 10).ok());
  EXPECT_FALSE(usb->BulkWrite(0x02, buffer, sizeof buffer, &n, 10).ok());
}

}  // namespace
}  // namespace zuno
