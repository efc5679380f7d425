// Assigning IR commands to the car's controls, and deleting commands from the list.
#pragma once

#include <optional>

#include "manager/ircodes/ir_controls.h"
#include "manager/ircodes/ir_table.h"

namespace zuno {

inline constexpr int kColumnWidths[3] = {135, 117, 117};
inline constexpr uint32_t kPinkRowColour =
    0x00B8B0F6;  // blue-green-red: red 246, green 176, blue 184

// Which column of the assignment list lies at x: the first whose running width sum is x
// or more (x = 135 still counts as column 0). Nothing beyond the last column.
std::optional<int> AssignmentColumnAt(int x);

// Gives a row's set (0 for set #1, 1 for set #2) the command at entry `entry` of the names
// list; entry 0 ("Нет") clears that half. An entry beyond the list changes nothing.
void AssignIrCommand(IrControls& controls, size_t row, int set, uint32_t entry);

// "Удалить": removes the selected command from both lists and its record from the table
// (the later records move down), and renumbers the assignments. "Нет" or nothing selected
// does nothing.
void DeleteSelectedIrCommand(IrTable& table, IrControls& controls);

// Rows drawn on the pink background.
bool IsPinkRow(const std::string& caption);

}  // namespace zuno
