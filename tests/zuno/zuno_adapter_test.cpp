// The zuno tool end to end: its run-time libraries, the emulator as its own process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "cable/cable_client.h"
#include "testkit/emulator_process.h"
#include "testkit/ir_files.h"
#include "testkit/run_program.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using test::RunProgram;

// Runs the zuno binary as a child process against an emulator process and judges it by its exit
// status, its two output streams and what the emulator saw. The fixture starts a fresh emulator
// for each test and hands its socket path to the tool in ZUNO_EMULATOR. Through Control the tests
// set up faults or unplug the adapter, then read back "status" and "record". Adapter state
// outlives a single run of the tool, so within one test the order of the runs matters: a later run
// meets the mode, firmware, codes and settings an earlier one left.
class ZunoAgainstTheEmulator : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs the tool against an
  // emulator that did not start.
  void SetUp() override { ASSERT_TRUE(emulator.Start()); }
  // Gives back the finished run, with status and both streams. A test that must signal the tool
  // while it is still running cannot use this and spawns the process itself to get its pid.
  test::ProgramRun Zuno(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args), {"ZUNO_EMULATOR=" + emulator.socketPath()});
  }
  static std::string Sample(const std::string& name) {
    return std::string(ZUNO_SAMPLES_DIR) + "/" + name;
  }

  // The 50 ms values keep tests that switch modes or reboot the adapter short. Both together are
  // 100 ms, which is why a 200 ms sleep is enough between two updates.
  test::EmulatorProcess emulator{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
};

