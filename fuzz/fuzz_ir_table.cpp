// IR code files and the adapter's IR memory: replacing and merging loads, the name lists
// they fill, deleting and saving, and the Windows-1251 names round trip.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "manager/ir/assignments.h"
#include "manager/ir/code_page_1251.h"
#include "manager/ir/ir_table.h"
#include "manager/ir/memory_ir_controls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  auto table = std::make_unique<zuno::IrTable>();
  zuno::MemoryIrControls lists;
  if (zuno::LoadIrTable(*table, image, false, lists.controls)) {
    // A second copy merged in, then the first command deleted, then saved.
    (void)zuno::LoadIrTable(*table, image, true, lists.controls);
    lists.names.Select(1);
    zuno::DeleteSelectedIrCommand(*table, lists.controls);
    (void)zuno::FinalizeIrTable(*table, static_cast<uint32_t>(lists.names.Count() - 1));
    for (size_t i = 1; i < lists.names.Count(); ++i) {
      const std::string& name = lists.names.At(i);
      // A name read from a table encodes back to at most its 16 bytes.
      if (zuno::EncodeCp1251(name).size() > zuno::kIrNameSize) __builtin_trap();
    }
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto bytes = zuno::EncodeCp1251(text);
  if (zuno::FitsCp1251(text) && zuno::DecodeCp1251(bytes) != text) __builtin_trap();
  (void)zuno::DecodeCp1251(image);
  return 0;
}
