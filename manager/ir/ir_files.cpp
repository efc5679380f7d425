#include "manager/ir/ir_files.h"

#include "manager/base/whole_file.h"

namespace zuno {

bool LoadIrCodesFromFile(IrCommands& ir, Dialogs& dialogs, EventLog& log) {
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
  if (ir.Count() >= 1) {
    merge = true;
    if (!dialogs.AskOkCancel("Добавить к текущему списку?", "ZUNO")) {
      ResetIrLists(ir.lists);
      merge = false;
    }
  }
  if (LoadIrTable(ir.table, file.bytes, merge, ir.lists)) {
    log.LogLine("Коды загружено OK");
    ir.known = true;
    return true;
  }
  dialogs.Message("Файл не содержит ИК-коды");
  return false;
}

void SaveIrCodesToFile(IrCommands& ir, Dialogs& dialogs, EventLog& log) {
  const size_t size = FinalizeIrTable(ir.table, ir.Count());
  const auto path = dialogs.SaveFile();
  if (!path) return;
  log.LogLine("Сохранение...");
  const bool written =
      WriteWholeFile(*path, std::span<const uint8_t>(ir.table.bytes()).first(size));
  log.LogAppend(written ? "OK" : "Ошибка");
}

}  // namespace zuno