TEST_F(ZunoAgainstTheEmulator, CtrlCDuringTheSearchStopsWithStatus130) {
  // The adapter is unplugged: connect waits up to a minute for it, and Ctrl-C ends that.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the exit status matters in this test, so both output streams of the child are dropped.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string env = "ZUNO_EMULATOR=" + emulator.socketPath();
  // The vector borrows its pointers from environ and from env, so env has to live until the spawn.
  // The closing null pointer is how the child's environment list ends.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  // argv takes pointers to non-const char, which string literals do not give, so the words are
  // copied into local arrays.
  char bin[] = ZUNO_BIN;
  char connect[] = "connect";
  char* argv[] = {bin, connect, nullptr};
  // Has to come before the spawn: with the adapter present, the search could succeed and the tool
  // could end before the signal arrives.
  ASSERT_EQ(emulator.Control("unplug"), "ok");
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so 0 is the success
  // value. The file actions are used up once it returns and can be destroyed while the child runs.
  ASSERT_EQ(::posix_spawn(&pid, ZUNO_BIN, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::usleep(500 * 1000);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails if the signal itself killed the child: the tool has to catch Ctrl-C and exit on its own.
  // The status follows the shell custom of 128 plus the signal number, 128 + 2 = 130 for SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
}

TEST_F(ZunoAgainstTheEmulator, CtrlCDuringAnUpdateLetsTheWriteFinishAndSaysWhy) {
  // Every answer 30 ms late: the update takes seconds, and the Ctrl-C comes while it writes.
  ASSERT_EQ(emulator.Control("fault late 30 always"), "ok");
  test::TempDir dir;
  const std::string err = dir.File("err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Unlike the search test, standard error goes to a file here, because the message printed after
  // Ctrl-C is part of what is checked.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string env = "ZUNO_EMULATOR=" + emulator.socketPath();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  // Not const, so that data() gives the writable pointer argv needs. The string must stay alive
  // until the spawn.
  std::string image = Sample("update-newer.bin");
  char bin[] = ZUNO_BIN;
  char update[] = "update";
  char force[] = "--force";
  char* argv[] = {bin, update, image.data(), force, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, ZUNO_BIN, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::usleep(1500 * 1000);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Read only after waitpid, when the child has ended and the file holds everything it wrote.
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << text;
  // An interrupted update still ends with 0, not 130, since the write was carried through to the
  // reboot.
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("this finishes first"), std::string::npos) << text;
  EXPECT_NE(text.find("Перезагрузка...OK"), std::string::npos) << "the update ran to its end\n"
                                                               << text;
}

// Takes one emulator through HID mode, boot mode and unplugged. In the first two states list must
// name the mode with status 0 and cause no traffic; in the last it fails with status 1.
TEST_F(ZunoAgainstTheEmulator, ListShowsTheModeWithoutSwitchingOrSending) {
  auto run = Zuno({"list"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("1a92:1000  HID mode"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("boot mode"), std::string::npos) << run.out;
  EXPECT_NE(emulator.Control("status").find("presence hid"), std::string::npos)
      << "still in HID mode: " << emulator.Control("status");
  EXPECT_EQ(emulator.Control("record").find(" H "), std::string::npos) << "no report was sent";

  ASSERT_EQ(Zuno({"connect"}).exitStatus, 0);
  // The connect run above sent data of its own. Clearing the record leaves only what the next list
  // does, so the search for " O " judges list alone.
  emulator.Control("record clear");
  run = Zuno({"list"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("1a92:1001  boot mode"), std::string::npos) << run.out;
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos) << "nothing was sent";

  ASSERT_EQ(emulator.Control("unplug"), "ok");
  run = Zuno({"list"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("no ZUNO adapter found"), std::string::npos) << run.err;
}

// Another program holds the boot-mode device: nothing of it is taken away, and the tool
// says the device is busy instead of not found.
TEST(ZunoAgainstAHeldAdapter, ConnectAndListSayTheDeviceIsBusy) {
  // Starts in boot mode, which the fixture's emulator does not, so this test makes its own.
  test::EmulatorProcess emulator{{"--boot-mode"}};
  ASSERT_TRUE(emulator.Start());
  cable::CableClient holder(emulator.socketPath());
  // Takes the same 1a92:1001 device that list reports as boot mode. The holder keeps it open over
  // both runs of the tool below.
  ASSERT_EQ(holder.UsbOpen(0x1A92, 0x1001), cable::kUsbOpened);
  const std::vector<std::string> env = {"ZUNO_EMULATOR=" + emulator.socketPath()};

  auto run = RunProgram(ZUNO_BIN, {"connect"}, env);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Поиск ZUNO ...устройство не найдено, проверьте подключение\n"
                         "Причина: устройство занято другой программой или драйвером"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos) << "nothing was sent";

  run = RunProgram(ZUNO_BIN, {"list"}, env);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("zuno: USB: устройство занято"), std::string::npos) << run.err;

  ASSERT_TRUE(holder.UsbClose());
  // Nothing but the holder has changed, so success here shows that the earlier refusals came from
  // the open device and left no lasting trace.
  EXPECT_EQ(RunProgram(ZUNO_BIN, {"list"}, env).exitStatus, 0) << "free again once let go";
}

TEST_F(ZunoAgainstTheEmulator, ConnectStartsTheRamLoader) {
  const auto run = Zuno({"connect"});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  // Compares the whole of standard error, so an added, missing or reordered log line fails the
  // test, not just a changed one.
  EXPECT_EQ(
      run.err,
      "Поиск ZUNO ...OK\nСерийный номер: 20260001\nВерсия загрузчика: 1.0\nВерсия прошивки: 1.0\n"
      "Посылка загрузчика...OK\nПоиск устройства...OK\n");
  EXPECT_NE(emulator.Control("status").find("program ram-loader mode 4"), std::string::npos);
}

// Three runs build on each other. The first installs the newer image and gives 0; the same image
// is then no longer newer and gives 3; the older one passes only because of --force.
TEST_F(ZunoAgainstTheEmulator, UpdateAppliesANewerImageAndThenSaysNotNewer) {
  auto run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("Обновление прошло успешно\nПерезагрузка...OK\n"), std::string::npos)
      << run.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the adapter reboots
  run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 3) << run.out;
  EXPECT_NE(run.err.find("В устройстве актуальная прошивка\nОбновление не требуется\n"),
            std::string::npos);
  run = Zuno({"update", Sample("update-older.bin"), "--force"});
  EXPECT_EQ(run.exitStatus, 0) << run.out;
}

TEST_F(ZunoAgainstTheEmulator, AnUpdateWhoseRebootIsNotConfirmedIsNoPlainSuccess) {
  // Makes the answer to command 8 carry a failure status. The update then gets its own exit
  // status, 4, apart from 0 for done, 1 for an error and 3 for nothing to update.
  ASSERT_EQ(emulator.Control("fault status 0x99 command=8"), "ok");
  const auto run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("Перезагрузка не подтверждена"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("reconnect"), std::string::npos) << run.err;
}

// Pulled in the middle of the firmware: the command's error, then the reason, as libusb
// gives it on hardware.
TEST_F(ZunoAgainstTheEmulator, AnAdapterPulledDuringAnUpdateIsSaidToHaveLeft) {
  ASSERT_EQ(emulator.Control("unplug-after 20"), "ok");
  const auto run = Zuno({"update", Sample("update-newer.bin")});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.err.find("успешно"), std::string::npos) << run.err;
  // The text is matched only up to the opening bracket, so the detail inside it is free to vary.
  EXPECT_NE(run.err.find("zuno: USB: адаптер отключён ("), std::string::npos) << run.err;
}

// Waits for the emulated adapter to be back in HID mode, as the car's controls need it.
bool BackInHidMode(test::EmulatorProcess& emulator) {
  // Polls up to 100 times with 20 ms between tries, so it gives up after about two seconds. It
  // returns false instead of failing, which lets the caller print the adapter's status.
  for (int i = 0; i < 100; ++i) {
    if (emulator.Control("status").find("presence hid program boot-firmware") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ZunoAgainstTheEmulator, DryRunWritesNothingAndLeavesTheAdapterInNormalMode) {
  // One image that would be applied and one that would not, so both outcomes are covered: status 0
  // for the newer, 3 for the equal. Each must still end with the reboot line.
  for (const char* image : {"update-newer.bin", "update-equal.bin"}) {
    SCOPED_TRACE(image);
    const auto run = Zuno({"update", Sample(image), "--dry-run"});
    EXPECT_EQ(run.exitStatus, std::string(image) == "update-newer.bin" ? 0 : 3)
        << run.out << run.err;
    EXPECT_NE(run.err.find("Перезагрузка...OK\n"), std::string::npos) << run.err;
    const std::string record = emulator.Control("record");
    // The spaces on both sides make each search match a whole command number, not the start of a
    // longer one.
    for (const char* command : {" O 32 ", " O 33 ", " O 34 ", " O 48 ", " O 49 "}) {
      EXPECT_EQ(record.find(command), std::string::npos) << command;
    }
    // The tool may exit before the adapter is back, so this waits. It also gives the next image an
    // adapter in the same starting mode.
    EXPECT_TRUE(BackInHidMode(emulator)) << emulator.Control("status");
  }
  const auto newer = Zuno({"update", Sample("update-newer.bin"), "--dry-run"});
  EXPECT_NE(newer.out.find("dry run: the image would be applied\n"), std::string::npos);
  const std::string status = emulator.Control("status");
  // 65536 is 0x10000: 1 in the upper 16 bits and 0 in the lower, the version 1.0 that the adapter
  // had before the dry runs.
  EXPECT_NE(status.find("firmware 65536 "), std::string::npos) << "still version 1.0: " << status;
}

TEST_F(ZunoAgainstTheEmulator, ABadImageFailsBeforeTheAdapterIsSwitched) {
  test::TempDir dir;
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"A"}));
  // Two kinds of bad image: a path that does not exist, and a file that opens but holds IR codes
  // instead of firmware.
  for (const std::string& image : {std::string("/nonexistent/image.bin"), dir.File("codes.ir")}) {
    SCOPED_TRACE(image);
    const auto run = Zuno({"update", image});
    EXPECT_EQ(run.exitStatus, 1);
    // Either message will do, as the two images fail in different ways. The error code is given
    // without its last digit, so any code that begins this way passes.
    EXPECT_TRUE(run.err.find("Невозможно открыть файл: " + image) != std::string::npos ||
                run.err.find("Ошибка файла: 0x0000300") != std::string::npos)
        << run.err;
    // The missing search line shows that the file is checked before the tool even looks for an
    // adapter.
    EXPECT_EQ(run.err.find("Поиск ZUNO"), std::string::npos) << run.err;
    const std::string record = emulator.Control("record");
    EXPECT_EQ(record.find(" H "), std::string::npos) << "no boot-mode report: " << record;
  }
}

