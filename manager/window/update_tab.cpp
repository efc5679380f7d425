// The Update tab's handlers.
#include "manager/update/image_update.h"
#include "manager/window/main_form.h"
#include "ui_main_form.h"

namespace zuno {

void TMainForm::SbFileNameClick() {
  if (const auto file = dialogs_.OpenFile()) ui_->EdFile->setText(ToQt(*file));
}

void TMainForm::BtUpdateClick() {
  SequenceScope sequence(guard_);
  if (!sequence) return;  // another sequence is talking to the adapter
  ui_->BtUpdate->setEnabled(false);
  ui_->BtCancel->setEnabled(true);
  OpenAdapterHooks hooks;
  hooks.deviceOpened = [this] { ui_->BtCancel->setEnabled(false); };
  // The result is not used: the procedure reports everything in the log.
  static_cast<void>(UpdateAdapter(manager_, ui_->EdFile->text().toStdString(),
                                  ui_->CbUpdate->isChecked(), updateBar_, hooks));
  ui_->BtCancel->setEnabled(false);
  ui_->BtUpdate->setEnabled(true);
}

void TMainForm::BtCancelClick() {
  // Sends nothing; a wait in progress ends at once.
  manager_.busy.Lower();
  ui_->BtCancel->setEnabled(false);
  ui_->BtUpdate->setEnabled(true);
}

}  // namespace zuno
