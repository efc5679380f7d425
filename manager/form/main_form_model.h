// The main window's behaviour without a toolkit: the handlers of its controls under the
// form's names, one adapter job at a time on the worker thread, the close policy, and the
// one state every control's enabled state is computed from. It reaches a window only
// through FormView, the core's dialogs and the window's thread (UiThread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/form/adapter_libraries.h"
#include "manager/form/form_state.h"
#include "manager/form/form_view.h"
#include "manager/form/ui_thread.h"
#include "manager/ir/ir_catalogue.h"
#include "manager/ir/ir_commands.h"
#include "manager/session/adapter_session.h"
#include "manager/settings/settings_values.h"

namespace zuno::form {

// What the model runs on: the window's thread, the job runner and the job's pump and clock.
struct FormPlatform {
  UiThread& ui;
  JobRunner& jobs;
  JobPump& pump;
  Clock& clock;
};

// Keys a focused control may act on.
enum class Key { kEnter };

class MainFormModel {
 public:
  // `programFolder` holds data.bin; `dialogs` are the core's boxes and file dialogs, which
  // jobs reach through the window's thread.
  MainFormModel(FormView& view, Dialogs& dialogs, std::string programFolder, FormPlatform platform);
  ~MainFormModel();
  MainFormModel(const MainFormModel&) = delete;
  MainFormModel& operator=(const MainFormModel&) = delete;

  // Binds the two libraries; a missing one is reported in a box and disables "Обновить".
  void FormCreate(AdapterLibraries& libraries);

  // The one table of clicks, which both windows call: a button, a menu item or a link runs
  // its control's handler (the paired buttons of the Settings and IR tabs share one).
  // False when the control has none.
  bool Activate(ControlId id);
  static bool HasClickHandler(ControlId id);
  // A key pressed on the control that has focus; false when the model leaves it to the
  // window. Enter on LwKeys opens the picker for the focused cell's column.
  bool KeyPressed(ControlId id, Key key);
  // What the user typed into an edit box; the model keeps the image file's name (EdFile).
  void TextEdited(ControlId id, std::string_view text);
  const std::string& imageFile() const { return imageFile_; }

  // Handlers, named after their control and event. Each returns at once: an adapter job
  // ends later, on the window's thread.
  void BtConnect1Click();
  void BtDisconnect1Click();
  void SbFileNameClick();
  void BtUpdateClick();
  void BtCancelClick();
  void Clear1Click();
  void LbSiteClick();
  void LbMailClick();
  void BtLoadClick();
  void BtSaveClick();
  void N2Click();
  void N1Click();
  // A double click on the assignment list: the row and the column under the mouse (-1:
  // none); the view finds the column with ColumnAt, from the layout table's widths.
  void LwKeysDblClick(int row, int column);
  // The picker for the selected row's set in assignment column `column` (1 or 2).
  void PickForAssignmentColumn(int column);
  // The brush a row is drawn with, or none for the list's own.
  std::optional<Rgb> LwKeysCustomDrawItem(int row) const;
  void BtReadSettings1Click();
  void BtSaveSettings1Click();
  void CbSetting7Change();
  void BtScanClick();
  void BtPlayClick();

  // The user picked entry `entry` of a drop-down list or of the names list.
  void EntryPicked(ControlId id, int entry);

  // The window is asked to close: true when it may close now. During a write it stays
  // (with a notice) and closes itself when the write has ended; any other job is stopped
  // at its next step while the window hides, and closes when the job has ended.
  bool FormCloseQuery();

  // The system asks whether the user's session may end (a shut-down, a restart, a log-off).
  // During a write the answer is the reason the system shows the user, and the session
  // should wait: cut off, the write would leave the adapter with half its memory. Any other
  // job is stopped at its next step, as Cancel stops it, and the session may end (nothing).
  std::optional<std::string_view> SessionEndQuery();

  const FormState& state() const { return state_; }
  Job job() const { return state_.job; }
  bool closePending() const { return state_.closePending; }
  ControlStates controlStates() const { return ComputeControlStates(state_, settings_); }

  AdapterSession& session() { return session_; }
  EventLog& log() { return log_; }
  IrCatalogue& catalogue() { return catalogue_; }
  IrCommands& ir() { return ir_; }
  SettingsValues& settings() { return settings_; }

 private:
  // A job that must not be cut off: the adapter's settings or memory being written.
  bool WriteInProgress() const;
  class PostedLogLines;
  class PostedProgress;
  class PostedDialogs;

  // Starts an adapter job: `work` on the worker, then `finish` and the state's return to
  // idle on the window's thread. False when a job runs already.
  bool StartJob(Job job, std::function<void()> work, std::function<void()> finish = {});
  // Disconnect, Cancel and a close: the job stops at its next wait or step.
  void StopJob();
  // Every control's enabled state from the state; the window is told only what changed.
  void Refresh();
  void ShowCatalogue(IrCatalogue::Part part);
  void ShowSetting(SettingBox box);

  FormView& view_;
  Dialogs& dialogs_;
  std::string programFolder_;
  UiThread& ui_;
  JobRunner& jobs_;
  JobPump& pump_;

  std::unique_ptr<PostedLogLines> lines_;
  EventLog log_;
  AdapterSession session_;
  std::unique_ptr<PostedProgress> updateBar_;
  std::unique_ptr<PostedProgress> memoryBars_;  // Progress1 and Progress2 move together
  std::unique_ptr<PostedDialogs> jobDialogs_;
  IrCatalogue catalogue_;
  IrCommands ir_{catalogue_.controls()};  // the table and the catalogue's lists
  SettingsValues settings_;

  // The Update tab's file name, as the user typed or chose it; the layout's text at start.
  std::string imageFile_{Spec(ControlId::kEdFile).text};
  FormState state_;
  std::optional<ControlStates> shown_;  // what the window was last told
};

}  // namespace zuno::form
