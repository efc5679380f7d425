// Settings profiles as `zuno settings set` takes them, against an adapter whose names
// list and record come from the fuzzer's first bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "frontends/zuno/profile.h"
#include "manager/ir/memory_ir_controls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  zuno::MemoryIrControls adapter;
  for (size_t i = 0; i < data[0] % 41u; ++i)
    adapter.names.Add(i % 2 ? "Громче" + std::to_string(i) : "x");
  zuno::SettingsRecord record;
  record.powerOffIrCode = data[1];
  const std::span<const uint8_t> text(data + 2, size - 2);
  zuno::cli::Json profile;
  std::string error;
  if (!zuno::cli::ParseProfile(text, &profile, &error)) return 0;
  const zuno::SettingsRecord before = record;
  if (!zuno::cli::ApplyProfile(profile, adapter.names, &record, &error) && !(record == before))
    __builtin_trap();
  return 0;
}
