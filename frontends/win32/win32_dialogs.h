// The core's dialogs on Windows: message boxes, the common open and save dialogs (no
// filter), and an input box of the program's own.
#pragma once

#include <windows.h>

#include <string_view>

#include "frontends/win32/win32_dpi.h"
#include "manager/base/dialogs.h"

namespace zuno::win32 {

class Win32Dialogs final : public Dialogs {
 public:
  explicit Win32Dialogs(HINSTANCE instance) : instance_(instance) {}
  void SetOwner(HWND owner) { owner_ = owner; }
  // The window's own typeface, for the input box's text; the system's until given.
  void SetFont(HFONT font) { font_ = font; }
  // The screen's dots an inch, by which the input box's lengths are scaled.
  void SetDpi(Dpi dpi) { dpi_ = dpi; }
  void Message(std::string_view text) override;
  void ErrorMessage(std::string_view text, std::string_view detail) override;
  bool AskOkCancel(std::string_view text, std::string_view caption) override;
  std::optional<std::string> OpenFile() override;
  std::optional<std::string> SaveFile() override;
  std::string InputBox(std::string_view caption, std::string_view prompt, std::string_view initial,
                       size_t maxLength) override;

 private:
  HINSTANCE instance_;
  HWND owner_ = nullptr;
  HFONT font_ = nullptr;
  Dpi dpi_;
};

// A small modal window of the program's own (the picker, the input box): what its controls'
// commands do. Closed any other way, it is done with nothing chosen.
class ModalWindow {
 public:
  virtual ~ModalWindow() = default;
  // A command of one of its controls (WM_COMMAND); true when it ends the window.
  virtual bool Command(WORD id, WORD code) = 0;
  bool done = false;
};

// A popup window of a class of its own (registered on first use), of that client size,
// centred over `owner` (over the desktop without one), whose commands go to `modal`.
HWND CreateModalPopup(HINSTANCE instance, const wchar_t* className, std::string_view caption,
                      DWORD style, DWORD exStyle, int clientWidth, int clientHeight, HWND owner,
                      ModalWindow& modal);

// Shows `window` and runs a modal loop for it (its owner disabled meanwhile, `focus` in
// the keyboard focus) until `done` holds; dialog keys (Tab, Enter, Escape) work in it.
void RunModal(HWND owner, HWND window, HWND focus, const bool& done);

}  // namespace zuno::win32
