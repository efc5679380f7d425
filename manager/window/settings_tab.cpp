// The Settings tab's handlers, the read and save buttons of both tabs, and the IR tab's
// learning and playback.
#include <QComboBox>

#include "manager/ir/ir_learning.h"
#include "manager/settings/settings_mapping.h"
#include "manager/window/main_form.h"
#include "ui_main_form.h"

namespace zuno {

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
  for (QPushButton* b : {ui_->BtReadSettings1, ui_->BtReadSettings2}) {
    connect(b, &QPushButton::clicked, this, &TMainForm::BtReadSettings1Click);
  }
  for (QPushButton* b : {ui_->BtSaveSettings1, ui_->BtSaveSettings2}) {
    connect(b, &QPushButton::clicked, this, &TMainForm::BtSaveSettings1Click);
  }
  connect(ui_->CbSetting7, &QComboBox::currentIndexChanged, this, &TMainForm::CbSetting7Change);
  connect(ui_->BtScan, &QPushButton::clicked, this, &TMainForm::BtScanClick);
  connect(ui_->BtPlay, &QPushButton::clicked, this, &TMainForm::BtPlayClick);
}

void TMainForm::BtReadSettings1Click() {
  SequenceScope sequence(guard_);
  if (!sequence) return;  // another sequence is talking to the adapter
  ReadSettingsFromAdapter(manager_, settingsControls_, irControls_, memoryBars_);
}

void TMainForm::BtSaveSettings1Click() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  SaveSettingsToAdapter(manager_, settingsControls_, irControls_, memoryBars_, dialogs_);
}

void TMainForm::CbSetting7Change() {
  VideoInputCountChanged(settingsControls_);
}

void TMainForm::BtScanClick() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  LearnIrCommand(manager_, irControls_, dialogs_, ui_->CbFreq->currentText().toStdString());
}

void TMainForm::BtPlayClick() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  PlaySelectedIrCommand(manager_, irControls_, ui_->CbUseIrLed->isChecked());
}

}  // namespace zuno
