#include "manager/base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "manager/base/whole_file_read.h"

namespace zuno {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a failure to close (data not written) is seen.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool WriteInPlace(const std::string& path, std::span<const uint8_t> data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return false;
  return WriteAll(fd.get(), data) && fd.Close();
}

// A file that did not exist: created here, and removed again when the write fails, so no
// half-written file is left behind. Nothing when the name was taken meanwhile (or is a
// dangling link): *created stays false then.
bool WriteNewFile(const std::string& path, std::span<const uint8_t> data, bool* created) {
  *created = false;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return false;
  *created = true;
  if (WriteAll(fd.get(), data) && fd.Close()) return true;
  ::unlink(path.c_str());
  return false;
}

// The file a path finally names: symbolic links followed. Empty when there is none yet
// (or the path runs through a dangling link), which leaves the write to the path itself.
std::string ExistingTarget(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

enum class Replace { kDone, kFailed, kNotFaithful };

// Replaces `target` (an existing regular file) by way of a temporary file beside it.
// kNotFaithful when that cannot be done without changing what the file is; nothing has
// changed then.
Replace ReplaceAtomically(const std::string& target, const struct stat& old,
                          std::span<const uint8_t> data) {
  std::string temporary = FolderOf(target) + "/.zuno-save-XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd)
    return Replace::kNotFaithful;  // a folder the user may not write; the file may still be
                                   // writable
  const auto drop = [&temporary](Replace outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  };
  // The new file takes the old one's owner, group and mode, or the save goes in place.
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    return drop(Replace::kNotFaithful);
  }
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return drop(Replace::kNotFaithful);
  // A write that fails here (a full disk) would fail in place too, and there it would
  // destroy the old file: no second try.
  if (!WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0 || !fd.Close())
    return drop(Replace::kFailed);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return drop(Replace::kNotFaithful);
  return Replace::kDone;
}

}  // namespace

WholeFile ReadWholeFile(const std::string& path, size_t maxBytes, Oversized oversized) {
  // Without O_NONBLOCK opening a pipe would wait for a writer; nothing but a regular file
  // is read, so the flag changes nothing else.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return {};

  return ReadRegularFile(static_cast<uint64_t>(st.st_size), maxBytes, oversized,
                         [&fd](uint8_t* data, size_t wanted) {
                           for (size_t done = 0; done < wanted;) {
                             const ssize_t n = ::read(fd.get(), data + done, wanted - done);
                             if (n < 0 && errno == EINTR) continue;
                             if (n <= 0) return false;
                             done += static_cast<size_t>(n);
                           }
                           return true;
                         });
}

bool WriteWholeFile(const std::string& path, std::span<const uint8_t> data) {
  const std::string target = ExistingTarget(path);
  if (target.empty()) {
    bool created = false;
    const bool written = WriteNewFile(path, data, &created);
    if (created) return written;
    return WriteInPlace(path, data);  // a dangling link: its target is created
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    const Replace outcome = ReplaceAtomically(target, st, data);
    if (outcome != Replace::kNotFaithful) return outcome == Replace::kDone;
  }
  return WriteInPlace(target, data);
}

}  // namespace zuno
