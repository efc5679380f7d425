// ZUNO_Updater's main window on Windows: plain common controls built from the form's
// layout table, a view of the form model, which holds every handler's behaviour.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "frontends/win32/win32_dialogs.h"
#include "frontends/win32/win32_dpi.h"
#include "frontends/win32/win32_ui_thread.h"
#include "manager/form/main_form_model.h"
#include "manager/form/thread_job_runner.h"
#include "platform/windows/win32_clock.h"

namespace zuno::win32 {

// The window of a copy of the program already running in this session, restored if
// minimised and brought forward; false when there is none (it may still be starting: it
// is looked for a few seconds).
bool BringFirstWindowForward();

// The log's lines over the multi-line edit box; what the user typed is part of them.
class MemoLines final : public LogLines {
 public:
  // `renew` makes a fresh, empty log in the place of the one it is given, and returns it.
  void SetWindow(HWND memo, std::function<HWND(HWND)> renew) {
    memo_ = memo;
    renew_ = std::move(renew);
  }
  bool Empty() const override { return ::GetWindowTextLengthW(memo_) == 0; }
  void AddLine(std::string_view text) override;
  void ExtendLastLine(std::string_view text) override;
  void Clear() override;

 private:
  void AppendAtEnd(const std::wstring& text);
  HWND memo_ = nullptr;
  std::function<HWND(HWND)> renew_;
};

class MainWindow final : public form::FormView {
 public:
  MainWindow(HINSTANCE instance, std::string programFolder);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and its controls (hidden), and binds the libraries.
  bool Create();
  void Show(int how);
  // The keyboard as in a dialog: Tab and Shift+Tab through the open page's tab order, the
  // arrows in groups, Enter on the focused button or the assignment list. True when the
  // message was taken (and dispatched) here.
  bool HandleKeyboard(MSG& msg);
  HWND hwnd() const { return hwnd_; }
  form::MainFormModel& model() { return model_; }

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
  LogLines& Memo() override { return memo_; }
  int PickIrCode(const std::vector<std::string>& names) override;
  void OpenSite(std::string_view url) override;
  void OpenMail(std::string_view address) override;
  void ShowNotice(std::string_view text) override;
  void ShowFailure(std::string_view what) override;
  void Hide() override { ::ShowWindow(hwnd_, SW_HIDE); }
  void Close() override { ::SendMessageW(hwnd_, WM_CLOSE, 0, 0); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls();
  HWND CreateControl(const form::ControlSpec& spec, HWND parent, int left, int top);
  void CreateMenus();
  // The log's own settings and its menu's place, on a log just made.
  void SetUpMemo(HWND memo);
  // A fresh log in the old one's place (its position, tab order and focus); the old one goes.
  HWND RenewMemo(HWND old);
  void Command(form::ControlId id, int code);
  LRESULT Notify(NMHDR* header);
  void DrawItem(const DRAWITEMSTRUCT* item);
  void DrawComboItem(const DRAWITEMSTRUCT* item);
  static void FitDroppedWidth(HWND combo);
  void ShowPage(int page);
  void ApplyTabOrder();
  // The focus on a control that takes it: the one given if it still can, else the next in
  // the tab order after it (the first when none is given).
  void FocusFrom(HWND from);
  void EnterPressed();
  HWND Window(form::ControlId id) const;
  HFONT FontFor(const form::Font& font);
  int Px(int length) const { return dpi_.Px(length); }

  HINSTANCE instance_;
  Dpi dpi_;
  std::string programFolder_;
  HWND hwnd_ = nullptr;
  std::map<form::ControlId, HWND> windows_;
  std::map<std::pair<int, bool>, HFONT> fonts_;
  HMENU memoMenu_ = nullptr;
  HMENU namesMenu_ = nullptr;
  std::vector<HWND> pages_;
  HWND hoveredLink_ = nullptr;
  HWND focusWhileInactive_ = nullptr;  // the control to focus again when the window is active
  HBRUSH face_ = nullptr;
  // A report-style list view has no focused cell: the column last clicked in LwKeys stands
  // for it, set #1's until then, so that Enter picks from the keyboard too.
  int keysColumn_ = 1;

  MemoLines memo_;
  Win32Clock clock_;
  Win32JobPump pump_;
  Win32UiThread ui_;
  Win32Dialogs dialogs_;
  form::MainFormModel model_;
  form::ThreadJobRunner jobs_;  // after the model: its worker ends before the model goes
};

}  // namespace zuno::win32
