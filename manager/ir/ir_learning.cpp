#include "manager/ir/ir_learning.h"

#include <array>
#include <vector>

#include "manager/base/byte_order.h"
#include "manager/ircodes/code_page_1251.h"
#include "manager/ircodes/ir_table.h"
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

std::string IrNameProblem(std::string_view name) {
  const std::string quoted = "«" + std::string(name) + "»";
  if (name.find('\0') != std::string_view::npos || !FitsCp1251(name)) {
    return "Имя " + quoted +
           " содержит знаки, которые нельзя сохранить: используйте русские и латинские буквы, "
           "цифры и знаки препинания";
  }
  if (EncodeCp1251(name).size() > kIrNameSize) {
    return "Имя " + quoted + " длиннее " + std::to_string(kIrNameSize) + " знаков";
  }
  return {};
}

bool LearnIrCommand(AdapterSession& session, IrControls& ir, Dialogs& dialogs,
                    const std::string& frequencyText) {
  if (ir.names.Count() >= kLearnListLimit) {
    dialogs.Message("Нет места");
    return false;
  }
  const auto frequency = ParseFrequency(frequencyText);
  if (!frequency) {
    dialogs.Message("«" + frequencyText + "» не является целым числом: укажите частоту в герцах");
    return false;
  }
  EventLog& log = session.log();
  log.LogLine("Нажмите кнопку на ПДУ...");
  std::array<uint8_t, kLearnBufferSize> reply{};
  uint32_t bytes = 0;
  if (LearnIrCode(*session.link(), reply, &bytes, kLearnWaitMs, kLearnSecondValue) != kOk)
    return false;
  if (bytes == 0) {
    log.LogAppend("Кнопка не нажата");
    return false;
  }
  const uint32_t count = bytes / 4;  // at most 200
  log.LogAppend("OK");

  std::string name;
  for (std::string typed;;) {
    name = dialogs.InputBox("Введитя имя", "Имя: ", typed, kIrNameSize);
    if (name.empty()) return false;  // the learnt pulses are dropped
    const std::string problem = IrNameProblem(name);
    if (problem.empty()) break;
    dialogs.Message(problem);
    typed = name;
  }

  std::vector<uint32_t> pulses(count);
  for (uint32_t i = 0; i < count; ++i) pulses[i] = LoadLe32(reply.data() + 4 * i);
  const size_t index = ir.names.Count() - 1;  // the new command's record
  StoreIrCode(session.irTable, index, pulses, static_cast<uint8_t>(count), name, *frequency);
  const std::string stored = IrNameToString(session.irTable.Record(index));
  ir.names.Add(stored);
  ir.powerOff.Add(stored);
  ir.powerOff.Select(0);
  session.irTableKnown = true;
  return true;
}

bool PlaySelectedIrCommand(AdapterSession& session, const IrControls& ir, bool useIrLed) {
  const int selected = ir.names.Selected();
  if (ir.names.Count() < 2 || selected <= 0 || static_cast<size_t>(selected) > kMaxIrCodes)
    return false;
  const IrCodeRecord record = session.irTable.Record(static_cast<size_t>(selected - 1));
  session.log().LogLine("Воспроизведение ИК-кода...");
  // A record's count beyond its 197 words can only come from a damaged table: never read
  // past the record.
  const uint32_t count = std::min(record.pulseCount, kMaxPulses);
  const std::span<const uint32_t> pulses(record.pulses.data(), count);
  if (PlayIrCode(*session.link(), pulses, record.frequency, useIrLed ? 1 : 0) != kOk) return false;
  session.log().LogAppend("OK");
  return true;
}

}  // namespace zuno
