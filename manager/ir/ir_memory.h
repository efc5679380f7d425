// Moving the IR table between the program and the adapter's memory at 0x60000, in
// commands of at most 1024 bytes, with both progress bars.
#pragma once

#include <span>

#include "manager/base/seams.h"
#include "manager/ir/ir_commands.h"
#include "manager/link/command_link.h"
#include "manager/session/adapter_session.h"

namespace zuno {

inline constexpr uint32_t kIrMemoryAddress = 0x60000;

// Both return 0 or the code of the first command that failed; nothing is retried. The
// window is pumped before each command and the bars (0 to the length) move after each.
Result ReadMemory(CommandLink& link, MessagePump& pump, std::span<uint8_t> buffer,
                  ProgressBar& bars);
Result WriteMemory(CommandLink& link, MessagePump& pump, std::span<const uint8_t> data,
                   ProgressBar& bars);

// The "Вычитка ИК-кодов..." step of every read: the adapter's IR table into the program's
// table and the names lists, when it is valid. Marks the table as known once read.
struct IrTableRead {
  bool read = false;           // the memory commands went through
  bool listsReplaced = false;  // the table was valid and the lists now name its commands
};
IrTableRead ReadIrTableFromAdapter(AdapterSession& session, IrCommands& ir, ProgressBar& bars);

// The "Сохранение ИК-кодов..." step of every save: the table's header brought up to the
// commands it holds, then the whole table to the adapter's memory.
bool WriteIrTableToAdapter(AdapterSession& session, IrCommands& ir, ProgressBar& bars);

}  // namespace zuno
