// The main window in Qt: its four tabs laid out in main_form.ui (checked against the form's
// layout table by the window tests), a view of the form model, which holds every handler's
// behaviour. Clicks go to the model; what the model and the core's models say is shown.
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontends/qt/event_job_pump.h"
#include "frontends/qt/qt_seams.h"
#include "manager/base/dialogs.h"
#include "manager/form/main_form_model.h"
#include "manager/form/thread_job_runner.h"
#include "manager/link/library_binding.h"

namespace Ui {
class TMainForm;
}

class QStyleOptionViewItem;

namespace zuno {

class TFormSelectCode;

// The window's thread as the form model sees it: queued calls to the window's object.
class QtUiThread final : public form::UiThread {
 public:
  explicit QtUiThread(QObject* context) : context_(context) {}
  bool OnUiThread() const override;
  void Post(std::function<void()> work) override;

 protected:
  void CallAndWait(const std::function<void()>& work) override;

 private:
  QObject* context_;
};

class TMainForm : public QWidget, public form::FormView {
  Q_OBJECT

 public:
  using Job = form::Job;

  // `programFolder` holds the run-time libraries and data.bin; `loader` binds the libraries.
  TMainForm(Dialogs& dialogs, LibraryLoader& loader, std::string programFolder,
            QWidget* parent = nullptr);
  ~TMainForm() override;

  // Binds the two libraries; a missing one is reported in a box and disables "Обновить".
  void FormCreate();

  // The IR command picker, created after the main window.
  void SetPicker(TFormSelectCode* picker) { picker_ = picker; }

  Ui::TMainForm* ui() const { return ui_.get(); }
  form::MainFormModel& model() { return model_; }
  IrControls& irControls() { return model_.catalogue().controls(); }
  IrCommands& ir() { return model_.ir(); }
  AdapterSession& session() { return model_.session(); }
  EventLog& log() { return model_.log(); }
  Job job() const { return model_.job(); }
  bool closePending() const { return model_.closePending(); }
  // The Qt widget or menu action of a control of the layout table (null for none).
  QObject* Control(form::ControlId id) const;

  // `at` in the list's client (viewport) coordinates.
  void LwKeysDblClick(QPoint at);

  // form::FormView
  void ApplyStates(const form::ControlStates& states) override;
  std::string Text(form::ControlId id) const override;
  bool Checked(form::ControlId id) const override;
  int SelectedRow(form::ControlId id) const override;
  int CurrentColumn(form::ControlId id) const override;
  void SetText(form::ControlId id, std::string_view text) override;
  void ShowEntry(form::ControlId id, int entry) override;
  void ShowList(form::ControlId id, const std::vector<std::string>& items, int selected) override;
  void ShowAssignments(const form::AssignmentRows& rows) override;
  void ShowProgress(form::ControlId id, uint32_t maximum, uint32_t position) override;
  LogLines& Memo() override { return memoLines_; }
  int PickIrCode(const std::vector<std::string>& names) override;
  void OpenSite(std::string_view url) override;
  void OpenMail(std::string_view address) override;
  void ShowNotice(std::string_view text) override;
  void ShowFailure(std::string_view what) override;
  void Hide() override { hide(); }
  void Close() override { close(); }

 signals:
  // The window has closed, also one hidden at a close while a job ended (which the
  // application's last-window rule does not see).
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  static std::unique_ptr<Ui::TMainForm> SetUpUi(QWidget* form);
  void FindControls();
  void ApplyFonts();
  void DrawPictures();
  void PaintWarning();
  void SetUpFileButton();
  void SetUpAssignmentList();
  void ConnectHandlers();
  void SetUpIrTab();
  void SetUpSettingsTab();

  std::unique_ptr<Ui::TMainForm> ui_;
  LibraryLoader& loader_;
  std::string programFolder_;
  std::map<form::ControlId, QObject*> controls_;
  MemoLogLines memoLines_;
  QtClock clock_;
  EventJobPump pump_;
  QtUiThread uiThread_;
  form::MainFormModel model_;
  form::ThreadJobRunner jobs_;  // after the model: its worker ends before the model goes
  TFormSelectCode* picker_ = nullptr;
};

}  // namespace zuno
