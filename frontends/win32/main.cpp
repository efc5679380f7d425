// ZUNO_Updater on Windows: the main window over the form model, with the picker created
// on demand, and the message loop until the window closes.
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

#include <exception>

#include "frontends/win32/main_window.h"
#include "frontends/win32/message_times.h"
#include "frontends/win32/win32_text.h"
#include "platform/program_folder.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_TAB_CLASSES |
                                                     ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS |
                                                     ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  // Held while the program runs: the installer and the uninstaller wait for it to close
  // rather than replace or remove files in use.
  HANDLE running = ::CreateMutexW(nullptr, FALSE, L"Global\\ZUNO_Updater");
  // Two windows would drive one adapter: a second start brings the first window forward
  // and ends. One in another user's session cannot be shown here; this one runs then.
  if (running != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS &&
      zuno::win32::BringFirstWindowForward()) {
    ::CloseHandle(running);
    return 0;
  }
  try {
    zuno::win32::MainWindow window(instance, zuno::ProgramFolder());
    if (!window.Create()) return 0;
    window.Show(show);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      zuno::win32::MessageTimes::Scope timed("dispatch", msg.hwnd, msg.message);
      if (window.HandleKeyboard(msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  } catch (const std::exception& e) {
    // The platform's exception box, then the program ends; the exit code is 0 in every case.
    ::MessageBoxW(nullptr, zuno::win32::Wide(e.what()).c_str(), L"ZUNO_Updater",
                  MB_OK | MB_ICONERROR);
  } catch (...) {
    ::MessageBoxW(nullptr, L"", L"ZUNO_Updater", MB_OK | MB_ICONERROR);
  }
  if (running != nullptr) ::CloseHandle(running);
  return 0;
}