TEST_F(ZunoAgainstTheEmulator, IrCodesGoToTheAdapterAndComeBack) {
  test::TempDir dir;
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"Громче", "Тише"}));
  auto run = Zuno({"ir", "write", dir.File("codes.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("Сохранение ИК-кодов...OK"), std::string::npos) << run.err;

  run = Zuno({"ir", "read", dir.File("back.ir")});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("Вычитка ИК-кодов...OK\nСохранение...OK"), std::string::npos) << run.err;
  // Byte for byte equality of the written and the read file: names, order and timings all have to
  // survive the way through the adapter.
  EXPECT_EQ(test::ReadFile(dir.File("back.ir")), test::ReadFile(dir.File("codes.ir")));

  run = Zuno({"ir", "show", dir.File("back.ir"), "--json"});
  EXPECT_EQ(run.exitStatus, 0);
  // The second code is shown with index 2, so indexes start at 1. Settings profiles refer to codes
  // by the same numbers.
  EXPECT_NE(
      run.out.find("{\"index\": 2, \"name\": \"Тише\", \"frequency\": 36001, \"pulses\": 11}"),
      std::string::npos)
      << run.out;
}

TEST_F(ZunoAgainstTheEmulator, AFileWithoutCodesIsRefusedBeforeAnythingIsSent) {
  test::TempDir dir;
  // A file made with an empty list of codes. Both show and write must refuse it, though only write
  // would need the adapter.
  test::WriteFile(dir.File("empty.ir"), test::IrFileWith({}));
  const auto show = Zuno({"ir", "show", dir.File("empty.ir")});
  EXPECT_EQ(show.exitStatus, 1);
  EXPECT_NE(show.err.find("Файл не содержит ИК-коды"), std::string::npos);
  const auto write = Zuno({"ir", "write", dir.File("empty.ir")});
  EXPECT_EQ(write.exitStatus, 1);
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos) << "nothing was sent";
}

