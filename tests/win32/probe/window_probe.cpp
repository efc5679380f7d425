// Drives and reads ZUNO_Updater.exe's window from another process, as a user's clicks and
// eyes would, through window messages only: for the Wine bench of the window.
//   window_probe COMMAND [ARGS]   (one command a run; exit 0 when it held)
// Controls are named as the form names them; their IDs come from the form's layout table.
#include <windows.h>
// After windows.h, whose types they use.
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/form/form_layout.h"

namespace {

using zuno::form::ControlId;
using zuno::form::ControlKind;
using zuno::form::ControlSpec;

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

HWND MainWindow() {
  return ::FindWindowW(L"TMainForm", nullptr);
}

struct Search {
  int id;
  HWND found;
};

BOOL CALLBACK FindById(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  if (::GetDlgCtrlID(hwnd) != s->id) return TRUE;
  s->found = hwnd;
  return FALSE;
}

HWND Control(HWND main, ControlId id) {
  Search search{static_cast<int>(id), nullptr};
  ::EnumChildWindows(main, FindById, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring Text(HWND hwnd) {
  const LRESULT length = ::SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied = ::SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(length + 1),
                                        reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

std::optional<ControlId> Named(const std::string& name) {
  return zuno::form::IdByName(name);
}

// The table's name of a control window, or its class for one the table does not name.
std::string NameOf(HWND hwnd) {
  const int id = ::GetDlgCtrlID(hwnd);
  for (const ControlSpec& spec : zuno::form::Layout())
    if (static_cast<int>(spec.id) == id) return std::string(spec.name);
  wchar_t cls[64] = {};
  ::GetClassNameW(hwnd, cls, 64);
  return "(" + Utf8(cls) + ")";
}

// The page (a tab sheet's panel) a control of the table lies on; kEnd for none.
ControlId PageOf(ControlId id) {
  for (ControlId at = id; at != ControlId::kEnd;) {
    const ControlSpec& spec = zuno::form::Spec(at);
    if (spec.parent != ControlId::kEnd &&
        zuno::form::Spec(spec.parent).kind == ControlKind::kTabSheet)
      return at;
    at = spec.parent;
  }
  return ControlId::kEnd;
}

HWND FocusedIn(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(main, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// A speed button is no tab stop, and a press on it leaves the focus where it was; released
// outside it, the press clicks nothing.
int SpeedButtonsTakeNoFocus(HWND main) {
  int problems = 0;
  for (const ControlSpec& spec : zuno::form::Layout()) {
    if (spec.kind != ControlKind::kSpeedButton) continue;
    HWND button = Control(main, spec.id);
    if (button == nullptr) continue;
    const std::string name(spec.name);
    if ((::GetWindowLongPtrW(button, GWL_STYLE) & WS_TABSTOP) != 0) {
      Print("tab-order: " + name + " is a tab stop");
      ++problems;
    }
    const HWND before = FocusedIn(main);
    ::SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    const HWND during = FocusedIn(main);
    ::SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(0xFFF0, 0xFFF0));  // (-16, -16)
    if (during != before) {
      Print("tab-order: a press on " + name + " moved the focus to " +
            (during != nullptr ? NameOf(during) : std::string("nothing")));
      ++problems;
    }
  }
  return problems;
}

// Each page's tab stops in the order the dialog manager walks them (its children's
// z-order), held against the table's tab order.
int TabOrder(HWND main) {
  int problems = 0;
  int pages = 0;
  for (const ControlSpec& page : zuno::form::Layout()) {
    if (page.kind != ControlKind::kPanel || page.parent == ControlId::kEnd ||
        zuno::form::Spec(page.parent).kind != ControlKind::kTabSheet)
      continue;
    ++pages;
    std::vector<std::pair<int, std::string>> table;
    for (const ControlSpec& spec : zuno::form::Layout())
      if (spec.tabOrder >= 0 && spec.id != page.id && PageOf(spec.id) == page.id)
        table.emplace_back(spec.tabOrder, std::string(spec.name));
    std::sort(table.begin(), table.end());
    std::string wanted;
    for (const auto& entry : table) wanted += (wanted.empty() ? "" : " ") + entry.second;
    std::string walked;
    HWND pageWindow = Control(main, page.id);
    for (HWND c = pageWindow != nullptr ? ::GetWindow(pageWindow, GW_CHILD) : nullptr; c != nullptr;
         c = ::GetWindow(c, GW_HWNDNEXT)) {
      if ((::GetWindowLongPtrW(c, GWL_STYLE) & WS_TABSTOP) == 0) continue;
      walked += (walked.empty() ? "" : " ") + NameOf(c);
    }
    if (walked != wanted) {
      Print("tab-order: " + std::string(page.name) + ": " + walked + "; the table: " + wanted);
      ++problems;
    }
  }
  problems += SpeedButtonsTakeNoFocus(main);
  Print("tab-order: " + std::to_string(pages) + " pages, " + std::to_string(problems) +
        " problems");
  return problems == 0 ? 0 : 1;
}

BOOL CALLBACK CountMainWindows(HWND hwnd, LPARAM param) {
  wchar_t cls[32] = {};
  ::GetClassNameW(hwnd, cls, 32);
  if (std::wstring(cls) == L"TMainForm" && ::IsWindowVisible(hwnd))
    ++*reinterpret_cast<int*>(param);
  return TRUE;
}

// The control that has the keyboard in the window's thread: "NAME enabled|disabled", or
// "none".
int Focus(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(main, nullptr), &info) ||
      info.hwndFocus == nullptr) {
    Print("none");
    return 0;
  }
  Print(NameOf(info.hwndFocus) + (::IsWindowEnabled(info.hwndFocus) ? " enabled" : " disabled"));
  return 0;
}

bool WaitFor(int ms, const auto& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A modal box or dialog of the program (class #32770): any, for a wait until none is up.
HWND Box() {
  return ::FindWindowW(L"#32770", nullptr);
}

BOOL CALLBACK CollectStatic(HWND hwnd, LPARAM param) {
  wchar_t cls[32] = {};
  ::GetClassNameW(hwnd, cls, 32);
  if (std::wstring(cls) == L"Static") *reinterpret_cast<std::wstring*>(param) += Text(hwnd);
  return TRUE;
}

BOOL CALLBACK FindFileNameEdit(HWND hwnd, LPARAM param) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  const int id = ::GetDlgCtrlID(hwnd);
  if (std::wstring(cls) != L"Edit" || (id != 1148 && id != 1152)) return TRUE;
  *reinterpret_cast<HWND*>(param) = hwnd;
  return FALSE;
}

HWND FileNameEdit(HWND dialog) {
  HWND found = nullptr;
  ::EnumChildWindows(dialog, FindFileNameEdit, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The dialogs up now (top-level #32770 windows), each either a file dialog (it has a file
// name box) or a message box. A step waits for the kind it needs, so that a file dialog
// still closing is never read as the question that follows it.
struct Dialogs {
  std::vector<HWND> all;
};

BOOL CALLBACK CollectDialog(HWND hwnd, LPARAM param) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (std::wstring(cls) == L"#32770" && ::IsWindowVisible(hwnd))
    reinterpret_cast<Dialogs*>(param)->all.push_back(hwnd);
  return TRUE;
}

HWND FileDialog() {
  Dialogs up;
  ::EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&up));
  for (HWND dialog : up.all)
    if (FileNameEdit(dialog) != nullptr) return dialog;
  return nullptr;
}

// A message box, with that caption when one is given.
HWND MessageBoxUp(const std::wstring& caption = {}) {
  Dialogs up;
  ::EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&up));
  for (HWND dialog : up.all)
    if (FileNameEdit(dialog) == nullptr && (caption.empty() || Text(dialog) == caption))
      return dialog;
  return nullptr;
}

BOOL CALLBACK ListChild(HWND hwnd, LPARAM) {
  wchar_t cls[64] = {};
  ::GetClassNameW(hwnd, cls, 64);
  Print(std::to_string(::GetDlgCtrlID(hwnd)) + " " + Utf8(cls) + " " + Utf8(Text(hwnd)));
  return TRUE;
}

std::wstring BoxText(HWND box) {
  std::wstring all;
  ::EnumChildWindows(box, CollectStatic, reinterpret_cast<LPARAM>(&all));
  return all;
}

// The screen's dots an inch the window laid itself out for: the table's size of the window
// scaled by it is the window's client area (one step of DPI changes its width by 7 pixels).
int g_dpi = 96;

int WindowDpi(HWND main) {
  const ControlSpec& form = zuno::form::Spec(ControlId::kMainForm);
  RECT client{};
  ::GetClientRect(main, &client);
  for (int dpi = 96; dpi <= 480; ++dpi)
    if (::MulDiv(form.width, dpi, 96) == client.right &&
        ::MulDiv(form.height, dpi, 96) == client.bottom)
      return dpi;
  return 96;
}

// A length of the table as the window lays it out.
int Px(int length) {
  return ::MulDiv(length, g_dpi, 96);
}

// Where the window puts a control: within its page (or the window), offset by the group
// boxes it lies in, as the table gives it.
POINT ExpectedOrigin(const ControlSpec& spec) {
  POINT at{Px(spec.left), Px(spec.top)};
  for (ControlId p = spec.parent; p != ControlId::kEnd;) {
    const ControlSpec& parent = zuno::form::Spec(p);
    if (parent.kind != ControlKind::kGroupBox) break;
    at.x += Px(parent.left);
    at.y += Px(parent.top);
    p = parent.parent;
  }
  return at;
}

int Layout(HWND main) {
  int problems = 0;
  int checked = 0;
  for (const ControlSpec& spec : zuno::form::Layout()) {
    if (spec.id == ControlId::kFormSelectCode || spec.parent == ControlId::kFormSelectCode)
      continue;
    switch (spec.kind) {
      case ControlKind::kForm:
      case ControlKind::kTabSheet:
      case ControlKind::kPopupMenu:
      case ControlKind::kMenuItem: continue;
      default: break;
    }
    HWND hwnd = Control(main, spec.id);
    const std::string name(spec.name);
    if (hwnd == nullptr) {
      Print("layout: " + name + " is missing");
      ++problems;
      continue;
    }
    ++checked;
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    ::MapWindowPoints(nullptr, ::GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
    const bool page = spec.kind == ControlKind::kPanel &&
                      zuno::form::Spec(spec.parent).kind == ControlKind::kTabSheet;
    if (!page) {
      const POINT at = ExpectedOrigin(spec);
      const int height = r.bottom - r.top;
      // A drop-down list's window also holds its dropped list: its visible height is the
      // edit part's, which the system sets from the font.
      const bool combo =
          spec.kind == ControlKind::kDropDownList || spec.kind == ControlKind::kComboBox;
      const bool sized = spec.width > 0 && !combo;
      // A status bar takes the height its font gives it, at the bottom of its window.
      if (spec.kind == ControlKind::kStatusBar) {
        RECT parent{};
        ::GetClientRect(::GetParent(hwnd), &parent);
        if (r.left != at.x || r.right - r.left != Px(spec.width) || r.bottom != parent.bottom) {
          Print("layout: " + name + " is not along the window's bottom");
          ++problems;
        }
      } else if (r.left != at.x || r.top != at.y ||
                 (sized && (r.right - r.left != Px(spec.width) || height != Px(spec.height))) ||
                 (spec.width > 0 && combo && r.right - r.left != Px(spec.width))) {
        char line[256];
        std::snprintf(line, sizeof line, "layout: %s at %ld,%ld %ldx%ld, expected %ld,%ld %dx%d",
                      name.c_str(), r.left, r.top, r.right - r.left, r.bottom - r.top, at.x, at.y,
                      Px(spec.width), Px(spec.height));
        Print(line);
        ++problems;
      }
    }
    const bool captioned =
        spec.kind == ControlKind::kButton || spec.kind == ControlKind::kCheckBox ||
        spec.kind == ControlKind::kGroupBox || spec.kind == ControlKind::kLabel ||
        spec.kind == ControlKind::kLink || spec.kind == ControlKind::kEdit ||
        spec.kind == ControlKind::kSpeedButton;
    if (captioned && Utf8(Text(hwnd)) != std::string(spec.text)) {
      Print("layout: " + name + " reads \"" + Utf8(Text(hwnd)) + "\"");
      ++problems;
    }
    if ((::IsWindowEnabled(hwnd) != FALSE) != spec.enabled) {
      Print("layout: " + name + (spec.enabled ? " is disabled" : " is enabled"));
      ++problems;
    }
  }
  Print("layout: " + std::to_string(checked) + " controls at " + std::to_string(g_dpi) + " DPI, " +
        std::to_string(problems) + " problems");
  return problems == 0 ? 0 : 1;
}

// Whether every caption and entry fits its control at the table's size, measured in the
// window's own typeface (the probe runs on the same system, with the same fonts).
int Fit(HWND main) {
  HDC dc = ::CreateCompatibleDC(nullptr);
  int problems = 0;
  std::map<int, HFONT> fonts;
  const auto width = [&](std::string_view text, const zuno::form::Font& font) {
    HFONT& f = fonts[font.pixels * 2 + (font.bold ? 1 : 0)];
    if (f == nullptr)
      f = ::CreateFontW(-(font.pixels * g_dpi / 96), 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL,
                        FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                        L"Tahoma");
    ::SelectObject(dc, f);
    const std::wstring wide = Wide(std::string(text));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    return static_cast<int>(size.cx);
  };
  const auto check = [&](const ControlSpec& spec, std::string_view text, int room) {
    const int needed = width(text, spec.font);
    if (needed <= room) return;
    Print("fit: " + std::string(spec.name) + ": \"" + std::string(text) + "\" needs " +
          std::to_string(needed) + " px of " + std::to_string(room));
    ++problems;
  };
  int checked = 0;
  for (const ControlSpec& spec : zuno::form::Layout()) {
    switch (spec.kind) {
      // A push button draws its caption inside its 2-pixel edges.
      case ControlKind::kButton: check(spec, spec.text, Px(spec.width) - Px(4)); break;
      case ControlKind::kCheckBox: check(spec, spec.text, Px(spec.width) - Px(18)); break;
      case ControlKind::kGroupBox: check(spec, spec.text, Px(spec.width) - Px(16)); break;
      case ControlKind::kLabel:
        // A word-wrapped label is drawn line by line, each centred in its width; a line
        // wider than that is drawn narrower (counted, not failed).
        if (!spec.wordWrap) continue;
        for (const std::string& line : zuno::form::CentredLines(spec.text))
          if (width(line, spec.font) > Px(spec.width))
            Print("fit-note: " + std::string(spec.name) + ": \"" + line + "\" is drawn narrower");
        break;
      case ControlKind::kDropDownList:
      case ControlKind::kComboBox: {
        // Every entry fits the dropped list, beside its scroll bar. (A drop-down list draws
        // an entry wider than its face narrower; those are counted, not failed.)
        HWND combo = Control(main, spec.id);
        const int dropped = static_cast<int>(::SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0));
        // The face: the box less its arrow, its sunken edges and the text's margin.
        const int face = Px(spec.width) - ::GetSystemMetrics(SM_CXVSCROLL) - Px(4) - Px(3);
        for (std::string_view item : spec.items) {
          check(spec, item, dropped - ::GetSystemMetrics(SM_CXVSCROLL) - 4);
          if (spec.kind == ControlKind::kDropDownList && width(item, spec.font) > face) {
            Print("fit-note: " + std::string(spec.name) + ": \"" + std::string(item) +
                  "\" is drawn narrower on its face");
          } else if (spec.kind == ControlKind::kComboBox) {
            check(spec, item, face);
          }
        }
        break;
      }
      case ControlKind::kListView:
        for (size_t c = 0; c < spec.columns.size(); ++c) {
          check(spec, spec.columns[c].caption, Px(spec.columns[c].width) - Px(12));
          if (c == 0)
            for (std::string_view row : spec.items)
              check(spec, row, Px(spec.columns[c].width) - Px(6));
        }
        break;
      default: continue;
    }
    ++checked;
  }
  for (auto& [key, font] : fonts) ::DeleteObject(font);
  ::DeleteDC(dc);
  Print("fit: " + std::to_string(checked) + " controls, " + std::to_string(problems) + " clipped");
  return problems == 0 ? 0 : 1;
}

// How long a window takes to answer a message another process sends it, in milliseconds.
double AnswerMs(HWND window) {
  const auto t0 = std::chrono::steady_clock::now();
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

constexpr wchar_t kIdleClass[] = L"ZunoIdleWindow";

// The floor of the answer times: a window that does nothing but answer, in a process of its
// own (as the program's window is to the probe), on the same system under the same load.
class IdleWindow {
 public:
  ~IdleWindow() {
    if (process_.hProcess == nullptr) return;
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0)
      ::TerminateProcess(process_.hProcess, 1);
    ::CloseHandle(process_.hProcess);
    ::CloseHandle(process_.hThread);
  }
  bool Start() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" idle-window";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process_))
      return false;
    return WaitFor(30000,
                   [this] { return (window_ = ::FindWindowW(kIdleClass, nullptr)) != nullptr; });
  }
  HWND window() const { return window_; }

 private:
  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
};

