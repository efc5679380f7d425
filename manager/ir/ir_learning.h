// Learning a new IR command from a remote control, and replaying a stored one.
#pragma once

#include <optional>
#include <string>

#include "manager/base/dialogs.h"
#include "manager/ircodes/ir_controls.h"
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

// "Записать ИК-команду": has the adapter capture one button press, asks for its name and
// stores it as a new command. The frequency text is checked before the capture, so a bad
// one never throws away a press; a name the table cannot hold is refused and asked for
// again. The lists show the name as the table holds it. True when a command was stored.
bool LearnIrCommand(AdapterSession& session, IrControls& ir, Dialogs& dialogs,
                    const std::string& frequencyText);

// "Воспроизвести ИК-команду": sends the selected command, as stored, to the adapter. True
// when the adapter took it.
bool PlaySelectedIrCommand(AdapterSession& session, const IrControls& ir, bool useIrLed);

}  // namespace zuno
