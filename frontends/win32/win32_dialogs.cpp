/*
 * Shows the program's modal windows: message boxes, the system's file dialogs, and popups built by
 * hand. A popup goes through three steps: CreateModalPopup makes the window and ties it to a
 * ModalWindow state, the caller adds the child controls, and RunModal pumps messages until that
 * state's done flag is set. ModalWindowProc links the two sides, passing commands to the state and
 * setting the flag. The caller destroys the window afterwards, so the state has to live until
 * then.
 */
#include "frontends/win32/win32_dialogs.h"

#include <commdlg.h>

#include <vector>

#include "frontends/win32/win32_text.h"
#include "manager/form/form_layout.h"

namespace zuno::win32 {
namespace {

std::wstring Title() {
  return Wide(form::kProgramTitle);
}

// A cancelled dialog and one that failed to open both come back as nullopt.
std::optional<std::string> FileDialog(HWND owner, bool save) {
  // The dialog reads this buffer as the initial file name, so the zero fill makes it start blank.
  // nMaxFile counts wide characters, not bytes.
  std::vector<wchar_t> name(32768, L'\0');
  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.hwndOwner = owner;
  request.lpstrFile = name.data();
  request.nMaxFile = static_cast<DWORD>(name.size());
  // No filter and no default extension; the dialogs' own defaults otherwise.
  request.Flags = save ? OFN_OVERWRITEPROMPT : (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
  const BOOL picked = save ? ::GetSaveFileNameW(&request) : ::GetOpenFileNameW(&request);
  if (!picked) return std::nullopt;
  return Utf8(name.data());
}

// The input box: a caption, a prompt, one edit box, OK and Cancel.
struct InputWindow final : ModalWindow {
  bool Command(WORD id, WORD) override {
    if (id != IDOK && id != IDCANCEL) return false;
    accepted = id == IDOK;
    // The text is copied while the edit box still exists; InputBox destroys the window before it
    // reads the state.
    if (accepted) text = WindowText(edit);
    return true;
  }
  HWND edit = nullptr;
  std::wstring text;
  bool accepted = false;
};

constexpr int kInputOk = IDOK;
constexpr int kInputCancel = IDCANCEL;
// Must differ from IDOK and IDCANCEL, since the edit box's own notifications arrive as WM_COMMAND
// too and would otherwise close the box.
constexpr int kInputEdit = 1200;

// The state pointer is stored at WM_NCCREATE, and messages that come before it find null, hence
// the checks. WM_NCCREATE still goes on to DefWindowProcW, because a zero result would abort the
// creation.
LRESULT CALLBACK ModalWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* modal = reinterpret_cast<ModalWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_COMMAND:
      if (modal != nullptr && modal->Command(LOWORD(wParam), HIWORD(wParam))) {
        modal->done = true;
        return 0;
      }
      break;
    // DefWindowProcW would destroy the window here. Only the flag is set, so the caller can still
    // use the handle; for the input box accepted stays false, which makes closing the same as
    // Cancel.
    case WM_CLOSE:
      if (modal != nullptr) modal->done = true;
      return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

HWND CreateModalPopup(HINSTANCE instance, const wchar_t* className, std::string_view caption,
                      DWORD style, DWORD exStyle, int clientWidth, int clientHeight, HWND owner,
                      ModalWindow& modal) {
  WNDCLASSW c{};
  // A class is registered on the first use of its name and found again on later calls.
  if (!::GetClassInfoW(instance, className, &c)) {
    c.lpfnWndProc = ModalWindowProc;
    c.hInstance = instance;
    c.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    c.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    c.lpszClassName = className;
    if (!::RegisterClassW(&c)) return nullptr;
  }
  // The given size is that of the client area, so the frame and caption are added to it before
  // centring.
  RECT frame{0, 0, clientWidth, clientHeight};
  ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT over{};
  if (owner != nullptr) {
    ::GetWindowRect(owner, &over);
  } else {
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
  }
  // Centred on the owner, or on the work area without one: an owner spanning 100 to 900 and a
  // popup 300 wide give (100 + 900 - 300) / 2 = 350, which leaves 250 on either side.
  return ::CreateWindowExW(
      exStyle, className, Wide(caption).c_str(), style, (over.left + over.right - width) / 2,
      (over.top + over.bottom - height) / 2, width, height, owner, nullptr, instance, &modal);
}

// Blocks until done turns true. It is a reference because the window procedure changes it while
// this loop dispatches.
void RunModal(HWND owner, HWND window, HWND focus, const bool& done) {
  if (owner != nullptr) ::EnableWindow(owner, FALSE);
  ::ShowWindow(window, SW_SHOW);
  if (focus != nullptr) ::SetFocus(focus);
  MSG msg;
  // The null window filter takes messages for all of the thread's windows, so the disabled owner
  // still repaints.
  while (!done && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Supplies Tab movement, and turns Enter and Escape into the IDOK and IDCANCEL commands that
    // the state handles.
    if (::IsDialogMessageW(window, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // The owner is enabled before the caller destroys the popup; with it still disabled, Windows
  // would activate some other window.
  if (owner != nullptr) {
    ::EnableWindow(owner, TRUE);
    ::SetActiveWindow(owner);
  }
  if (!done) ::PostQuitMessage(0);  // the loop ended on WM_QUIT: hand it on
}

void Win32Dialogs::Message(std::string_view text) {
  ::MessageBoxW(owner_, Wide(text).c_str(), Title().c_str(), MB_OK | MB_ICONINFORMATION);
}

void Win32Dialogs::ErrorMessage(std::string_view text, std::string_view detail) {
  std::wstring body = Wide(text);
  if (!detail.empty()) body += L"\n\n" + Wide(detail);
  ::MessageBoxW(owner_, body.c_str(), Title().c_str(), MB_OK | MB_ICONERROR);
}

bool Win32Dialogs::AskOkCancel(std::string_view text, std::string_view caption) {
  // A box with no owner window, yet modal to the program (task-modal: the thread's windows
  // are disabled while it is up), so that no read, learn or second load starts while the
  // load that asked waits for the answer. Only OK counts as yes: Wine answers Escape with
  // Cancel where Windows may not, and a closed box is no yes either.
  return ::MessageBoxW(nullptr, Wide(text).c_str(), Wide(caption).c_str(),
                       MB_OKCANCEL | MB_TASKMODAL) == IDOK;
}

std::optional<std::string> Win32Dialogs::OpenFile() {
  return FileDialog(owner_, false);
}

std::optional<std::string> Win32Dialogs::SaveFile() {
  return FileDialog(owner_, true);
}

// Returns an empty string on Cancel, on closing and when the window can't be created, the same as
// for an empty text confirmed with OK.
std::string Win32Dialogs::InputBox(std::string_view caption, std::string_view prompt,
                                   std::string_view initial, size_t maxLength) {
  InputWindow state;
  HWND box = CreateModalPopup(instance_, L"ZunoInputBox", caption,
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                              WS_EX_DLGMODALFRAME, dpi_.Px(300), dpi_.Px(100), owner_, state);
  if (box == nullptr) return {};
  HFONT font = font_ != nullptr ? font_ : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  const auto child = [&](const wchar_t* cls, const std::wstring& text, DWORD childStyle, int x,
                         int y, int w, int h, int id, DWORD exStyle = 0) {
    HWND c =
        ::CreateWindowExW(exStyle, cls, text.c_str(), WS_CHILD | WS_VISIBLE | childStyle,
                          dpi_.Px(x), dpi_.Px(y), dpi_.Px(w), dpi_.Px(h), box,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return c;
  };
  child(L"STATIC", Wide(prompt), SS_LEFT, 10, 10, 280, 16, -1);
  state.edit = child(L"EDIT", Wide(initial), WS_TABSTOP | ES_AUTOHSCROLL, 10, 30, 280, 21,
                     kInputEdit, WS_EX_CLIENTEDGE);
  // The limit binds typing only and does not shorten the initial text. It counts UTF-16 units: ten
  // Cyrillic letters fit a limit of 10 yet take 20 bytes in UTF-8. Zero leaves the control's
  // default limit.
  if (maxLength > 0) ::SendMessageW(state.edit, EM_SETLIMITTEXT, static_cast<WPARAM>(maxLength), 0);
  child(L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 130, 65, 75, 25, kInputOk);
  child(L"BUTTON", L"Отмена", WS_TABSTOP | BS_PUSHBUTTON, 215, 65, 75, 25, kInputCancel);
  RunModal(owner_, box, state.edit, state.done);
  ::DestroyWindow(box);
  return state.accepted ? Utf8(state.text) : std::string();
}

}  // namespace zuno::win32