TEST_F(ZunoAgainstTheEmulator, ASettingsProfileRoundTrips) {
  ASSERT_EQ(emulator.Control("remote delay 50"), "ok");
  // The order of learning fixes the numbers: "Громче" becomes 1 and "Тише" becomes 2. The profile
  // below relies on both names and on index 2.
  ASSERT_EQ(Zuno({"ir", "learn", "Громче", "--freq", "36000"}).exitStatus, 0);
  ASSERT_EQ(Zuno({"ir", "learn", "Тише"}).exitStatus, 0);
  // Must run before the first set, which fills the record and would make get succeed.
  EXPECT_EQ(Zuno({"settings", "get"}).exitStatus, 1) << "a new adapter's record is empty";

  test::TempDir dir;
  {
    // The inner block closes the stream, so the profile is fully on disk before the tool opens it.
    // Commands appear in both accepted forms, a bare name and an object with index and name.
    std::ofstream profile(dir.File("first.json"));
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
  EXPECT_NE(run.err.find("Сохранение настроек...OK"), std::string::npos);

  const auto first = Zuno({"settings", "get", "--json"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_NE(first.out.find("\"power_off_delay\": \"300\""), std::string::npos) << first.out;
  // The line breaks and indentation are part of the match, so this pins the layout of the JSON as
  // well as the index.
  EXPECT_NE(first.out.find("\"Кнопка Audio\": {\n      \"set1\": {\n        \"index\": 1,"),
            std::string::npos)
      << first.out;
  // Feeds the output of get straight back into set, so the printed form has to be a valid profile
  // itself.
  test::WriteFile(dir.File("saved.json"), std::vector<uint8_t>(first.out.begin(), first.out.end()));
  const auto again = Zuno({"settings", "set", dir.File("saved.json")});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  const auto second = Zuno({"settings", "get", "--json"});
  EXPECT_EQ(second.out, first.out) << "the profile gives back the same settings";

  // Data on standard output, the adapter's log on standard error, in every form.
  const auto text = Zuno({"settings", "get"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out.find("Поиск ZUNO"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Acura"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("Поиск ZUNO ...OK"), std::string::npos) << text.err;
  const auto quiet = Zuno({"-q", "settings", "get", "--json"});
  EXPECT_EQ(quiet.err, "") << "no log lines with -q";
  EXPECT_EQ(quiet.out, first.out);
  // The verbose log names where the libraries came from and the emulator's socket path, both on
  // standard error, so the JSON on standard output stays usable.
  const auto verbose = Zuno({"settings", "get", "--json", "--verbose"});
  EXPECT_NE(verbose.err.find("zuno: run-time libraries from"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find(emulator.socketPath()), std::string::npos) << verbose.err;
}

TEST_F(ZunoAgainstTheEmulator, ABadProfileIsRefusedBeforeAnythingIsSent) {
  test::TempDir dir;
  // The profile text, and a part of the message that must appear on standard error for it.
  struct Case {
    std::string text;
    std::string error;
  };
  // Covers a value outside its list, a key given twice or unknown at the top level and inside a
  // control, an unknown control, an array in place of an object, and JSON that breaks off.
  const Case cases[] = {
      {R"({"car_model": "Toyota"})", "car_model must be one of \"Honda\", \"Acura\""},
      {R"({"car_model": "Honda", "car_model": "Acura"})", "\"car_model\" is given twice"},
      {R"({"controls": {"Кнопка Menu": {"set1": "a", "set1": "b"}}})", "\"set1\" is given twice"},
      {R"({"carmodel": "Honda"})", "unknown key \"carmodel\""},
      {R"({"controls": {"Кнопка Menu": {"set3": "a"}}})", "unknown key \"set3\""},
      {R"({"controls": {"Кнопка Turbo": {"set1": "a"}}})", "\"Кнопка Turbo\" is no car control"},
      {R"([1, 2])", "not a JSON object"},
      {R"({"car_model": )", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::WriteFile(dir.File("bad.json"), std::vector<uint8_t>(c.text.begin(), c.text.end()));
    const auto run = Zuno({"settings", "set", dir.File("bad.json")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // Not a regular file, or too large to be a profile: refused without being read.
  std::vector<uint8_t> huge(2u << 20, ' ');
  // With the braces this is a well-formed empty object padded with spaces to 2 MiB (2 << 20 =
  // 2097152 bytes), so its size is the only ground for refusing it.
  huge.front() = '{';
  huge.back() = '}';
  test::WriteFile(dir.File("huge.json"), huge);
  for (const std::string& path : {dir.path(), std::string("/proc/self/mem"), dir.File("huge.json"),
                                  dir.File("missing.json")}) {
    SCOPED_TRACE(path);
    const auto run = Zuno({"settings", "set", path});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    // Searching backwards from position 0 can match only at the start, so the error must be the
    // first thing printed.
    EXPECT_EQ(run.err.rfind("zuno: ", 0), 0u) << run.err;
  }
  // The record is not cleared in between, so this one check covers every profile and path above.
  EXPECT_EQ(emulator.Control("record").find(" O "), std::string::npos);
}

// A profile as `settings get --json` prints it, with the command fields replaced.
class Profiles : public ZunoAgainstTheEmulator {
 protected:
  // The base set-up comes first because the emulator must be running before anything is learned.
  // "Громче" is learned as 1 and "Тише" as 2, and the profile set last is the state each Profiles
  // test starts from.
  void SetUp() override {
    ZunoAgainstTheEmulator::SetUp();
    ASSERT_EQ(emulator.Control("remote delay 20"), "ok");
    ASSERT_EQ(Zuno({"ir", "learn", "Громче"}).exitStatus, 0);
    ASSERT_EQ(Zuno({"ir", "learn", "Тише"}).exitStatus, 0);
    Set(R"({"car_model": "Acura", "power_off_delay": "120", "power_off_ir_command": "Тише",
            "controls": {"Кнопка Audio": {"set1": "Громче", "set2": "Тише"},
                         "Кнопка Menu": {"set1": "Тише"}}})");
  }
  // Overwrites the same p.json on each call and expects success, so it suits only profiles that
  // must be accepted.
  test::ProgramRun Set(const std::string& json) {
    test::WriteFile(dir.File("p.json"), std::vector<uint8_t>(json.begin(), json.end()));
    auto run = Zuno({"settings", "set", dir.File("p.json")});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    return run;
  }
  // Returns the JSON text as printed, which the tests search or compare without parsing.
  std::string Get() {
    const auto run = Zuno({"settings", "get", "--json"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run.out;
  }
  test::TempDir dir;
};

TEST_F(Profiles, WhatAProfileLeavesOutStaysAsTheAdapterHasIt) {
  // Names only two settings. Everything else checked below has to come from the profile stored in
  // SetUp.
  Set(R"({"cursor_speed": "2x", "controls": {"Кнопка Menu": {"set2": "Громче"}}})");
  const std::string profile = Get();
  EXPECT_NE(profile.find("\"car_model\": \"Acura\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("\"power_off_delay\": \"120\""), std::string::npos);
  EXPECT_NE(profile.find("\"cursor_speed\": \"2x\""), std::string::npos);
  EXPECT_NE(profile.find("\"power_off_ir_command\": {\n    \"index\": 2,"), std::string::npos)
      << profile;
  EXPECT_NE(profile.find("\"Кнопка Audio\": {\n      \"set1\": {\n        \"index\": 1,"),
            std::string::npos);
  // The merge reaches inside a single control: set1 keeps index 2 from SetUp, while set2 is added
  // with index 1.
  EXPECT_NE(profile.find("\"Кнопка Menu\": {\n      \"set1\": {\n        \"index\": 2,\n        "
                         "\"name\": \"Тише\"\n"
                         "      },\n      \"set2\": {\n        \"index\": 1,"),
            std::string::npos)
      << profile;
}

TEST_F(Profiles, AFailedTableReadGivesNoProfile) {
  // Lets three answers to command 96 through and spoils a later one, so the read fails with part
  // of the table already in hand.
  ASSERT_EQ(emulator.Control("fault status 0x66 skip=3 command=96"), "ok");
  const auto run = Zuno({"settings", "get", "--json"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "") << "no profile that would wipe the commands when set again";
  EXPECT_NE(run.err.find("IR table could not be read"), std::string::npos) << run.err;
}

TEST_F(Profiles, CommandsTheTableCannotNameKeepTheirNumbers) {
  // The adapter's table loses its second command; the record still names it.
  test::WriteFile(dir.File("one.ir"), test::IrFileWith({"Громче"}));
  // Replaces the table with a single code but leaves the settings record alone, so index 2 there
  // no longer has an entry to take a name from.
  ASSERT_EQ(Zuno({"ir", "write", dir.File("one.ir")}).exitStatus, 0);
  const std::string profile = Get();
  // A command without a table entry is printed with its number and a null name, not dropped, and
  // set has to accept that form.
  EXPECT_NE(profile.find("\"power_off_ir_command\": {\n    \"index\": 2,\n    \"name\": null\n"),
            std::string::npos)
      << profile;
  // Set back as it came, it changes nothing: the numbers stay.
  test::WriteFile(dir.File("back.json"), std::vector<uint8_t>(profile.begin(), profile.end()));
  ASSERT_EQ(Zuno({"settings", "set", dir.File("back.json")}).exitStatus, 0);
  EXPECT_EQ(Get(), profile);
}

TEST_F(Profiles, SetSendsTheWindowsSaveSequence) {
  // The record grows at its end, so cutting off this length later leaves just what the next Set
  // sent, without the traffic from SetUp.
  const std::string before = emulator.Control("record");
  Set(R"({"cursor_speed": "1x"})");
  std::string record = emulator.Control("record").substr(before.size());
  std::vector<std::string> writes;
  for (size_t at = record.find(" O "); at != std::string::npos; at = record.find(" O ", at + 3)) {
    // Takes the number between " O " and the next space. With a match at 10 the number starts at
    // 13; if the space is at 15, the length is 15 - 10 - 3 = 2, as for "81".
    const std::string code = record.substr(at + 3, record.find(' ', at + 3) - at - 3);
    // Other commands in the run are passed over, but these three are kept in the order they were
    // sent, so the comparison checks order as well as count.
    if (code == "81" || code == "49" || code == "97") writes.push_back(code);
  }
  std::vector<std::string> expected = {"81", "49"};
  // The table goes out in 32 writes although only cursor_speed was changed, which makes 34 entries
  // in all.
  expected.insert(expected.end(), 32, "97");
  EXPECT_EQ(writes, expected) << "record, commit, then the whole IR table";
}

}  // namespace
}  // namespace zuno
