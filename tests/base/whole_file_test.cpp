// Whole-file reading and saving on a real file system: what a save keeps of the file it
// replaces, and which files a read refuses without waiting on them.
#include "manager/base/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace zuno {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The marker text keeps a failed read (size below zero) distinct from an empty file, which gives
// an empty string.
std::string Contents(const std::string& path) {
  const WholeFile f = ReadWholeFile(path, 1 << 20);
  return f.size < 0 ? "<unreadable>" : std::string(f.bytes.begin(), f.bytes.end());
}

// lstat does not follow a symbolic link, so a test can see whether the path itself is still a
// link.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Each test gets its own temporary folder, so ExpectOnly can name everything that should be in it.
class WholeFileSave : public ::testing::Test {
 protected:
  // The mode is set by chmod after the file exists, because the umask would otherwise take bits
  // out of it.
  std::string Existing(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteWholeFile(path, Bytes(text)));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // No temporary file is left behind, whatever the path taken.
  void ExpectOnly(std::vector<std::string> names) {
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(dir.path()))
      present.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(present.begin(), present.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(present, names);
  }
  test::TempDir dir;
};

TEST_F(WholeFileSave, ANewFileIsCreatedWithItsBytes) {
  ASSERT_TRUE(WriteWholeFile(dir.File("new.ir"), Bytes("abc")));
  EXPECT_EQ(Contents(dir.File("new.ir")), "abc");
  ASSERT_TRUE(WriteWholeFile(dir.File("empty.ir"), {}));
  // Size 0 means an empty file that was read; a file that cannot be read gives -1.
  EXPECT_EQ(ReadWholeFile(dir.File("empty.ir"), 10).size, 0);
  ExpectOnly({"new.ir", "empty.ir"});
}

TEST_F(WholeFileSave, AReplacedFileKeepsItsModeAndGroup) {
  const std::string path = Existing("codes.ir", "old", 0640);
  // Another group than the saver's own, as for a file shared with a group of users.
  const gid_t group = ::getegid() + 4242;
  // An owner of -1 leaves the owner unchanged. An unprivileged user may only give a file to a
  // group they belong to, hence the skip.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
    GTEST_SKIP() << "cannot give the file another group";
  ASSERT_TRUE(WriteWholeFile(path, Bytes("new bytes")));
  EXPECT_EQ(Contents(path), "new bytes");
  const struct stat st = Stat(path);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, group);
  ExpectOnly({"codes.ir"});
}

TEST_F(WholeFileSave, ASymbolicLinkStaysALinkAndItsTargetGetsTheBytes) {
  const std::string target = Existing("target.ir", "old", 0600);
  fs::create_directory(dir.File("links"));
  const std::string link = dir.File("links/codes.ir");
  // The link sits in a folder of its own, so the count below shows whether a save left anything
  // beside the link.
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteWholeFile(link, Bytes("through the link")));
  EXPECT_TRUE(S_ISLNK(Stat(link).st_mode));
  EXPECT_EQ(Contents(target), "through the link");
  EXPECT_EQ(Stat(target).st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("links")), fs::directory_iterator()), 1);
}

TEST_F(WholeFileSave, AFileWithOtherHardLinksIsWrittenInPlace) {
  const std::string path = Existing("codes.ir", "old", 0644);
  // Renaming a new file over one name would leave the other name on the old bytes, so this save
  // has to write into the existing file.
  ASSERT_EQ(::link(path.c_str(), dir.File("other-name.ir").c_str()), 0);
  ASSERT_TRUE(WriteWholeFile(path, Bytes("shared")));
  EXPECT_EQ(Contents(dir.File("other-name.ir")), "shared") << "both names still name one file";
  ExpectOnly({"codes.ir", "other-name.ir"});
}

// The folder stays with root at mode 0755, so the other user cannot create or rename anything in
// it, yet owns the file and may write it. The save runs in a child process because giving up root
// cannot be undone in the test process.
TEST_F(WholeFileSave, AWritableFileInAFolderTheUserCannotWriteIsSavedInPlace) {
  // Run as another user, for whom the folder is read-only and the file writable. Root may
  // write anywhere, so the check needs an unprivileged user; without root there is none
  // to become.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const std::string path = Existing("codes.ir", "old", 0644);
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. The
    // result travels back as the exit status, and _exit keeps the child from running the test
    // program's own exit handlers.
    const bool ok =
        ::setgid(nobody) == 0 && ::setuid(nobody) == 0 && WriteWholeFile(path, Bytes("saved"));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Contents(path), "saved");
  EXPECT_EQ(Stat(path).st_uid, nobody);
  ExpectOnly({"codes.ir"});
}

TEST_F(WholeFileSave, AFailedWriteReportsFailure) {
  // Opening /dev/full works and writing to it fails with "no space left", so this case covers the
  // write itself, while the next two fail on the path.
  EXPECT_FALSE(WriteWholeFile("/dev/full", Bytes("no room")));
  EXPECT_FALSE(WriteWholeFile(dir.File("no-such-folder/codes.ir"), Bytes("x")));
  EXPECT_FALSE(WriteWholeFile(dir.path(), Bytes("a folder")));
}

TEST(WholeFileRead, OnlyRegularFilesAreReadAndNoneIsWaitedOn) {
  test::TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe that has no writer normally blocks, and /dev/zero never ends, so a reader that
  // did not check the file's type would hang on either.
  for (const std::string& path :
       {fifo, dir.path(), std::string("/dev/zero"), dir.File("missing")}) {
    SCOPED_TRACE(path);
    const WholeFile f = ReadWholeFile(path, 100);
    EXPECT_EQ(f.size, -1);
    EXPECT_TRUE(f.bytes.empty());
  }
}

TEST(WholeFileRead, AFileLargerThanTheLimitGivesItsHeadOrIsRefusedUnread) {
  test::TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("f"), Bytes("0123456789")));
  const WholeFile head = ReadWholeFile(dir.File("f"), 4);
  // The size is that of the whole file, not of the bytes returned, so a caller can tell a head (4
  // of 10) from a complete read.
  EXPECT_EQ(head.size, 10);
  EXPECT_EQ(std::string(head.bytes.begin(), head.bytes.end()), "0123");
  const WholeFile refused = ReadWholeFile(dir.File("f"), 4, Oversized::kRefuse);
  EXPECT_EQ(refused.size, 10);
  EXPECT_TRUE(refused.bytes.empty());
  // The limit is inclusive: 10 bytes under a limit of 10 are not oversized.
  const WholeFile whole = ReadWholeFile(dir.File("f"), 10, Oversized::kRefuse);
  EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.end()), "0123456789");
}

}  // namespace
}  // namespace zuno
