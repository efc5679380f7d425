// The zuno tool through the zorvo driver (ZUNO_USB_PATH=driver): the kernel layer, the
// driver and the emulated bus inside the tool, the adapter emulator behind the bus. Each
// command must do exactly what it does on the direct cable path: the same exit status, the
// same log lines, and the same packets in the same order at the adapter.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/emulator_process.h"
#include "testkit/ir_files.h"
#include "testkit/run_program.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using test::RunProgram;

// The packets of the emulator's record without their times: direction, command, length.
std::vector<std::string> Packets(const std::string& record) {
  std::vector<std::string> packets;
  std::istringstream lines(record);
  std::string line;
  std::getline(lines, line);  // "ok N alternation ..."
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    packets.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return packets;
}

// Log lines without the one only the driver path prints (-v names the driver device).
std::string LogLines(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (line.rfind("verifier:", 0) == 0 || line.rfind("zuno: USB device", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

class DriverPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(direct.Start());
    ASSERT_TRUE(driver.Start());
  }
  test::ProgramRun Direct(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args), {"ZUNO_EMULATOR=" + direct.socketPath()});
  }
  test::ProgramRun Driver(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args),
                      {"ZUNO_EMULATOR=" + driver.socketPath(), "ZUNO_USB_PATH=driver"});
  }
  // Runs one command on both paths and compares what the user and the adapter saw.
  void Same(const std::vector<std::string>& directArgs, const std::vector<std::string>& driverArgs,
            int expectedStatus = 0) {
    SCOPED_TRACE(directArgs[0] + (directArgs.size() > 1 ? " " + directArgs[1] : ""));
    ASSERT_EQ(direct.Control("record clear"), "ok");
    ASSERT_EQ(driver.Control("record clear"), "ok");
    const auto a = Direct(directArgs);
    const auto b = Driver(driverArgs);
    EXPECT_EQ(a.exitStatus, expectedStatus) << a.err;
    EXPECT_EQ(b.exitStatus, a.exitStatus) << b.err;
    EXPECT_EQ(b.err.find("verifier:"), std::string::npos) << b.err;
    EXPECT_EQ(LogLines(b.err), LogLines(a.err));
    EXPECT_EQ(b.out, a.out);
    const auto packets = Packets(direct.Control("record"));
    EXPECT_FALSE(packets.empty());
    EXPECT_EQ(Packets(driver.Control("record")), packets);
  }
  static std::string Sample(const std::string& name) {
    return std::string(ZUNO_SAMPLES_DIR) + "/" + name;
  }

  test::EmulatorProcess direct{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
  test::EmulatorProcess driver{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
  test::TempDir dir;
};

TEST_F(DriverPath, EveryAdapterCommandDoesWhatItDoesOnTheDirectPath) {
  const auto named = Driver({"-v", "connect"});
  ASSERT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_NE(named.err.find("zuno: USB device \\\\.\\zorvo-0"), std::string::npos) << named.err;
  ASSERT_EQ(Direct({"connect"}).exitStatus, 0);

  Same({"connect"}, {"connect"});
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"Громче", "Тише"}));
  Same({"ir", "write", dir.File("codes.ir")}, {"ir", "write", dir.File("codes.ir")});
  Same({"ir", "read", dir.File("direct.ir")}, {"ir", "read", dir.File("driver.ir")});
  EXPECT_EQ(test::ReadFile(dir.File("driver.ir")), test::ReadFile(dir.File("direct.ir")));
  {
    std::ofstream profile(dir.File("profile.json"));
    profile << R"({"car_model": "Acura", "cursor_speed": "2x", "power_off_delay": "300",
      "video_inputs": "4", "ir_transmission": "С помощью ИК-диода",
      "controls": {"Кнопка Audio": {"set1": "Громче", "set2": "Тише"}}})";
  }
  Same({"settings", "set", dir.File("profile.json")},
       {"settings", "set", dir.File("profile.json")});
  Same({"settings", "get", "--json"}, {"settings", "get", "--json"});
  Same({"update", Sample("update-newer.bin")}, {"update", Sample("update-newer.bin")});
}

TEST_F(DriverPath, AnAdapterThatLeavesMidwayFailsCleanlyAndLeavesNothingInTheDriver) {
  ASSERT_EQ(driver.Control("unplug-after 5"), "ok");
  const auto run = Driver({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.err.find("verifier:"), std::string::npos) << run.err;
  ASSERT_EQ(driver.Control("plug"), "ok");
  const auto again = Driver({"update", Sample("update-newer.bin")});
  EXPECT_EQ(again.exitStatus, 0) << again.err;
}

// The driver's bus learns of devices from the cable's version 2 messages only: against a
// version 1 adapter side the path finds no device, and says why instead of "not found" alone.
TEST(DriverPathOnAnOlderCable, SaysWhyNoDeviceReachesTheDriver) {
  test::EmulatorProcess older{{"--cable-version", "1", "--boot-mode"}};
  ASSERT_TRUE(older.Start());
  const auto run = RunProgram(ZUNO_BIN, {"list"},
                              {"ZUNO_EMULATOR=" + older.socketPath(), "ZUNO_USB_PATH=driver"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("zuno: USB: устройство не найдено (the emulator at " + older.socketPath() +
                         " speaks cable version 1"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("verifier:"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zuno
