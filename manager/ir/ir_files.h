// IR code files: loading one into the table (replacing it or merging into it) and saving
// the table to one. Both need no adapter.
#pragma once

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/ir/ir_commands.h"

namespace zuno {

// "Загрузить ИК-коды из файла": asks for a file, asks whether to add to the current list
// when it holds commands, loads the file, and reports the outcome. True when the table now
// holds the file's commands (and is then the one the user works on).
bool LoadIrCodesFromFile(IrCommands& ir, Dialogs& dialogs, EventLog& log);

// "Сохранить ИК-коды в файл": brings the table's header up to date, asks for a file name
// and writes the table's commands to it, logging the outcome.
void SaveIrCodesToFile(IrCommands& ir, Dialogs& dialogs, EventLog& log);

}  // namespace zuno
