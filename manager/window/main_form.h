// The main window: its four tabs laid out in main_form.ui, the event log, and the handlers
// of its controls. The handlers of each tab live next to the core they drive
// (manager/update/update_tab.cpp, ...); they only move controls and call the core.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/ircodes/ir_controls.h"
#include "manager/link/library_binding.h"
#include "manager/session/manager.h"
#include "manager/settings/settings_controls.h"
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
  // Sets the brush a row is drawn with: the pink rows get theirs.
  void LwKeysCustomDrawItem(int row, QStyleOptionViewItem* option);
  void BtReadSettings1Click();
  void BtSaveSettings1Click();
  void CbSetting7Change();
  void BtScanClick();
  void BtPlayClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  static std::unique_ptr<Ui::TMainForm> SetUpUi(QWidget* form);
  void ApplyFonts();
  void DrawPictures();
  void SetUpAssignmentList();
  void SetUpIrTab();
  void SetUpSettingsTab();
  void ConnectHandlers();
  void SetConnectButtons(bool enabled);
  void SetDisconnectButtons(bool enabled);
  void SetAdapterButtons(bool enabled);

  std::unique_ptr<Ui::TMainForm> ui_;
  Dialogs& dialogs_;
  LibraryLoader& loader_;
  std::string programFolder_;

  MemoLogLines lines_;
  EventLog log_;
  QtClock clock_;
  QtPump pump_;
  Manager manager_;
  QtProgressBar updateBar_;
  QtProgressBar memoryBars_;  // Progress1 and Progress2 move together
  ListWidgetStrings namesList_;
  ComboStrings powerOffList_;
  TableAssignments keysList_;
  IrControls irControls_;
  QtSettingsControls settingsControls_;
  TFormSelectCode* picker_ = nullptr;
  SequenceGuard guard_;
};

}  // namespace zuno
