// Whole-file reading and writing on Windows, with the same promises as on Linux: nothing but
// a regular file is read, and a replaced file is never left half-written. Paths come in
// UTF-8, as everywhere in the core, and go to the system's wide calls.
#include <windows.h>

#include <memory>
#include <new>
#include <string>

#include "manager/base/whole_file.h"
#include "manager/base/whole_file_read.h"

namespace zuno {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (*this) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now, so that a failure to close is seen.
  bool Close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != FALSE;
  }

 private:
  HANDLE h_;
};

std::wstring Wide(const std::string& path) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);  // the terminator
  return wide;
}

bool WriteAll(HANDLE h, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
    data = data.subspan(n);
  }
  return true;
}

HANDLE Create(const std::wstring& path, DWORD disposition) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool WriteInPlace(const std::wstring& path, std::span<const uint8_t> data) {
  Handle h(Create(path, CREATE_ALWAYS));
  if (!h) return false;
  return WriteAll(h.get(), data) && ::FlushFileBuffers(h.get()) && h.Close();
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  return path.substr(0, separator + 1);
}

enum class Replace { kDone, kFailed, kNotFaithful };

// Replaces an existing file by way of a temporary file beside it; ReplaceFileA keeps the old
// file's attributes and security. kNotFaithful when that cannot be done (a folder the user
// may not write): nothing has changed then.
Replace ReplaceAtomically(const std::wstring& target, std::span<const uint8_t> data) {
  wchar_t temporary[MAX_PATH + 1] = {};
  if (::GetTempFileNameW(FolderOf(target).c_str(), L"zun", 0, temporary) == 0)
    return Replace::kNotFaithful;
  const auto drop = [&temporary](Replace outcome) {
    ::DeleteFileW(temporary);
    return outcome;
  };
  {
    Handle h(Create(temporary, TRUNCATE_EXISTING));
    if (!h) return drop(Replace::kNotFaithful);
    // A write that fails here (a full disk) would fail in place too, and there it would
    // destroy the old file: no second try.
    if (!WriteAll(h.get(), data) || !::FlushFileBuffers(h.get()) || !h.Close())
      return drop(Replace::kFailed);
  }
  if (::ReplaceFileW(target.c_str(), temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
    return Replace::kDone;
  if (::MoveFileExW(temporary, target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Replace::kDone;
  return drop(Replace::kNotFaithful);
}

}  // namespace

WholeFile ReadWholeFile(const std::string& path, size_t maxBytes, Oversized oversized) {
  // A folder does not open without backup semantics; a device or a pipe is no disk file.
  const std::wstring wide = Wide(path);
  if (wide.empty()) return {};
  Handle h(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK) return {};
  LARGE_INTEGER large{};
  if (!::GetFileSizeEx(h.get(), &large) || large.QuadPart < 0) return {};

  return ReadRegularFile(static_cast<uint64_t>(large.QuadPart), maxBytes, oversized,
                         [&h](uint8_t* data, size_t wanted) {
                           for (size_t done = 0; done < wanted;) {
                             const size_t left = wanted - done;
                             const DWORD chunk =
                                 left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
                             DWORD n = 0;
                             if (!::ReadFile(h.get(), data + done, chunk, &n, nullptr) || n == 0)
                               return false;
                             done += n;
                           }
                           return true;
                         });
}

bool WriteWholeFile(const std::string& utf8Path, std::span<const uint8_t> data) {
  const std::wstring path = Wide(utf8Path);
  if (path.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // A new file: removed again when the write fails, so no half-written file is left.
    Handle h(Create(path, CREATE_NEW));
    if (!h) return WriteInPlace(path, data);  // the name was taken meanwhile
    if (WriteAll(h.get(), data) && ::FlushFileBuffers(h.get()) && h.Close()) return true;
    if (h) h.Close();
    ::DeleteFileW(path.c_str());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // Linked and special files are written in place, as on Linux.
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0) {
    switch (ReplaceAtomically(path, data)) {
      case Replace::kDone: return true;
      case Replace::kFailed: return false;
      case Replace::kNotFaithful: break;
    }
  }
  return WriteInPlace(path, data);
}

}  // namespace zuno
