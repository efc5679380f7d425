// The IR command picker (TFormSelectCode): a small modal window with one list of names.
#include "frontends/win32/main_window.h"
#include "frontends/win32/win32_text.h"

namespace zuno::win32 {
namespace {

struct Picker final : ModalWindow {
  bool Command(WORD id, WORD code) override {
    // A double click on an entry, or Enter (the dialog keys' default button), picks it.
    if ((id == static_cast<WORD>(form::ControlId::kLbCodes) && code == LBN_DBLCLK) || id == IDOK) {
      picked = static_cast<int>(::SendMessageW(list, LB_GETCURSEL, 0, 0)) + 1;
      return true;
    }
    return id == IDCANCEL;
  }
  HWND list = nullptr;
  int picked = 0;  // 0: nothing chosen, else the entry's index + 1
};

}  // namespace

int MainWindow::PickIrCode(const std::vector<std::string>& names) {
  const form::ControlSpec& window = form::Spec(form::ControlId::kFormSelectCode);
  const form::ControlSpec& list = form::Spec(form::ControlId::kLbCodes);
  // Over the window that asked: a picker in the middle of the desktop would be left behind
  // when the user has moved the main window.
  Picker state;
  HWND picker = CreateModalPopup(instance_, L"TFormSelectCode", window.text,
                                 WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0,
                                 Px(window.width), Px(window.height), hwnd_, state);
  if (picker == nullptr) return 0;
  state.list = ::CreateWindowExW(
      WS_EX_CLIENTEDGE, L"LISTBOX", L"",
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
      Px(list.left), Px(list.top), Px(list.width), Px(list.height), picker,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(form::ControlId::kLbCodes)), instance_, nullptr);
  ::SendMessageW(state.list, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(list.font)), FALSE);
  ::SendMessageW(state.list, LB_SETITEMHEIGHT, 0, static_cast<LPARAM>(Px(list.itemHeight)));
  for (const std::string& name : names)
    ::SendMessageW(state.list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(name).c_str()));
  RunModal(hwnd_, picker, state.list, state.done);
  ::DestroyWindow(picker);
  return state.picked;
}

}  // namespace zuno::win32
