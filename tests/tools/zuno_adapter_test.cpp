// The zuno tool end to end: its run-time libraries, the emulator as its own process.
#include <gtest/gtest.h>

#include "tests/support/emulator_process.h"
#include "tests/support/ir_files.h"
#include "tests/support/run_program.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace zuno {
namespace {

using test::RunProgram;

// Each test gets a fresh fixture, and so its own emulator process, whose state and command record
// begin anew. Within one test the tool runs several times as separate processes, so whatever one
// run leaves for the next is held by the emulator or in a file.
class ZunoAgainstTheEmulator : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to an emulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(emulator.Start()); }
  // The socket path goes in through the environment, which lets the tool run with its ordinary
  // arguments.
  test::ProgramRun Zuno(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args), {"ZUNO_EMULATOR=" + emulator.socketPath()});
  }
  static std::string Sample(const std::string& name) { return std::string(ZUNO_SAMPLES_DIR) + "/" + name; }

  // The 200 ms pause in the update test counts on these short delays; raise them and that pause
  // has to grow too.
  test::EmulatorProcess emulator{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
};

TEST_F(ZunoAgainstTheEmulator, ConnectStartsTheRamLoader) {
  const auto run = Zuno({"connect"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  // The whole output is compared, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(run.out,
            "Поиск ZUNO ...OK\nСерийный номер: 20260001\nВерсия загрузчика: 1.0\nВерсия прошивки: 1.0\n"
            "Посылка загрузчика...OK\nПоиск устройства...OK\n");
  EXPECT_NE(emulator.Control("status").find("program ram-loader mode 4"), std::string::npos);
}

TEST_F(ZunoAgainstTheEmulator, UpdateAppliesANewerImageAndThenSaysNotNewer) {
  auto run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Обновление прошло успешно\nПерезагрузка...OK\n"), std::string::npos) << run.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the adapter reboots
  // The same file again: the first run raised the adapter to this version, so the image is now
  // equal and the tool ends with 3, a status apart from the 1 used for errors.
  run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 3) << run.out;
  EXPECT_NE(run.out.find("В устройстве актуальная прошивка\nОбновление не требуется\n"), std::string::npos);
  run = Zuno({"update", Sample("update-older.bin"), "--force"});
  EXPECT_EQ(run.exitStatus, 0) << run.out;
}

TEST_F(ZunoAgainstTheEmulator, DryRunSendsNothingThatChangesTheAdapter) {
  const auto run = Zuno({"update", Sample("update-newer.bin"), "--dry-run"});
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_NE(run.out.find("Версия новой прошивки: 1.1\ndry run: the image would be applied\n"), std::string::npos);
  const std::string record = emulator.Control("record");
  // The spaces on both sides make the match exact: " O 8 " is not found in a record of command 80.
  for (const char* command : {" O 32 ", " O 33 ", " O 34 ", " O 8 "}) {
    EXPECT_EQ(record.find(command), std::string::npos) << command;
  }
  // The version test also runs in a dry run, so an equal image still ends with 3 and not 0.
  const auto equal = Zuno({"update", Sample("update-equal.bin"), "--dry-run"});
  EXPECT_EQ(equal.exitStatus, 3);
}

