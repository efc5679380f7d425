// The Settings tab's wiring: every pick in its lists goes to the settings the core holds.
#include <QComboBox>

#include "frontends/qt/main_form.h"
#include "ui_main_form.h"

namespace zuno {

void TMainForm::SetUpSettingsTab() {
  form::MainFormModel* m = &model_;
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
