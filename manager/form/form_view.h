// What the form model needs of a window: its controls by the layout table's identifiers,
// the log's lines, the picker, and the few boxes the window itself shows. The Qt window and
// the Windows window implement it; tests implement it with a recording fake.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manager/base/event_log.h"
#include "manager/form/form_layout.h"
#include "manager/form/form_state.h"
#include "manager/ir/memory_ir_controls.h"

namespace zuno::form {

using AssignmentRows = std::array<VectorAssignments::Row, kCarControls>;

class FormView {
 public:
  virtual ~FormView() = default;

  virtual void ApplyStates(const ControlStates& states) = 0;

  // What the user typed or chose: the text of an edit or combo box (EdFile, CbFreq), a
  // check box (CbUseIrLed, CbUpdate), the selected row of a list (LwKeys; -1: none).
  virtual std::string Text(ControlId id) const = 0;
  virtual bool Checked(ControlId id) const = 0;
  virtual int SelectedRow(ControlId id) const = 0;
  // The column of a list view's focused cell (LwKeys; -1: none).
  virtual int CurrentColumn(ControlId id) const = 0;
  virtual void SetText(ControlId id, std::string_view text) = 0;

  // Shows what the core holds: a drop-down list's entry, a list's entries and selection
  // (LbIrCodesNames, CbIrCmdPowerOff; -1: none), the assignment rows, a progress bar.
  virtual void ShowEntry(ControlId id, int entry) = 0;
  virtual void ShowList(ControlId id, const std::vector<std::string>& items, int selected) = 0;
  virtual void ShowAssignments(const AssignmentRows& rows) = 0;
  virtual void ShowProgress(ControlId id, uint32_t maximum, uint32_t position) = 0;

  // The log's text box; the user may type into it too.
  virtual LogLines& Memo() = 0;

  // The picker over the given names: 0 when nothing was chosen, else the entry's index + 1.
  virtual int PickIrCode(const std::vector<std::string>& names) = 0;

  // The About tab's links, handed to the system's shell.
  virtual void OpenSite(std::string_view url) = 0;
  virtual void OpenMail(std::string_view address) = 0;

  // Boxes of the window's own: a notice with an OK button, and a failure that escaped a
  // handler or a job ("Внутренняя ошибка: " and its text).
  virtual void ShowNotice(std::string_view text) = 0;
  virtual void ShowFailure(std::string_view what) = 0;

  // The window goes out of sight while a job it stopped ends; Close() closes it for good
  // (the model has agreed to the close).
  virtual void Hide() = 0;
  virtual void Close() = 0;
};

// Shown when the window is closed while the adapter's memory is being written.
inline constexpr std::string_view kCloseDuringWriteNotice =
    "Идёт запись в ZUNO. Не отключайте адаптер: окно закроется само, когда запись закончится.";
// What the system shows beside the program when the user's session would end during a write.
inline constexpr std::string_view kSessionEndDuringWriteReason =
    "Идёт запись в ZUNO. Не выключайте компьютер и не отключайте адаптер, пока запись не "
    "закончится.";
inline constexpr std::string_view kFailurePrefix = "Внутренняя ошибка: ";

}  // namespace zuno::form
