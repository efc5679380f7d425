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
  if (!sequence || job_ != Job::kNone) return;  // another job is talking to the adapter
  ui_->BtUpdate->setEnabled(false);
  ui_->BtCancel->setEnabled(true);
  // Read now: the file name and the check box stay disabled until the update has ended.
  const std::string file = ui_->EdFile->text().toStdString();
  const bool skipIfNotNewer = ui_->CbUpdate->isChecked();
  bool opened = false;
  OpenAdapterHooks hooks;
  hooks.deviceOpened = [this, &opened] {
    gui_.Post([this, &opened] {
      opened = true;
      ui_->BtCancel->setEnabled(false);
    });
  };
  RunJob(Job::kUpdate, [this, &file, skipIfNotNewer, &hooks] {
    // The result is not used: the procedure reports everything in the log.
    static_cast<void>(UpdateAdapter(manager_, file, skipIfNotNewer, jobUpdateBar_, hooks));
  });
  ui_->BtCancel->setEnabled(false);
  SetEnabled(ui_->BtUpdate, true);
  // The adapter the update reached has restarted (or was left in boot mode): a connection
  // made before is gone, so the window no longer shows one.
  if (opened) {
    SetDisconnectButtons(false);
    SetConnectButtons(true);
    SetAdapterButtons(false);
  }
}

void TMainForm::BtCancelClick() {
  // Sends nothing; a wait in progress ends at once.
  StopJob();
  ui_->BtCancel->setEnabled(false);
  SetEnabledNow(ui_->BtUpdate, true);
}

}  // namespace zuno
