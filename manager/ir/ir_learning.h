// Learning a new IR command from a remote control, and replaying a stored one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manager/base/dialogs.h"
#include "manager/ir/ir_commands.h"
#include "manager/session/adapter_session.h"

namespace zuno {

inline constexpr uint32_t kLearnWaitMs = 10000;
inline constexpr uint32_t kLearnSecondValue = 20;
// Learning stops at 38 commands ("Нет" and 38 names), two fewer than a table may hold.
inline constexpr size_t kLearnListLimit = 39;

// A frequency typed or picked in the frequency box: a decimal integer in hertz.
std::optional<uint32_t> ParseFrequency(const std::string& text);

// Why the table cannot hold a command name exactly as typed (characters that Windows-1251
// lacks, a zero byte, more than 16 bytes), as the message to show; empty when it can.
std::string IrNameProblem(std::string_view name);

// A button press the adapter captured, not yet a command: its pulse words (at most 200)
// and the carrier frequency it is to be replayed at.
struct CapturedIrCode {
  std::vector<uint32_t> pulses;
  uint32_t frequency = 0;
};

// "Записать ИК-команду" is two steps, so that a window can ask for the name between them and
// the tool can pass the one it was given.
// 1. Has the adapter capture one button press. Refuses first, with a message, when the
// list is full or the frequency text is no number: a bad one never throws away a press.
// Nothing when no button was pressed or the command failed (the log says which).
std::optional<CapturedIrCode> CaptureIrCode(AdapterSession& session, const IrCommands& ir,
                                            Dialogs& dialogs, const std::string& frequencyText);
// 2. Stores the captured press as the next command under `name`, shown in both lists as the
// table holds the name. Returns why the table cannot hold the name (IrNameProblem), and
// stores nothing then; empty when stored.
std::string AddIrCommand(IrCommands& ir, const CapturedIrCode& code, std::string_view name);

// "Воспроизвести ИК-команду": sends the selected command, as stored, to the adapter. True
// when the adapter took it.
bool PlaySelectedIrCommand(AdapterSession& session, const IrCommands& ir, bool useIrLed);

}  // namespace zuno
