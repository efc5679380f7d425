// The Settings tab's handlers, the read and save buttons of both tabs, and the IR tab's
// learning and playback.
#include <QComboBox>

#include "manager/ir/ir_learning.h"
#include "manager/settings/settings_mapping.h"
#include "manager/window/main_form.h"
#include "ui_main_form.h"

namespace zuno {

// The order must match the values of SettingBox, because Box() uses the value as an index:
// CbSetting1 is at 0, CbVideo1 at 7 and CbIrType at 12. Reordering one without the other would
// silently swap settings.
QtSettingsControls::QtSettingsControls(Ui::TMainForm* ui)
    : boxes_{ui->CbSetting1, ui->CbSetting2, ui->CbSetting3, ui->CbSetting4, ui->CbSetting5,
             ui->CbSetting6, ui->CbSetting7, ui->CbVideo1,   ui->CbVideo2,   ui->CbVideo3,
             ui->CbVideo4,   ui->CbVideo5,   ui->CbIrType} {}

int QtSettingsControls::Entry(SettingBox box) const {
  return Box(box)->currentIndex();
}
void QtSettingsControls::SetEntry(SettingBox box, int entry) {
  Box(box)->setCurrentIndex(entry);
}
std::string QtSettingsControls::EntryText(SettingBox box) const {
  return Box(box)->currentText().toStdString();
}
void QtSettingsControls::SetEnabled(SettingBox box, bool enabled) {
  Box(box)->setEnabled(enabled);
}

void TMainForm::SetUpSettingsTab() {
  // The Settings and IR tabs each have their own button, and both run the same handler.
  for (QPushButton* b : {ui_->BtReadSettings1, ui_->BtReadSettings2}) {
    connect(b, &QPushButton::clicked, this, &TMainForm::BtReadSettings1Click);
  }
  for (QPushButton* b : {ui_->BtSaveSettings1, ui_->BtSaveSettings2}) {
    connect(b, &QPushButton::clicked, this, &TMainForm::BtSaveSettings1Click);
  }
  // currentIndexChanged also fires when code changes the entry, so a SetEntry that changes this
  // box runs the handler too.
  connect(ui_->CbSetting7, &QComboBox::currentIndexChanged, this, &TMainForm::CbSetting7Change);
  connect(ui_->BtScan, &QPushButton::clicked, this, &TMainForm::BtScanClick);
  connect(ui_->BtPlay, &QPushButton::clicked, this, &TMainForm::BtPlayClick);
}

void TMainForm::BtReadSettings1Click() {
  // RunJob handles window events while it waits, so another click can arrive before this handler
  // returns. The scope holds the guard until then and releases it on every return.
  SequenceScope sequence(guard_);
  if (!sequence || job_ != Job::kNone) return;  // another job is talking to the adapter
  RunJob(Job::kReadSettings, [this] {
    // The work runs off the window's thread, so it gets the job variants of the controls, which
    // reach the widgets through that thread.
    ReadSettingsFromAdapter(manager_, jobSettings_, jobIrControls_, jobMemoryBars_);
  });
}

void TMainForm::BtSaveSettings1Click() {
  SequenceScope sequence(guard_);
  if (!sequence || job_ != Job::kNone) return;
  RunJob(Job::kSaveSettings, [this] {
    SaveSettingsToAdapter(manager_, jobSettings_, jobIrControls_, jobMemoryBars_, jobDialogs_);
  });
}

void TMainForm::CbSetting7Change() {
  // Runs on the window's thread, so it uses the direct controls and starts no job.
  VideoInputCountChanged(settingsControls_);
}

void TMainForm::BtScanClick() {
  SequenceScope sequence(guard_);
  if (!sequence || job_ != Job::kNone) return;
  // Read here, on the window's thread, before the job starts. Capturing it by reference holds
  // because RunJob returns only when the work has ended.
  const std::string frequency = ui_->CbFreq->currentText().toStdString();
  RunJob(Job::kLearn,
         [this, &frequency] { LearnIrCommand(manager_, jobIrControls_, jobDialogs_, frequency); });
}

void TMainForm::BtPlayClick() {
  SequenceScope sequence(guard_);
  if (!sequence || job_ != Job::kNone) return;
  // The check box is sampled once, so the whole playback uses the state it had at the click.
  const bool irLed = ui_->CbUseIrLed->isChecked();
  RunJob(Job::kPlay, [this, irLed] { PlaySelectedIrCommand(manager_, jobIrControls_, irLed); });
}

}  // namespace zuno
