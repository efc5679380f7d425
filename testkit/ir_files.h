// Builders of IR tables and IR code files for tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "manager/ir/ir_table.h"
#include "manager/ir/memory_ir_controls.h"

namespace zuno::test {

// A table with `names`, each command with its index in its pulse words and frequency.
inline std::vector<uint8_t> IrFileWith(const std::vector<std::string>& names) {
  auto table = std::make_unique<IrTable>();
  for (size_t i = 0; i < names.size(); ++i) {
    // The pulse count, the pulse value and the frequency all follow the index, so each stored code
    // can be told apart: index 0 gets 10 words of 1000 at 36000, index 2 gets 12 words of 1002 at
    // 36002. The count is passed as a uint8_t, which holds it up to index 245 (10 + 245 = 255).
    std::vector<uint32_t> pulses(10 + i, static_cast<uint32_t>(1000 + i));
    StoreIrCode(*table, i, pulses, static_cast<uint8_t>(pulses.size()), names[i],
                static_cast<uint32_t>(36000 + i));
  }
  const size_t size = FinalizeIrTable(*table, static_cast<uint32_t>(names.size()));
  // Only the first `size` bytes, as given by the finalizing call, become the file, not the whole
  // buffer of the table.
  return std::vector<uint8_t>(table->bytes().begin(),
                              table->bytes().begin() + static_cast<std::ptrdiff_t>(size));
}

inline std::vector<std::string> Numbered(const std::string& prefix, size_t n) {
  std::vector<std::string> names;
  // Numbers start at 1: prefix "TV" with n = 3 gives TV1, TV2, TV3, and n = 0 an empty list.
  for (size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i + 1));
  return names;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zuno::test
