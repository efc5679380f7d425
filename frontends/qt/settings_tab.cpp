// The Settings tab's wiring, with the read and save buttons of both tabs and the IR tab's
// learning and playback: clicks and picks go to the form model.
#include <QComboBox>

#include "frontends/qt/main_form.h"
#include "ui_main_form.h"

namespace zuno {

void TMainForm::SetUpSettingsTab() {
  form::MainFormModel* m = &model_;
  for (QPushButton* b : {ui_->BtReadSettings1, ui_->BtReadSettings2})
    connect(b, &QPushButton::clicked, this, [m] { m->BtReadSettings1Click(); });
  for (QPushButton* b : {ui_->BtSaveSettings1, ui_->BtSaveSettings2})
    connect(b, &QPushButton::clicked, this, [m] { m->BtSaveSettings1Click(); });
  connect(ui_->BtScan, &QPushButton::clicked, this, [m] { m->BtScanClick(); });
  connect(ui_->BtPlay, &QPushButton::clicked, this, [m] { m->BtPlayClick(); });
  // Every pick in a settings list goes to the settings the core holds.
  for (QComboBox* box :
       {ui_->CbSetting1, ui_->CbSetting2, ui_->CbSetting3, ui_->CbSetting4, ui_->CbSetting5,
        ui_->CbSetting6, ui_->CbSetting7, ui_->CbVideo1, ui_->CbVideo2, ui_->CbVideo3,
        ui_->CbVideo4, ui_->CbVideo5, ui_->CbIrType}) {
    const auto id = form::IdByName(box->objectName().toStdString());
    if (!id) continue;
    connect(box, &QComboBox::currentIndexChanged, this,
            [m, id = *id](int entry) { m->EntryPicked(id, entry); });
  }
}

}  // namespace zuno
