/*
 * Turns a button press on a remote control into a stored command, and plays stored ones back.
 * CaptureIrCode checks the list and the frequency before it engages the adapter, and returns the
 * pulses without touching the table; AddIrCommand then writes the record and both list entries.
 * Position ties them together: entry 0 of the lists is no command, so entry n stands for record n
 * - 1.
 */
#include "manager/ir/ir_learning.h"

#include <array>
#include <vector>

#include "manager/base/byte_order.h"
#include "manager/ir/code_page_1251.h"
#include "manager/ir/ir_table.h"
#include "manager/link/command_set.h"

namespace zuno {

std::optional<uint32_t> ParseFrequency(const std::string& text) {
  // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum, so the range is
  // checked once at the end: 4294967295 passes, 4294967296 does not.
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
  // The zero byte needs its own test, since FitsCp1251 accepts it as ASCII.
  if (name.find('\0') != std::string_view::npos || !FitsCp1251(name)) {
    return "Имя " + quoted +
           " содержит знаки, которые нельзя сохранить: используйте русские и латинские буквы, "
           "цифры и знаки препинания";
  }
  // Counted in encoded bytes: 16 Russian letters take 32 bytes in UTF-8 but 16 here, and fit.
  if (EncodeCp1251(name).size() > kIrNameSize) {
    return "Имя " + quoted + " длиннее " + std::to_string(kIrNameSize) + " знаков";
  }
  return {};
}

std::optional<CapturedIrCode> CaptureIrCode(AdapterSession& session, const IrCommands& ir,
                                            Dialogs& dialogs, const std::string& frequencyText) {
  if (ir.lists.names.Count() >= kLearnListLimit) {
    dialogs.Message("Нет места");
    return std::nullopt;
  }
  const auto frequency = ParseFrequency(frequencyText);
  if (!frequency) {
    dialogs.Message("«" + frequencyText + "» не является целым числом: укажите частоту в герцах");
    return std::nullopt;
  }
  EventLog& log = session.log();
  log.LogLine("Нажмите кнопку на ПДУ...");
  std::array<uint8_t, kLearnBufferSize> reply{};
  uint32_t bytes = 0;
  if (LearnIrCode(*session.link(), reply, &bytes, kLearnWaitMs, kLearnSecondValue) != kOk)
    return std::nullopt;
  if (bytes == 0) {
    log.LogAppend("Кнопка не нажата");
    return std::nullopt;
  }
  log.LogAppend("OK");
  CapturedIrCode code;
  code.frequency = *frequency;
  // The division drops an incomplete last word: 10 bytes give 2 words.
  code.pulses.resize(bytes / 4);  // at most 200
  for (size_t i = 0; i < code.pulses.size(); ++i) code.pulses[i] = LoadLe32(reply.data() + 4 * i);
  return code;
}

std::string AddIrCommand(IrCommands& ir, const CapturedIrCode& code, std::string_view name) {
  if (std::string problem = IrNameProblem(name); !problem.empty()) return problem;
  // Taken before the lists grow: with 5 commands the new one goes to record 5 and becomes entry 6.
  const size_t index = ir.Count();  // the new command's record
  if (index >= kMaxIrCodes) return "Нет места";
  StoreIrCode(ir.table, index, code.pulses, static_cast<uint8_t>(code.pulses.size()),
              std::string(name), code.frequency);
  const std::string stored = IrNameToString(ir.table.Record(index));
  ir.lists.names.Add(stored);
  ir.lists.powerOff.Add(stored);
  // Adding a command also sets the power-off choice back to entry 0.
  ir.lists.powerOff.Select(0);
  ir.known = true;
  return {};
}

bool PlaySelectedIrCommand(AdapterSession& session, const IrCommands& ir, bool useIrLed) {
  const int selected = ir.lists.names.Selected();
  // Turns down -1 (nothing selected) and 0 (no command), which would make the record index below
  // negative.
  if (ir.Count() < 1 || selected <= 0 || static_cast<size_t>(selected) > kMaxIrCodes) return false;
  const IrCodeRecord record = ir.table.Record(static_cast<size_t>(selected - 1));
  session.log().LogLine("Воспроизведение ИК-кода...");
  // A record's count beyond its 197 words can only come from a damaged table: never read
  // past the record.
  const uint32_t count = std::min(record.pulseCount, kMaxPulses);
  // Points into the local record, which must outlive the call that sends it.
  const std::span<const uint32_t> pulses(record.pulses.data(), count);
  if (PlayIrCode(*session.link(), pulses, record.frequency, useIrLed ? 1 : 0) != kOk) return false;
  session.log().LogAppend("OK");
  return true;
}

}  // namespace zuno
