// Imports the common controls' subclassing by name, with no manifest asking for version 6 of
// them: XP's own version 5 exports it by ordinal only and refuses to start this program.
#include <windows.h>
// After windows.h, whose types it uses.
#include <commctrl.h>

namespace {

LRESULT CALLBACK Pass(HWND window, UINT message, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR) {
  return DefSubclassProc(window, message, w, l);
}

}  // namespace

int main() {
  return SetWindowSubclass(GetDesktopWindow(), Pass, 1, 0) ? 0 : 1;
}
