/*
 * Runs connecting and updating end to end against the simulated adapter, checking the result, the
 * log lines, the busy flag and the commands received. The fixture writes a RAM loader image into a
 * private folder, and its tests connect with it on simulated time. A user's Disconnect or Cancel
 * is played by lowering the session's busy flag, either between calls or from the pump's handler
 * in the middle of a wait. The last test first counts the commands of an undisturbed update, then
 * repeats the update with the adapter unplugged after each of them in turn.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/model/section_marks.h"
#include "manager/app/connect_adapter.h"
#include "manager/link/command_set.h"
#include "manager/session/adapter_connection.h"
#include "manager/update/image_update.h"
#include "testkit/model_harness.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class ConnectSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 4 in the mark is what the first test expects the model to report as its mode once this
    // loader runs.
    const Bytes image =
        BuildImage({emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 6144)});
    std::ofstream(dir.File("data.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }
  Result Connect() { return ConnectAdapter(h.session, RamLoaderPath(dir.path()), h.bar); }

  test::TempDir dir;
  test::ModelHarness h;
};

TEST_F(ConnectSequence, OpensTheAdapterAndStartsTheRamLoader) {
  ASSERT_EQ(Connect(), kOk);
  EXPECT_EQ(h.Lines(),
            (Lines{"Поиск ZUNO ...OK", "Серийный номер: 20260001", "Версия загрузчика: 1.0",
                   "Версия прошивки: 1.0", "Посылка загрузчика...OK", "Поиск устройства...OK"}));
  EXPECT_TRUE(h.session.busy.raised()) << "a connection keeps the flag raised until Disconnect";
  // Matches the mark of the image from SetUp, so it shows that the uploaded loader was started and
  // not merely sent.
  EXPECT_EQ(h.model.mode(), 4u);
  // The sequence ends by asking the adapter for its mode, after the device has come back.
  EXPECT_EQ(h.Commands().back(), kCmdReadMode);
}

TEST_F(ConnectSequence, ASecondConnectAfterDisconnectFindsTheAdapterInBootMode) {
  ASSERT_EQ(Connect(), kOk);
  h.session.busy.Lower();  // Disconnect
  // The simulated clock runs on across both connects, so the second one is measured as a
  // difference.
  const emu::Micros before = h.now;
  ASSERT_EQ(Connect(), kOk);
  EXPECT_EQ(h.Lines().at(0), "Поиск ZUNO ...OK");
  EXPECT_LT(h.now - before, 1'500'000)
      << "no switch: a wait of at most 1000 ms, then the 1000 ms pause";
}

TEST_F(ConnectSequence, AMissingRamLoaderFailsAfterTheVersionLines) {
  ASSERT_EQ(std::remove(dir.File("data.bin").c_str()), 0);
  EXPECT_EQ(Connect(), kImageCannotOpen);
  // Five lines are the four up to the firmware version, at index 3, and the error that takes the
  // place of the upload line.
  EXPECT_EQ(h.Lines().size(), 5u);
  EXPECT_EQ(h.Lines().at(3), "Версия прошивки: 1.0");
  // The path is shown with its repeated slashes. The file system treats them as one, so this is
  // the file removed above.
  EXPECT_EQ(h.Lines().back(), "Невозможно открыть файл: " + dir.path() + "///data.bin");
  EXPECT_FALSE(h.session.busy.raised());
}

TEST_F(ConnectSequence, DisconnectDuringTheLongWaitEndsItAtOnce) {
  // The adapter takes the report but never re-enumerates within the test's patience.
  emu::ModelOptions slow;
  slow.reenumerateDelay = 3'600'000'000;  // an hour
  // Model options are taken at construction, so this test needs a harness of its own in place of
  // the fixture's.
  test::ModelHarness late(slow);
  late.pump.onPump = [&late] {
    if (late.now > 2'000'000) late.session.busy.Lower();  // Disconnect after two seconds
  };
  EXPECT_EQ(ConnectAdapter(late.session, RamLoaderPath(dir.path()), late.bar), kAdapterNotFound);
  // The flag drops at the first pump past 2,000,000, which leaves under 100 ms for the wait to
  // end. This holds only if the wait is cut into short slices that check the flag in between.
  EXPECT_LT(late.now, 2'100'000);
  EXPECT_EQ(late.lines.lines(),
            (Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"}));
}

TEST_F(ConnectSequence, DisconnectAfterTheOpenEndsTheLoaderWaitAtOnce) {
  bool disconnected = false;
  // The bar's position rises above 0 only once an upload is under way, which places the Disconnect
  // after the open. The `disconnected` flag makes it happen once.
  h.pump.onPump = [&] {
    // Disconnect while the RAM loader uploads.
    if (!disconnected && h.bar.position > 0) {
      h.session.busy.Lower();
      disconnected = true;
    }
  };
  // The result differs from kAdapterNotFound because the adapter had been found and opened; it is
  // the wait for its return that was cut short.
  EXPECT_EQ(Connect(), kAdapterNotBack);
  EXPECT_EQ(h.Lines().back(), "Поиск устройства...Ошибка");
  EXPECT_FALSE(h.session.busy.raised());
}

TEST_F(ConnectSequence, CancelDuringTheSearchStillMakesTheDirectOpen) {
  h.pump.onPump = [&] { h.session.busy.Lower(); };  // Cancel as soon as the window pumps
  int opened = 0;
  const std::string image = dir.File("data.bin");
  // The callback counts successful opens, so it must not have run when the direct open fails.
  EXPECT_EQ(UpdateAdapter(h.session, image, false, h.bar, {[&] { ++opened; }}), kAdapterNotFound)
      << "the device is not back yet when the direct open comes";
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(h.Lines(), (Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"}));
}

// Pulling the cable after each command of a full update: the program never crashes, the
// log always shows where it stopped, and nothing leaks (the sanitizer run checks that).
TEST(FaultSweep, UnpluggingAfterEveryCommandOfAFullUpdate) {
  test::TempDir dir;
  const Bytes image = BuildImage(
      {emu::MakeMarkedSection({emu::SectionKind::kUpdateLoader, 2}, 5000),
       emu::MakeMarkedSection({emu::SectionKind::kBootLoader, 0x00010001}, 9000), 0x00010001,
       emu::MakeMarkedSection({emu::SectionKind::kFirmware, 0x00010001}, 30000), 0x00010001,
       emu::MakeMarkedSection({emu::SectionKind::kEeprom, 0}, 1024)});
  std::ofstream(dir.File("update.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));

  size_t total = 0;
  {
    // An undisturbed run gives the number of commands to sweep over. With simulated time the later
    // runs follow the same sequence up to the unplugging.
    test::ModelHarness h;
    ASSERT_EQ(UpdateAdapter(h.session, dir.File("update.bin"), true, h.bar), kOk);
    total = h.Commands().size();
  }
  // Without a lower bound, a count of 0 would skip the loop and let the test pass without checking
  // anything.
  ASSERT_GT(total, 15u);
  // With a total of 20, k from 1 to 18 must fail, 19 gives kOk with the line about the unconfirmed
  // reboot, and 20 gives kOk because the adapter drops off after its last command.
  for (size_t k = 1; k <= total; ++k) {
    // Each round needs a fresh model and session, since the one before ended with its adapter
    // unplugged.
    test::ModelHarness h;
    ASSERT_EQ(h.model.Control("unplug-after " + std::to_string(k), 0), "ok");
    const Result result = UpdateAdapter(h.session, dir.File("update.bin"), true, h.bar);
    SCOPED_TRACE("unplugged after command " + std::to_string(k));
    EXPECT_EQ(h.Commands().size(), k) << "the adapter got nothing after it dropped off";
    // For these values at least one command was still to come when the adapter dropped off.
    if (k < total) {
      // Only a failed reboot, the last command, leaves the result at 0.
      EXPECT_EQ(result == kOk, k == total - 1);
      const std::string& last = h.Lines().back();
      const bool showsWhere = last.find("Переподключите устройство") != std::string::npos ||
                              last.find("Ошибка") != std::string::npos;
      // A reboot that was not confirmed says so instead of ending on the failure.
      EXPECT_TRUE(k == total - 1 ? last == kRebootNotConfirmedLine : showsWhere) << last;
    } else {
      EXPECT_EQ(result, kOk) << "the reboot was the last command: the update went through";
    }
    EXPECT_FALSE(h.session.busy.raised());
    // The bar must be back at 0 however the update ended, so a failed one leaves no half-filled
    // bar behind.
    EXPECT_EQ(h.bar.position, 0u);
  }
}

}  // namespace
}  // namespace zuno
