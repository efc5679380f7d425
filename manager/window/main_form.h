// The main window: its four tabs laid out in main_form.ui, the event log, and the handlers
// of its controls. The handlers of each tab live next to the core they drive
// (manager/update/update_tab.cpp, ...); they only move controls and call the core.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/ircodes/ir_controls.h"
#include "manager/link/library_binding.h"
#include "manager/session/manager.h"
#include "manager/settings/settings_controls.h"
#include "manager/window/gui_thread.h"
#include "manager/window/job_runner.h"
#include "manager/window/qt_ir_controls.h"
#include "manager/window/qt_seams.h"
#include "manager/window/sequence_guard.h"

namespace Ui {
class TMainForm;
}

class QComboBox;
class QLabel;
class QStyleOptionViewItem;

namespace zuno {

class TFormSelectCode;

// The Settings and IR tabs' drop-down lists, by their place in the settings record.
class QtSettingsControls final : public SettingsControls {
 public:
  explicit QtSettingsControls(Ui::TMainForm* ui);
  int Entry(SettingBox box) const override;
  void SetEntry(SettingBox box, int entry) override;
  std::string EntryText(SettingBox box) const override;
  void SetEnabled(SettingBox box, bool enabled) override;

 private:
  QComboBox* Box(SettingBox box) const { return boxes_[static_cast<size_t>(box)]; }
  QComboBox* boxes_[kSettingBoxCount];
};

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // `programFolder` holds the run-time libraries and data.bin; `loader` binds the libraries.
  TMainForm(Dialogs& dialogs, LibraryLoader& loader, std::string programFolder,
            QWidget* parent = nullptr);
  ~TMainForm() override;

  // Binds the two libraries; a missing one is reported in a box and disables "Обновить".
  void FormCreate();

  // The IR command picker, created after the main window.
  void SetPicker(TFormSelectCode* picker) { picker_ = picker; }

  Ui::TMainForm* ui() const { return ui_.get(); }
  IrControls& irControls() { return irControls_; }
  SettingsControls& settingsControls() { return settingsControls_; }
  Manager& manager() { return manager_; }
  EventLog& log() { return log_; }
  const SequenceGuard& guard() const { return guard_; }

  // What the window is doing: the one state its buttons follow.
  enum class Job { kNone, kConnect, kUpdate, kReadSettings, kSaveSettings, kLearn, kPlay };
  Job job() const { return job_; }
  // Closing was asked for while a job ran; the window closes when it has ended.
  bool closePending() const { return closePending_; }

  // Handlers, named after their control and event.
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
  // `at` in the list's client (viewport) coordinates.
  void LwKeysDblClick(QPoint at);
  // The picker for the focused row's set in assignment column `column` (1 or 2).
  void PickForAssignmentColumn(int column);
  // Sets the brush a row is drawn with: the pink rows get theirs.
  void LwKeysCustomDrawItem(int row, QStyleOptionViewItem* option);
  void BtReadSettings1Click();
  void BtSaveSettings1Click();
  void CbSetting7Change();
  void BtScanClick();
  void BtPlayClick();

 signals:
  // The window has closed, also one hidden at a close while a job ended (which the
  // application's last-window rule does not see).
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  static std::unique_ptr<Ui::TMainForm> SetUpUi(QWidget* form);
  void ApplyFonts();
  void DrawPictures();
  void PaintWarning();
  void SetUpFileButton();
  void SetUpAssignmentList();
  void SetUpIrTab();
  void SetUpSettingsTab();
  void ConnectHandlers();
  void SetConnectButtons(bool enabled);
  void SetDisconnectButtons(bool enabled);
  void SetAdapterButtons(bool enabled);
  // Enables or disables a control; while a job runs, a control that would start another
  // job stays disabled and gets the state when the job ends.
  void SetEnabled(QWidget* control, bool enabled);
  // For Disconnect and Cancel, whose states the user sees at once, job or not.
  void SetEnabledNow(QWidget* control, bool enabled);
  void SetConnectButtonsNow(bool enabled);
  // Runs an adapter job off the window's thread with the job-starting controls disabled,
  // handling events until it has ended. False when another job runs.
  bool RunJob(Job job, const std::function<void()>& work);
  // Disconnect, Cancel and a close: the job in progress stops at its next step.
  void StopJob();
  // The controls that start a job or change the IR table.
  std::vector<QWidget*> JobStarters() const;

  std::unique_ptr<Ui::TMainForm> ui_;
  Dialogs& dialogs_;
  LibraryLoader& loader_;
  std::string programFolder_;

  MemoLogLines lines_;
  EventLog log_;  // the window's own thread writes here
  QtClock clock_;
  // What a job on the worker sees: the same controls, reached through the window's thread.
  GuiThread gui_;
  GuiLogLines jobLines_;
  EventLog jobLog_;
  JobPump jobPump_;
  Manager manager_;
  QtProgressBar updateBar_;
  QtProgressBar memoryBars_;  // Progress1 and Progress2 move together
  ListWidgetStrings namesList_;
  ComboStrings powerOffList_;
  TableAssignments keysList_;
  IrControls irControls_;
  QtSettingsControls settingsControls_;
  GuiProgressBar jobUpdateBar_;
  GuiProgressBar jobMemoryBars_;
  GuiStringList jobNames_;
  GuiStringList jobPowerOff_;
  GuiAssignmentList jobKeys_;
  IrControls jobIrControls_;
  GuiSettingsControls jobSettings_;
  GuiDialogs jobDialogs_;
  TFormSelectCode* picker_ = nullptr;
  SequenceGuard guard_;

  Job job_ = Job::kNone;
  bool stopped_ = false;                  // Disconnect or Cancel came during the job
  bool closePending_ = false;             // close once the job has ended
  std::map<QWidget*, bool> heldEnabled_;  // job starters' states to apply when it ends
  JobRunner jobs_;  // last: its thread ends before anything a job uses goes away
};

}  // namespace zuno