LRESULT CALLBACK IdleProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

int RunIdleWindow() {
  WNDCLASSW c{};
  c.lpfnWndProc = IdleProc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = kIdleClass;
  if (!::RegisterClassW(&c)) return 1;
  HWND window = ::CreateWindowExW(0, kIdleClass, L"idle", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, c.hInstance, nullptr);
  if (window == nullptr) return 1;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& command = args[0];
  const auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (command == "idle-window") return RunIdleWindow();
  if (command == "wait-window") {
    return WaitFor(std::stoi(arg(1)),
                   [] { return MainWindow() != nullptr && ::IsWindowVisible(MainWindow()); })
               ? 0
               : 1;
  }
  if (command == "instances") {  // how many windows of the program are up
    int count = 0;
    ::EnumWindows(CountMainWindows, reinterpret_cast<LPARAM>(&count));
    Print(std::to_string(count));
    return 0;
  }
  if (command == "wait-gone-box") {  // MS: until no box or dialog of the program is up
    return WaitFor(std::stoi(arg(1)), [] { return Box() == nullptr; }) ? 0 : 1;
  }
  if (command == "wait-gone") {
    return WaitFor(std::stoi(arg(1)),
                   [] { return MainWindow() == nullptr || !::IsWindowVisible(MainWindow()); })
               ? 0
               : 1;
  }
  if (command == "wait-exit") {  // MS: until the program has ended, not only its window
    // The program holds its named mutex for as long as its process lives; an installer
    // that finds it refuses to run.
    return WaitFor(std::stoi(arg(1)),
                   [] {
                     HANDLE running = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\ZUNO_Updater");
                     if (running == nullptr) return true;
                     ::CloseHandle(running);
                     return false;
                   })
               ? 0
               : 1;
  }
  if (command == "wait-input") {  // the program's input box is up
    return WaitFor(std::stoi(arg(1)),
                   [] { return ::FindWindowW(L"ZunoInputBox", nullptr) != nullptr; })
               ? 0
               : 1;
  }
  if (command == "picker") {  // the picker as the table gives it; its names
    HWND picker = nullptr;
    if (!WaitFor(10000,
                 [&] { return (picker = ::FindWindowW(L"TFormSelectCode", nullptr)) != nullptr; }))
      return 1;
    const ControlSpec& window = zuno::form::Spec(ControlId::kFormSelectCode);
    const ControlSpec& list = zuno::form::Spec(ControlId::kLbCodes);
    HWND codes = ::GetDlgItem(picker, static_cast<int>(ControlId::kLbCodes));
    RECT client{}, r{};
    ::GetClientRect(picker, &client);
    ::GetWindowRect(codes, &r);
    ::MapWindowPoints(nullptr, picker, reinterpret_cast<POINT*>(&r), 2);
    const int itemHeight = static_cast<int>(::SendMessageW(codes, LB_GETITEMHEIGHT, 0, 0));
    int problems = 0;
    const auto expect = [&](const char* what, long got, long wanted) {
      if (got == wanted) return;
      Print(std::string("picker: ") + what + " " + std::to_string(got) + ", expected " +
            std::to_string(wanted));
      ++problems;
    };
    expect("width", client.right, window.width);
    expect("height", client.bottom, window.height);
    expect("list left", r.left, list.left);
    expect("list top", r.top, list.top);
    expect("list width", r.right - r.left, list.width);
    expect("list height", r.bottom - r.top, list.height);
    expect("item height", itemHeight, list.itemHeight);
    if (Utf8(Text(picker)) != std::string(window.text)) {
      Print("picker: caption " + Utf8(Text(picker)));
      ++problems;
    }
    Print("picker: " + std::to_string(problems) + " problems");
    return problems == 0 ? 0 : 1;
  }
  if (command == "pick") {  // INDEX: a double click on the picker's entry
    HWND picker = ::FindWindowW(L"TFormSelectCode", nullptr);
    if (picker == nullptr) return 1;
    HWND codes = ::GetDlgItem(picker, static_cast<int>(ControlId::kLbCodes));
    ::SendMessageW(codes, LB_SETCURSEL, static_cast<WPARAM>(std::stoi(arg(1))), 0);
    ::PostMessageW(picker, WM_COMMAND,
                   MAKEWPARAM(static_cast<WORD>(ControlId::kLbCodes), LBN_DBLCLK),
                   reinterpret_cast<LPARAM>(codes));
    return 0;
  }
  if (command == "input") {  // TEXT: types into the program's input box and presses OK
    HWND box = nullptr;
    if (!WaitFor(10000, [&] { return (box = ::FindWindowW(L"ZunoInputBox", nullptr)) != nullptr; }))
      return 1;
    HWND edit = ::GetDlgItem(box, 1200);
    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(arg(1)).c_str()));
    ::PostMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    return 0;
  }
  if (command == "children") {  // the children of the box: ID, class, text
    HWND box = Box();
    if (box == nullptr) return 1;
    ::EnumChildWindows(box, ListChild, 0);
    return 0;
  }
  if (command == "file") {  // PATH: answers an open or save dialog with the path
    HWND dialog = nullptr;
    HWND name = nullptr;
    if (!WaitFor(15000, [&] {
          dialog = FileDialog();
          // The file name box: an edit (1152), or the edit inside a combo box (1148).
          name = dialog != nullptr ? FileNameEdit(dialog) : nullptr;
          return name != nullptr;
        }))
      return 1;
    ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(arg(1)).c_str()));
    ::PostMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    // Gone before this returns: a box the program shows next must not be taken for it.
    return WaitFor(15000, [&] { return ::IsWindow(dialog) == FALSE; }) ? 0 : 1;
  }
  if (command == "fit") {
    HWND main = MainWindow();
    if (main == nullptr) return 1;
    g_dpi = WindowDpi(main);
    return Fit(main);
  }
  if (command == "box") {  // MS [CAPTION]: wait for a message box that shows a text (with
                           // that caption, if given), print the text
    const std::wstring caption = Wide(arg(2));
    std::wstring text;
    if (!WaitFor(std::stoi(arg(1)), [&] {
          HWND box = MessageBoxUp(caption);
          text = box != nullptr ? BoxText(box) : std::wstring();
          return !text.empty();
        }))
      return 1;
    Print(Utf8(text));
    return 0;
  }
  if (command == "file-dialog") {  // MS: wait for a file dialog, print its caption
    HWND dialog = nullptr;
    if (!WaitFor(std::stoi(arg(1)), [&] { return (dialog = FileDialog()) != nullptr; })) return 1;
    Print(Utf8(Text(dialog)));
    return 0;
  }
  if (command == "answer") {  // ID: presses a box's button (1 OK, 2 Cancel, 6 Yes, 7 No)
    HWND box = MessageBoxUp();
    if (box == nullptr) return 1;
    const int button = std::stoi(arg(1));
    return ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                          reinterpret_cast<LPARAM>(::GetDlgItem(box, button)))
               ? 0
               : 1;
  }
  HWND main = MainWindow();
  if (main == nullptr) {
    Print("probe: the window is not there");
    return 1;
  }
  g_dpi = WindowDpi(main);
  if (command == "layout") return Layout(main);
  if (command == "tab-order") return TabOrder(main);
  if (command == "focus") return Focus(main);
  if (command == "window-enabled") {  // whether the main window takes input now
    Print(::IsWindowEnabled(main) ? "1" : "0");
    return 0;
  }
  if (command == "close") return ::PostMessageW(main, WM_CLOSE, 0, 0) ? 0 : 1;
  if (command == "minimize") return ::ShowWindow(main, SW_MINIMIZE) >= 0 ? 0 : 1;
  if (command == "iconic") {
    Print(::IsIconic(main) ? "1" : "0");
    return 0;
  }
  if (command == "query-end-session") {  // what the window answers to a log-off: 1 may end
    DWORD_PTR answer = 0;
    if (!::SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF),
                               SMTO_ABORTIFHUNG, 5000, &answer))
      return 1;
    Print(answer != 0 ? "1" : "0");
    return 0;
  }
  if (command == "tab") {  // N: the page, as a click on its tab shows it
    HWND tabs = Control(main, ControlId::kWww);
    ::SendMessageW(tabs, TCM_SETCURFOCUS, static_cast<WPARAM>(std::stoi(arg(1))), 0);
    // Painted before this returns: a picture taken next shows the page.
    ::RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    return static_cast<int>(::SendMessageW(tabs, TCM_GETCURSEL, 0, 0)) == std::stoi(arg(1)) ? 0 : 1;
  }
  if (command == "rect") {  // the window's screen rectangle: X Y WIDTH HEIGHT
    RECT r{};
    ::GetWindowRect(main, &r);
    char line[80];
    std::snprintf(line, sizeof line, "%ld %ld %ld %ld", r.left, r.top, r.right - r.left,
                  r.bottom - r.top);
    Print(line);
    return 0;
  }
  if (command == "roundtrip") {  // MS [floor]: the longest answer to a message over MS
                                 // milliseconds; with "floor", an idle window's beside it
    const bool floor = arg(2) == "floor";
    IdleWindow idle;
    if (floor && !idle.Start()) {
      Print("probe: the idle window did not come up");
      return 1;
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(arg(1)));
    double longest = 0;
    double idleLongest = 0;
    while (std::chrono::steady_clock::now() < end) {
      longest = std::max(longest, AnswerMs(main));
      if (floor) idleLongest = std::max(idleLongest, AnswerMs(idle.window()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char line[64];
    if (floor) {
      std::snprintf(line, sizeof line, "%.1f %.1f", longest, idleLongest);
    } else {
      std::snprintf(line, sizeof line, "%.1f", longest);
    }
    Print(line);
    return 0;
  }
  if (command == "memo") {
    std::wstring text = Text(Control(main, ControlId::kMemo));
    std::erase(text, L'\r');
    Print(Utf8(text));
    return 0;
  }
  if (command == "wait-memo") {  // TEXT MS: until the log holds TEXT
    const std::wstring wanted = Wide(arg(1));
    HWND memo = Control(main, ControlId::kMemo);
    return WaitFor(std::stoi(arg(2)), [&] { return Text(memo).find(wanted) != std::wstring::npos; })
               ? 0
               : 1;
  }
  const auto id = Named(arg(1));
  if (!id) {
    Print("probe: no control " + arg(1));
    return 2;
  }
  if (command == "menu") {  // a menu item of the window, as a pick in its menu sends it
    return ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(*id), 0), 0) ? 0 : 1;
  }
  HWND hwnd = Control(main, *id);
  if (hwnd == nullptr) {
    Print("probe: " + arg(1) + " not found");
    return 1;
  }
  if (command == "click") return ::PostMessageW(hwnd, BM_CLICK, 0, 0) ? 0 : 1;
  if (command ==
      "select") {  // NAME INDEX: picks an entry, with the notification a user's pick sends
    const int index = std::stoi(arg(2));
    const bool list = zuno::form::Spec(*id).kind == ControlKind::kListBox;
    ::SendMessageW(hwnd, list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::SendMessageW(::GetParent(hwnd), WM_COMMAND,
                   MAKEWPARAM(static_cast<WORD>(*id), list ? LBN_SELCHANGE : CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(hwnd));
    return 0;
  }
  if (command == "items") {  // the entries of a list
    const bool list = zuno::form::Spec(*id).kind == ControlKind::kListBox;
    const int count =
        static_cast<int>(::SendMessageW(hwnd, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      const LRESULT length =
          ::SendMessageW(hwnd, list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
      std::wstring text(static_cast<size_t>(length) + 1, L'\0');
      ::SendMessageW(hwnd, list ? LB_GETTEXT : CB_GETLBTEXT, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<size_t>(length));
      Print(Utf8(text));
    }
    return 0;
  }
  if (command == "text") {
    Print(Utf8(Text(hwnd)));
    return 0;
  }
  if (command == "screen") {  // NAME [X Y]: a point of the control on the screen (its middle)
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    const long x = args.size() > 3 ? r.left + std::stol(arg(2)) : (r.left + r.right) / 2;
    const long y = args.size() > 3 ? r.top + std::stol(arg(3)) : (r.top + r.bottom) / 2;
    Print(std::to_string(x) + " " + std::to_string(y));
    return 0;
  }
  if (command == "cell") {  // NAME ROW COLUMN: a list view's text, read in the window's process
    DWORD process = 0;
    ::GetWindowThreadProcessId(hwnd, &process);
    HANDLE target =
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process);
    if (target == nullptr) return 1;
    constexpr size_t kChars = 256;
    auto* remote = static_cast<uint8_t*>(::VirtualAllocEx(
        target, nullptr, sizeof(LVITEMW) + kChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
    LVITEMW item{};
    item.iSubItem = std::stoi(arg(3));
    item.cchTextMax = kChars;
    item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
    ::WriteProcessMemory(target, remote, &item, sizeof item, nullptr);
    const LRESULT length =
        ::SendMessageW(hwnd, LVM_GETITEMTEXTW, static_cast<WPARAM>(std::stoi(arg(2))),
                       reinterpret_cast<LPARAM>(remote));
    std::wstring text(kChars, L'\0');
    ::ReadProcessMemory(target, remote + sizeof(LVITEMW), text.data(), kChars * sizeof(wchar_t),
                        nullptr);
    text.resize(static_cast<size_t>(std::max<LRESULT>(0, std::min<LRESULT>(length, kChars))));
    ::VirtualFreeEx(target, remote, 0, MEM_RELEASE);
    ::CloseHandle(target);
    Print(Utf8(text));
    return 0;
  }
  if (command == "fill") {  // NAME N: the control's text made N characters long, in lines
    std::wstring text;
    for (size_t n = std::stoul(arg(2)); text.size() < n;) text += L"0123456789012345678\r\n";
    text.resize(std::stoul(arg(2)));
    return ::SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) ? 0 : 1;
  }
  if (command == "set-text")
    return ::SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(arg(2)).c_str())) ? 0
                                                                                               : 1;
  if (command == "enabled") {
    Print(::IsWindowEnabled(hwnd) ? "1" : "0");
    return 0;
  }
  if (command == "wait-enabled") {  // NAME 0|1 MS
    const bool wanted = arg(2) == "1";
    return WaitFor(std::stoi(arg(3)), [&] { return (::IsWindowEnabled(hwnd) != FALSE) == wanted; })
               ? 0
               : 1;
  }
  if (command == "check") {
    ::SendMessageW(hwnd, BM_SETCHECK, arg(2) == "1" ? BST_CHECKED : BST_UNCHECKED, 0);
    return 0;
  }
  Print("probe: unknown command " + command);
  return 2;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  try {
    return Run(args);
  } catch (const std::exception& e) {
    Print(std::string("probe: ") + e.what());
    return 2;
  }
}
