#include "manager/ir/ir_learning.h"

#include <array>
#include <vector>

#include "manager/ir/ir_table.h"
#include "manager/link/byte_order.h"
#include "manager/link/command_set.h"

namespace zuno {

std::optional<uint32_t> ParseFrequency(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool LearnIrCommand(Manager& manager, IrControls& ir, Dialogs& dialogs, const std::string& frequencyText) {
  if (ir.names.Count() >= kLearnListLimit) {
    dialogs.Message("Нет места");
    return false;
  }
  EventLog& log = manager.log();
  log.LogLine("Нажмите кнопку на ПДУ...");
  std::array<uint8_t, kLearnBufferSize> reply{};
  uint32_t bytes = 0;
  if (LearnIrCode(*manager.link(), reply, &bytes, kLearnWaitMs, kLearnSecondValue) != kOk) return false;
  if (bytes == 0) {
    log.LogAppend("Кнопка не нажата");
    return false;
  }
  const uint32_t count = bytes / 4;  // at most 200
  log.LogAppend("OK");

  const std::string name = dialogs.InputBox("Введитя имя", "Имя: ", "");
  if (name.empty()) return false;  // the learnt pulses are dropped
  const auto frequency = ParseFrequency(frequencyText);
  if (!frequency) {
    dialogs.Message("«" + frequencyText + "» не является целым числом: укажите частоту в герцах");
    return false;
  }
  ir.names.Add(name);
  ir.powerOff.Add(name);
  ir.powerOff.Select(0);

  std::vector<uint32_t> pulses(count);
  for (uint32_t i = 0; i < count; ++i) pulses[i] = LoadLe32(reply.data() + 4 * i);
  StoreIrCode(manager.irTable, ir.names.Count() - 2, pulses, static_cast<uint8_t>(count), name, *frequency);
  return true;
}

bool PlaySelectedIrCommand(Manager& manager, const IrControls& ir, bool useIrLed) {
  const int selected = ir.names.Selected();
  if (ir.names.Count() < 2 || selected <= 0 || static_cast<size_t>(selected) > kMaxIrCodes) return false;
  const IrCodeRecord record = manager.irTable.Record(static_cast<size_t>(selected - 1));
  manager.log().LogLine("Воспроизведение ИК-кода...");
  // A record's count beyond its 197 words can only come from a damaged table: never read
  // past the record.
  const uint32_t count = std::min(record.pulseCount, kMaxPulses);
  const std::span<const uint32_t> pulses(record.pulses.data(), count);
  if (PlayIrCode(*manager.link(), pulses, record.frequency, useIrLed ? 1 : 0) != kOk) return false;
  manager.log().LogAppend("OK");
  return true;
}

}  // namespace zuno
