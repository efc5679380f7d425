#include "manager/ir/assignments.h"

#include <cstring>

namespace zuno {

void AssignIrCommand(IrControls& controls, size_t row, int set, uint32_t entry) {
  if (entry >= controls.names.Count() || row >= controls.keys.Rows()) return;
  const uint32_t data = controls.keys.Data(row);
  controls.keys.SetText(row, set, controls.names.At(entry));
  controls.keys.SetData(
      row, set == 0 ? AssignmentData(entry, Set2Of(data)) : AssignmentData(Set1Of(data), entry));
}

void DeleteSelectedIrCommand(IrTable& table, IrControls& controls) {
  const int selected = controls.names.Selected();
  if (selected <= 0 || static_cast<size_t>(selected) >= controls.names.Count()) return;
  const auto s = static_cast<uint32_t>(selected);
  controls.names.Delete(s);
  // The list would otherwise move its selection to the next command, which a second
  // "Удалить" or "Воспроизвести" would then act on though the user never chose it.
  controls.names.Select(-1);

  if (controls.powerOff.Count() > s) {
    if (controls.powerOff.Selected() == selected) controls.powerOff.Select(0);
    controls.powerOff.Delete(s);
  }

  // Record s - 1 goes; the records after it move down one place each.
  if (s <= kMaxIrCodes) {
    uint8_t* records = table.bytes().data() + kIrHeaderSize;
    const size_t from = size_t{s} * kIrRecordSize;
    const size_t end = size_t{kMaxIrCodes} * kIrRecordSize;
    std::memmove(records + from - kIrRecordSize, records + from, end - from);
  }

  for (size_t row = 0; row < controls.keys.Rows(); ++row) {
    uint32_t lo = Set1Of(controls.keys.Data(row));
    uint32_t hi = Set2Of(controls.keys.Data(row));
    if (lo == s) {
      controls.keys.SetText(row, 0, kNoIrCommand);
      lo = 0;
    } else if (lo > s) {
      --lo;  // the text already names the right command
    }
    if (hi == s) {
      controls.keys.SetText(row, 1, kNoIrCommand);
      hi = 0;
    } else if (hi > s) {
      --hi;
    }
    controls.keys.SetData(row, AssignmentData(lo, hi));
  }
}

}  // namespace zuno
