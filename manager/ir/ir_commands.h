// The IR commands the program works on: the 32768-byte table, the lists that name its
// commands, and whether the table is one the user chose to work on. The window and the
// tool each hold one; every IR operation takes it whole, so the table, its lists and its
// count of commands never part.
#pragma once

#include "manager/ir/ir_controls.h"
#include "manager/ir/ir_table.h"

namespace zuno {

struct IrCommands {
  explicit IrCommands(IrControls& names) : lists(names) {}
  IrCommands(const IrCommands&) = delete;
  IrCommands& operator=(const IrCommands&) = delete;

  uint32_t Count() const { return IrCommandCount(lists); }

  IrTable table;  // all zero at start: no valid table until one is read, loaded or saved
  // Whether the lists hold what the user chose to work on: a table read from the adapter
  // or loaded from a file, a learnt command, or an explicit clear. Until then the lists
  // are only the empty start, and saving them would wipe the adapter's codes.
  bool known = false;
  IrControls& lists;
};

}  // namespace zuno
