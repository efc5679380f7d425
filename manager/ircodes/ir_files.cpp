/*
 * Loads the IR table from a file the user picks and saves it back, reporting through dialogs and
 * the event log. The names list decides how many commands the table holds: on loading, whether to
 * offer a merge, and on saving, the count written to the header.
 */
#include "manager/ircodes/ir_files.h"

#include "manager/base/whole_file.h"

namespace zuno {

bool LoadIrCodesFromFile(IrTable& table, IrControls& controls, Dialogs& dialogs, EventLog& log) {
  const auto path = dialogs.OpenFile();
  if (!path) return false;
  // Only a table's worth is read: the rest of a longer file is ignored anyway, and a huge
  // file must not fill the memory.
  const WholeFile file = ReadWholeFile(*path, kIrTableSize);
  if (file.size <= 0) {
    dialogs.Message("Невозможно открыть файл: " + *path);
    return false;
  }
  bool merge = false;
  // Entry 0 is "Нет", so two entries mean at least one command to merge with.
  if (controls.names.Count() >= 2) {
    merge = true;
    if (!dialogs.AskOkCancel("Добавить к текущему списку?", "ZUNO")) {
      ResetIrLists(controls);
      merge = false;
    }
  }
  if (LoadIrTable(table, file.bytes, merge, controls)) {
    log.LogLine("Коды загружено OK");
    return true;
  }
  dialogs.Message("Файл не содержит ИК-коды");
  return false;
}

void SaveIrCodesToFile(IrTable& table, const IrControls& controls, Dialogs& dialogs,
                       EventLog& log) {
  const uint32_t commands =
      static_cast<uint32_t>(controls.names.Count() > 0 ? controls.names.Count() - 1 : 0);
  // Two commands give 16 + 2 * 816 = 1648 bytes to write. The header is updated even if the dialog
  // is then cancelled.
  const size_t size = FinalizeIrTable(table, commands);
  const auto path = dialogs.SaveFile();
  if (!path) return;
  log.LogLine("Сохранение...");
  const bool written = WriteWholeFile(*path, std::span<const uint8_t>(table.bytes()).first(size));
  log.LogAppend(written ? "OK" : "Ошибка");
}

}  // namespace zuno
