// Assigning IR commands to the car's controls, and deleting commands from the list.
#pragma once

#include "manager/ir/ir_controls.h"
#include "manager/ir/ir_table.h"

namespace zuno {

// Gives a row's set (0 for set #1, 1 for set #2) the command at entry `entry` of the names
// list; entry 0 ("Нет") clears that half. An entry beyond the list changes nothing.
void AssignIrCommand(IrControls& controls, size_t row, int set, uint32_t entry);

// "Удалить": removes the selected command from both lists and its record from the table
// (the later records move down), and renumbers the assignments. "Нет" or nothing selected
// does nothing.
void DeleteSelectedIrCommand(IrTable& table, IrControls& controls);

}  // namespace zuno
