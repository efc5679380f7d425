// The settings record as the adapter sends it: its check, its fields, the controls it
// sets and the record that a save then builds from them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "manager/ir/memory_ir_controls.h"
#include "manager/settings/memory_settings_controls.h"
#include "manager/settings/settings_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuno::SettingsBytes bytes{};
  std::memcpy(bytes.data(), data, std::min(size, bytes.size()));
  (void)zuno::SettingsRecordValid(bytes);
  const zuno::SettingsRecord record = zuno::DecodeSettingsRecord(bytes);
  zuno::MemorySettingsControls controls;
  zuno::MemoryIrControls lists;
  // A names list as long as the fuzzer's first byte says.
  const size_t names = size > 0 ? data[0] % 42 : 0;
  for (size_t i = 0; i < names; ++i) {
    lists.names.Add("n" + std::to_string(i));
    lists.powerOff.Add("n" + std::to_string(i));
  }
  zuno::ApplyRecordToControls(record, controls, lists.controls);
  const zuno::SettingsRecord saved = zuno::RecordFromControls(controls, lists.controls);
  // What is shown is saved again unchanged once it went through the controls.
  zuno::MemorySettingsControls again;
  zuno::MemoryIrControls againLists;
  againLists.names.items = lists.names.items;
  againLists.powerOff.items = lists.powerOff.items;
  zuno::ApplyRecordToControls(saved, again, againLists.controls);
  if (!(zuno::RecordFromControls(again, againLists.controls) == saved)) __builtin_trap();
  if (!zuno::SettingsRecordValid(zuno::EncodeSettingsRecord(saved))) __builtin_trap();
  return 0;
}
