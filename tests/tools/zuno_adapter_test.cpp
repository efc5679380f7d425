// The zuno tool end to end: its run-time libraries, the emulator as its own process.
#include <gtest/gtest.h>

#include "tests/support/emulator_process.h"
#include "tests/support/ir_files.h"
#include "tests/support/run_program.h"

#include <chrono>
#include <thread>

namespace zuno {
namespace {

using test::RunProgram;

class ZunoAgainstTheEmulator : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emulator.Start()); }
  test::ProgramRun Zuno(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args), {"ZUNO_EMULATOR=" + emulator.socketPath()});
  }
  static std::string Sample(const std::string& name) { return std::string(ZUNO_SAMPLES_DIR) + "/" + name; }

  test::EmulatorProcess emulator{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
};

TEST_F(ZunoAgainstTheEmulator, ConnectStartsTheRamLoader) {
  const auto run = Zuno({"connect"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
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
  for (const char* command : {" O 32 ", " O 33 ", " O 34 ", " O 8 "}) {
    EXPECT_EQ(record.find(command), std::string::npos) << command;
  }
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
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"Громче", "Тише"}));
  auto run = Zuno({"ir", "write", dir.File("codes.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Сохранение ИК-кодов...OK"), std::string::npos) << run.out;

  run = Zuno({"ir", "read", dir.File("back.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Вычитка ИК-кодов...OK\nСохранение...OK"), std::string::npos) << run.out;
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
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos) << "nothing was sent";
}

}  // namespace
}  // namespace zuno