TEST_F(ZunoAgainstTheEmulator, AMissingImageFails) {
  const auto run = Zuno({"update", "/nonexistent/image.bin"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.out.find("Невозможно открыть файл: /nonexistent/image.bin"), std::string::npos);
}

TEST_F(ZunoAgainstTheEmulator, IrCodesGoToTheAdapterAndComeBack) {
  test::TempDir dir;
  // The order matters: codes are numbered from 1, so "Тише" is expected at index 2 below.
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"Громче", "Тише"}));
  auto run = Zuno({"ir", "write", dir.File("codes.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Сохранение ИК-кодов...OK"), std::string::npos) << run.out;

  run = Zuno({"ir", "read", dir.File("back.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Вычитка ИК-кодов...OK\nСохранение...OK"), std::string::npos) << run.out;
  // The comparison is byte for byte, so reading back must rebuild the very file that was written.
  EXPECT_EQ(test::ReadFile(dir.File("back.ir")), test::ReadFile(dir.File("codes.ir")));

  run = Zuno({"ir", "show", dir.File("back.ir"), "--json"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.out.find("{\"index\": 2, \"name\": \"Тише\", \"frequency\": 36001, \"pulses\": 11}"),
            std::string::npos)
      << run.out;
}

TEST_F(ZunoAgainstTheEmulator, AFileWithoutCodesIsRefusedBeforeAnythingIsSent) {
  test::TempDir dir;
  test::WriteFile(dir.File("empty.ir"), test::IrFileWith({}));
  const auto show = Zuno({"ir", "show", dir.File("empty.ir")});
  EXPECT_EQ(show.exitStatus, 1);
  EXPECT_NE(show.err.find("Файл не содержит ИК-коды"), std::string::npos);
  const auto write = Zuno({"ir", "write", dir.File("empty.ir")});
  EXPECT_EQ(write.exitStatus, 1);
  // The emulator is new for this test, so a record without any " O " covers both runs above.
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos) << "nothing was sent";
}

TEST_F(ZunoAgainstTheEmulator, ASettingsProfileRoundTrips) {
  ASSERT_EQ(emulator.Control("remote delay 50"), "ok");
  // Learning order fixes the numbering: "Громче" becomes code 1 and "Тише" code 2, which the
  // profile below refers to.
  ASSERT_EQ(Zuno({"ir", "learn", "Громче", "--freq", "36000"}).exitStatus, 0);
  ASSERT_EQ(Zuno({"ir", "learn", "Тише"}).exitStatus, 0);
  EXPECT_EQ(Zuno({"settings", "get"}).exitStatus, 1) << "a new adapter's record is empty";

  test::TempDir dir;
  {
    // The inner scope closes the stream, so the profile is fully on disk before the tool opens it.
    std::ofstream profile(dir.File("first.json"));
    // The two controls name their codes in both accepted forms: set1 by a bare name, set2 by an
    // object with index and name.
    profile << R"({"car_model": "Acura", "cursor_speed": "2x", "enter_at_start": "Активирована",
      "power_off_delay": "300", "start_input": "Дополнительный", "rear_camera": "Штатная",
      "video_inputs": "4", "video_input_1": "Коммутатор", "video_input_2": "ИК-команды #1",
      "video_input_3": "ИК-команды #2", "video_input_4": "Штатная навигация",
      "video_input_5": "USB HID Mouse & KBD", "ir_transmission": "С помощью ИК-диода",
      "power_off_ir_command": "Тише",
      "controls": {"Кнопка Audio": {"set1": "Громче", "set2": {"index": 2, "name": "Тише"}}}})";
  }
  auto run = Zuno({"settings", "set", dir.File("first.json")});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Сохранение настроек...OK"), std::string::npos);

  const auto first = Zuno({"settings", "get", "--json"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_NE(first.out.find("\"power_off_delay\": \"300\""), std::string::npos) << first.out;
  // The bare name "Громче" was resolved on the way in: it comes back as an object with index 1.
  EXPECT_NE(first.out.find("\"Кнопка Audio\": {\n      \"set1\": {\n        \"index\": 1,"), std::string::npos)
      << first.out;
  // The tool's own output becomes the next input, so what "get" prints must be accepted by "set"
  // unchanged.
  test::WriteFile(dir.File("saved.json"), std::vector<uint8_t>(first.out.begin(), first.out.end()));
  ASSERT_EQ(Zuno({"settings", "set", dir.File("saved.json")}).exitStatus, 0);
  const auto second = Zuno({"settings", "get", "--json"});
  EXPECT_EQ(second.out, first.out) << "the profile gives back the same settings";
}

TEST_F(ZunoAgainstTheEmulator, ABadProfileIsRefusedBeforeAnythingIsSent) {
  test::TempDir dir;
  {
    std::ofstream profile(dir.File("bad.json"));
    profile << R"({"car_model": "Toyota"})";
  }
  const auto run = Zuno({"settings", "set", dir.File("bad.json")});
  EXPECT_EQ(run.exitStatus, 1);
  // The message names the offending key and lists the accepted values.
  EXPECT_NE(run.err.find("car_model must be one of \"Honda\", \"Acura\""), std::string::npos) << run.err;
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos);
}

}  // namespace
}  // namespace zuno
