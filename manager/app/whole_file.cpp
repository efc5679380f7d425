/*
 * Reads and replaces files through C stdio. A read leaves size at -1 until the wanted bytes have
 * arrived, so each early return already reports failure. A write takes the real name only after
 * writing, flushing and closing have succeeded.
 */
#include "manager/app/whole_file.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace zuno {
namespace {

// Closes the file on early returns; unique_ptr does not call it for a null pointer.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

WholeFile ReadWholeFile(const std::string& path, size_t maxBytes) {
  WholeFile result;
  std::error_code ec;
  // A folder opens for reading on some systems; it is no file to read.
  if (std::filesystem::is_directory(path, ec)) return result;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return result;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return result;
  const long end = std::ftell(file.get());
  if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return result;

  const size_t size = static_cast<size_t>(end);
  // A 10-byte file read with maxBytes 4 gives 4 bytes and a size of 10.
  const size_t wanted = size < maxBytes ? size : maxBytes;
  try {
    result.bytes.resize(wanted);
  } catch (const std::bad_alloc&) {
    return result;
  }
  if (wanted > 0 && std::fread(result.bytes.data(), 1, wanted, file.get()) != wanted) {
    // Partial data is dropped, so a size of -1 does not come with bytes.
    result.bytes.clear();
    return result;
  }
  result.size = static_cast<int64_t>(size);
  return result;
}

bool WriteWholeFile(const std::string& path, std::span<const uint8_t> data) {
  const std::string temporary = path + ".zuno-tmp";
  {
    File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return false;
    const bool written =
        data.empty() || std::fwrite(data.data(), 1, data.size(), file.get()) == data.size();
    const bool flushed = std::fflush(file.get()) == 0;
    if (!written || !flushed) {
      // Closed first, because some systems refuse to remove an open file.
      file.reset();
      std::remove(temporary.c_str());
      return false;
    }
    // Closing can still report a write error, so its result counts; release keeps the deleter from
    // closing the file a second time.
    if (std::fclose(file.release()) != 0) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace zuno
