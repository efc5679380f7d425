/*
 * Runs the built zuno program as a separate process and judges it by its exit status, its standard
 * output and its error text; no adapter or emulator is started here. The fixture writes two
 * generated section files into a temporary folder, and its tests pack them into an image, then
 * show it, check it or damage it. The remaining tests cover the help texts, a copy of the tool
 * without its libraries, column alignment and files that are no image. Across them, status 0
 * stands for success, 1 for input or files that are refused, and 2 for wrong usage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "testkit/ir_files.h"
#include "testkit/run_program.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using test::RunProgram;

// GoogleTest builds a new fixture object for each test, so each one gets its own folder with fresh
// "loader" and "firmware" files and cannot see what another test left behind.
class ZunoImageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    Section("loader", 300);
    Section("firmware", 5000);
  }
  // Fills a file with a repeatable pattern: byte i is the low byte of i * 13, so byte 20 is 260
  // mod 256 = 4. The stream closes when the method returns, so the data is on disk before the tool
  // is started.
  void Section(const std::string& name, size_t size) {
    std::ofstream out(dir.File(name), std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13));
  }
  test::ProgramRun Zuno(std::vector<std::string> args) {
    return RunProgram(ZUNO_BIN, std::move(args));
  }

  test::TempDir dir;
};

TEST_F(ZunoImageTool, PackedImageShowsAndChecks) {
  // No bootloader file is given, only a version for it, so that the image has a section that is
  // absent but still carries a version.
  const auto pack = Zuno({"image", "pack", "-o", dir.File("image.bin"), "--loader",
                          dir.File("loader"), "--firmware", dir.File("firmware"),
                          "--firmware-version", "2.3", "--bootloader-version", "1.7"});
  ASSERT_EQ(pack.exitStatus, 0) << pack.err;

  const auto check = Zuno({"image", "check", dir.File("image.bin")});
  EXPECT_EQ(check.exitStatus, 0);
  // The last line of "image check" is the result code in hex; zero goes with exit status 0.
  EXPECT_EQ(check.LastLine(), "0x00000000");

  const auto show = Zuno({"image", "show", dir.File("image.bin"), "--json"});
  EXPECT_EQ(show.exitStatus, 0);
  // Offset 428 is the 300 bytes of the loader plus 128 other bytes in front of the firmware. A
  // change to the size passed to Section("loader", 300) moves this number and the one in the text
  // output below.
  EXPECT_NE(show.out.find("\"firmware\": {\"present\": true, \"offset\": 428, \"size\": 5000, "
                          "\"version\": \"2.3\"}"),
            std::string::npos)
      << show.out;
  // A section that was not packed reports offset and size 0 but keeps the version it was given,
  // here 1.7.
  EXPECT_NE(
      show.out.find(
          "\"bootloader\": {\"present\": false, \"offset\": 0, \"size\": 0, \"version\": \"1.7\"}"),
      std::string::npos);

  const auto text = Zuno({"image", "show", dir.File("image.bin")});
  EXPECT_NE(text.out.find("firmware:    offset 428, size 5000, version 2.3"), std::string::npos)
      << text.out;
}

TEST_F(ZunoImageTool, CheckReportsTheCodeOfABrokenImage) {
  ASSERT_EQ(Zuno({"image", "pack", "-o", dir.File("image.bin"), "--loader", dir.File("loader")})
                .exitStatus,
            0);
  {
    // Opening with both in and out changes the file in place; out alone would truncate it. The
    // enclosing block closes the stream, so the changed byte is written before the tool reads the
    // image.
    std::fstream f(dir.File("image.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('\x55');
  }
  const auto check = Zuno({"image", "check", dir.File("image.bin")});
  EXPECT_EQ(check.exitStatus, 1);
  // The code tells a damaged image (0x00003002) from a file that cannot be read (0x00003000,
  // below), although both end with exit status 1.
  EXPECT_EQ(check.LastLine(), "0x00003002");
  const auto missing = Zuno({"image", "check", dir.File("nothing.bin")});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.LastLine(), "0x00003000");
}

TEST_F(ZunoImageTool, RefusesBadUsageAndShortSections) {
  // 100 bytes is refused as a loader while the fixture's 300 bytes are accepted. The command line
  // itself is correct, so the status is 1 and not 2.
  Section("tiny", 100);
  EXPECT_EQ(Zuno({"image", "pack", "-o", dir.File("x.bin")}).exitStatus, 2);
  EXPECT_EQ(
      Zuno({"image", "pack", "-o", dir.File("x.bin"), "--loader", dir.File("tiny")}).exitStatus, 1);
  // The loader is a good one here, so the version "two" is the only thing left that can cause the
  // usage error.
  EXPECT_EQ(Zuno({"image", "pack", "-o", dir.File("x.bin"), "--loader", dir.File("loader"),
                  "--firmware-version", "two"})
                .exitStatus,
            2);
  EXPECT_EQ(Zuno({"image", "frobnicate"}).exitStatus, 2);
  EXPECT_EQ(Zuno({"image", "check"}).exitStatus, 2);
  EXPECT_EQ(Zuno({"image", "check", "a", "--bogus"}).exitStatus, 2);
}

TEST_F(ZunoImageTool, FileNamesAndIrNamesReachTheOutputSafely) {
  const auto pack =
      Zuno({"image", "pack", "-o", dir.File("image.bin"), "--loader", dir.File("loader")});
  ASSERT_EQ(pack.exitStatus, 0) << pack.err;
  // A file name in another encoding: Windows-1251 "имя".
  const std::string odd = dir.File(std::string("\xE8\xEC\xFF.bin"));
  // The three odd bytes are not valid UTF-8: 0xE8 opens a three-byte sequence and 0xEC cannot
  // continue it. The JSON parser rejects invalid UTF-8, so the parse below fails if the name is
  // copied into the output unchanged.
  std::filesystem::copy_file(dir.File("image.bin"), odd);
  const auto show = Zuno({"image", "show", odd, "--json"});
  EXPECT_EQ(show.exitStatus, 0) << show.err;
  EXPECT_FALSE(nlohmann::json::parse(show.out, nullptr, false).is_discarded())
      << "not valid JSON: " << show.out;

  // An IR command whose name carries terminal control sequences.
  test::WriteFile(dir.File("codes.ir"), test::IrFileWith({"\x1b[2J\x1b]0;owned\x07"}));
  // The text output must show the escape byte as the four visible characters \x1b, while the JSON
  // output must give back the exact original name once it is parsed.
  const auto ir = Zuno({"ir", "show", dir.File("codes.ir")});
  EXPECT_EQ(ir.exitStatus, 0) << ir.err;
  EXPECT_EQ(ir.out.find('\x1b'), std::string::npos) << "escape sequences reached the terminal";
  EXPECT_NE(ir.out.find("\\x1b[2J"), std::string::npos) << ir.out;
  const auto json = Zuno({"ir", "show", dir.File("codes.ir"), "--json"});
  const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(parsed["commands"][0]["name"], "\x1b[2J\x1b]0;owned\x07");
}

TEST_F(ZunoImageTool, FilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  // Opening a pipe for reading normally blocks until a writer opens it, and no writer exists here.
  // A command that simply opened the path would hang instead of returning status 1.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"image", "show", dir.File("pipe")},
        {"image", "check", dir.File("pipe")},
        {"ir", "show", dir.File("pipe")},
        {"settings", "set", dir.File("pipe")},
        {"ir", "show", dir.path()}}) {
    // The trace reads three words, so each command in the list above needs at least three.
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2]);
    const auto run = Zuno(command);
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  }
}

}  // namespace
}  // namespace zuno

namespace zuno {
namespace {

TEST(ZunoHelp, EveryCommandHasItsHelpBothWays) {
  for (const char* command : {"image", "list", "connect", "update", "ir", "settings"}) {
    const auto asked = test::RunProgram(ZUNO_BIN, {command, "--help"});
    EXPECT_EQ(asked.exitStatus, 0) << command << ": " << asked.err;
    // rfind with position 0 matches only at the start of the text, so this checks that the output
    // begins with the usage line of that very command.
    EXPECT_EQ(asked.out.rfind(std::string("usage: zuno ") + command, 0), 0u) << asked.out;
    EXPECT_NE(asked.out.find(std::string("  ") + command), std::string::npos) << asked.out;
    const auto viaHelp = test::RunProgram(ZUNO_BIN, {"help", command});
    EXPECT_EQ(viaHelp.exitStatus, 0) << command;
    EXPECT_EQ(viaHelp.out, asked.out) << command;
  }
  // Help also works behind a subcommand, and before its missing NAME could count as a usage error.
  const auto sub = test::RunProgram(ZUNO_BIN, {"ir", "learn", "-h"});
  EXPECT_EQ(sub.exitStatus, 0);
  EXPECT_NE(sub.out.find("ir learn NAME"), std::string::npos);
  const auto unknown = test::RunProgram(ZUNO_BIN, {"help", "bogus"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.err.rfind("zuno: ", 0), 0u) << unknown.err;
}

TEST(ZunoLibraries, AMissingLibraryIsNamedWithItsPathAndNothingRuns) {
  // The tool alone in a folder: neither run-time library beside it.
  test::TempDir dir;
  // The copy is the only file in the folder, and the paths expected in the error lie beside the
  // copy, not beside the original program. Both libraries must be named in the same run.
  const std::string copy = dir.File("zuno");
  std::filesystem::copy_file(ZUNO_BIN, copy);
  const auto run = test::RunProgram(copy, {"connect"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find(dir.File("libzorvo.so")), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(dir.File("libzuno-hid.so")), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Поиск ZUNO"), std::string::npos) << "no search without the libraries";
}

TEST(ZunoColumns, IrShowAlignsCyrillicAndLatinNamesByCharacters) {
  test::TempDir dir;
  const auto file = test::IrFileWith({"Громче", "Vol+", "Тише звук"});
  test::WriteFile(dir.File("codes.ir"), file);
  const auto run = test::RunProgram(ZUNO_BIN, {"ir", "show", dir.File("codes.ir")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::vector<size_t> columns;
  size_t start = 0;
  // Walks the output line by line. The ASSERT on " Hz" means that any line other than a command's
  // fails the test, and text behind the last newline is not looked at.
  for (size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = run.out.substr(start, nl - start);
    const size_t hz = line.find(" Hz");
    ASSERT_NE(hz, std::string::npos) << line;
    // Bytes of the form 10xxxxxx continue a character and are not counted. "Громче" is 12 bytes
    // but 6 characters, "Vol+" is 4 of both, so padding by bytes would put " Hz" in different
    // columns.
    size_t characters = 0;  // UTF-8 code points before " Hz"
    for (size_t b = 0; b < hz; ++b)
      characters += (static_cast<unsigned char>(line[b]) & 0xC0) != 0x80;
    columns.push_back(characters);
  }
  ASSERT_EQ(columns.size(), 3u) << run.out;
  EXPECT_EQ(columns[0], columns[1]) << run.out;
  EXPECT_EQ(columns[1], columns[2]) << run.out;
}

TEST(ZunoFileWords, AFileThatIsNoImageIsToldInWordsBeforeTheAdapterIsTouched) {
  test::TempDir dir;
  test::WriteFile(dir.File("codes.irc"), test::IrFileWith({"Громче"}));
  const std::string file = dir.File("codes.irc");
  // The socket path points at nothing, so no adapter can be found. The signature error must come
  // first, and the search message must not appear at all.
  const auto update = test::RunProgram(ZUNO_BIN, {"update", file},
                                       {"ZUNO_EMULATOR=" + dir.File("no-emulator.sock")});
  EXPECT_EQ(update.exitStatus, 1);
  EXPECT_NE(update.err.find("это не образ обновления: неверная сигнатура (0x00003001)"),
            std::string::npos)
      << update.err;
  EXPECT_EQ(update.err.find("Поиск ZUNO"), std::string::npos) << "the adapter was not searched";

  const auto check = test::RunProgram(ZUNO_BIN, {"image", "check", file});
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_NE(check.out.find("ImageBadMagic: это не образ обновления"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.LastLine(), "0x00003001") << "the last line stays the code";

  // The reason goes to standard error, and standard output stays empty so that a script cannot
  // mistake anything there for image fields.
  const auto show = test::RunProgram(ZUNO_BIN, {"image", "show", file});
  EXPECT_EQ(show.exitStatus, 1);
  EXPECT_EQ(show.out, "") << "no fields of a file that is no image";
  EXPECT_NE(show.err.find("не образ обновления"), std::string::npos) << show.err;
}

}  // namespace
}  // namespace zuno
