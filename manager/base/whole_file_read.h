// What ReadWholeFile does the same on every system, once the file is known to be a regular
// file of `size` bytes: how much of it is read, into a buffer taken without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "manager/base/whole_file.h"

namespace zuno {

// `readAll(data, n)` reads exactly n bytes from the file's start; false when it cannot.
template <typename ReadAll>
WholeFile ReadRegularFile(uint64_t size, size_t maxBytes, Oversized oversized, ReadAll readAll) {
  WholeFile result;
  if (size > maxBytes && oversized == Oversized::kRefuse) {
    result.size = static_cast<int64_t>(size);
    return result;
  }
  const size_t wanted = size < maxBytes ? static_cast<size_t>(size) : maxBytes;
  try {
    result.bytes.resize(wanted);
  } catch (const std::bad_alloc&) {
    return result;
  }
  if (!readAll(result.bytes.data(), wanted)) {  // an error, or the file shrank under us
    result.bytes.clear();
    return result;
  }
  result.size = static_cast<int64_t>(size);
  return result;
}

}  // namespace zuno
