#include "frontends/win32/main_window.h"

#include <commctrl.h>
#include <richedit.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "frontends/win32/message_times.h"
#include "frontends/win32/win32_text.h"
#include "manager/link/library_binding.h"
#include "platform/windows/win32_hid_access.h"
#include "platform/windows/win32_library_loader.h"

namespace zuno::win32 {
namespace {

using form::ControlId;
using form::ControlKind;
using form::ControlSpec;

// The reason Windows shows beside the program while it holds up the end of the session;
// empty: none any more. Vista and later have the two routines; XP has neither (bound at
// run time, so that the program still starts there) and only the refusal counts.
void SetSessionEndReason(HWND hwnd, const std::wstring& reason) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  if (reason.empty()) {
    using DestroyFn = BOOL(WINAPI*)(HWND);
    if (auto destroy =
            std::bit_cast<DestroyFn>(::GetProcAddress(user32, "ShutdownBlockReasonDestroy")))
      destroy(hwnd);
    return;
  }
  using CreateFn = BOOL(WINAPI*)(HWND, LPCWSTR);
  if (auto create = std::bit_cast<CreateFn>(::GetProcAddress(user32, "ShutdownBlockReasonCreate")))
    create(hwnd, reason.c_str());
}

constexpr const wchar_t* kWindowClass = L"TMainForm";
constexpr const wchar_t* kPanelClass = L"ZunoPanel";
// A link's hover: wParam 1 when the mouse came over it, 0 when it left; lParam the link.
constexpr UINT kLinkHover = WM_APP + 3;

ControlId IdOf(WPARAM wParam) {
  return static_cast<ControlId>(LOWORD(wParam));
}

HMENU MenuId(ControlId id) {
  return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
}

// On Windows the HID side is the system's hid.dll; the USB access library lies beside the
// program.
class Win32Libraries final : public form::AdapterLibraries {
 public:
  explicit Win32Libraries(std::string folder) : folder_(std::move(folder)) {}
  std::unique_ptr<HidAccess> BindHid() override { return LoadWin32HidAccess(loader_); }
  std::unique_ptr<UsbAccess> BindUsb() override { return LoadUsbLibrary(loader_, folder_); }
  std::string HidLocation() const override { return SystemHidLibraryPath(); }
  std::string UsbLocation() const override { return LibraryPath(folder_, kUsbLibraryFile); }

 private:
  Win32LibraryLoader loader_;
  std::string folder_;
};

COLORREF ColourOf(const form::Font& font) {
  return font.colour == form::Font::kWindowText ? ::GetSysColor(COLOR_WINDOWTEXT)
                                                : static_cast<COLORREF>(font.colour);
}

// The warning sign of the Update tab: a red triangle with a white exclamation mark.
void DrawWarningSign(HDC dc, const RECT& r, const Dpi& dpi) {
  const int w = std::min<int>(dpi.Px(150), r.right - r.left);
  const int h = std::min<int>(dpi.Px(125), r.bottom - r.top);
  const int edge = dpi.Px(4);
  const POINT triangle[3] = {{w / 2, edge}, {w - edge, h - edge}, {edge, h - edge}};
  HPEN pen = ::CreatePen(PS_SOLID, edge, RGB(150, 0, 0));
  HBRUSH red = ::CreateSolidBrush(RGB(220, 20, 20));
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  HGDIOBJ oldBrush = ::SelectObject(dc, red);
  ::Polygon(dc, triangle, 3);
  ::SelectObject(dc, ::GetStockObject(WHITE_BRUSH));
  ::SelectObject(dc, ::GetStockObject(NULL_PEN));
  const int cx = w / 2;
  const int bar = dpi.Px(7);
  const int dot = dpi.Px(8);
  ::RoundRect(dc, cx - bar, h * 30 / 100, cx + bar, h * 68 / 100, dpi.Px(10), dpi.Px(10));
  ::Ellipse(dc, cx - dot, h * 80 / 100 - dot, cx + dot, h * 80 / 100 + dot);
  ::SelectObject(dc, oldPen);
  ::SelectObject(dc, oldBrush);
  ::DeleteObject(pen);
  ::DeleteObject(red);
}

// The About tab's banner: the name on a blue field.
void DrawBanner(HDC dc, const RECT& r, HFONT title, const Dpi& dpi) {
  HBRUSH sky = ::CreateSolidBrush(RGB(24, 60, 120));
  ::FillRect(dc, &r, sky);
  ::DeleteObject(sky);
  HGDIOBJ old = ::SelectObject(dc, title);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, RGB(255, 255, 255));
  RECT text = r;
  text.left += dpi.Px(120);
  ::DrawTextW(dc, L"ZUNO", -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  ::SelectObject(dc, old);
}

// Where `text` in the font selected into `dc` is wider than `room`: a narrower cut of that
// font, selected into `dc`, which the caller deletes; every letter stays readable and none is
// cut off (Wine's Tahoma is wider than the one the form was laid out for). Null where it
// fits.
HFONT SelectNarrowerIfWider(HDC dc, const std::wstring& text, int room) {
  SIZE size{};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  if (size.cx <= room || room <= 0) return nullptr;
  LOGFONTW shape{};
  ::GetObjectW(::GetCurrentObject(dc, OBJ_FONT), sizeof shape, &shape);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  shape.lfWidth = std::max<LONG>(1, metrics.tmAveCharWidth * room / size.cx);
  HFONT narrow = ::CreateFontIndirectW(&shape);
  ::SelectObject(dc, narrow);
  return narrow;
}

// A link tells the main window when the mouse comes over it and when it leaves.
LRESULT CALLBACK LinkProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR owner) {
  if (message == WM_MOUSEMOVE) {
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
    ::TrackMouseEvent(&track);
    ::SendMessageW(reinterpret_cast<HWND>(owner), kLinkHover, 1, reinterpret_cast<LPARAM>(hwnd));
  } else if (message == WM_MOUSELEAVE) {
    ::SendMessageW(reinterpret_cast<HWND>(owner), kLinkHover, 0, reinterpret_cast<LPARAM>(hwnd));
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

// A speed button clicks as a button does, but a press takes no focus (a button's own press
// does, and a focus moved back at once would end the press): the press and release are
// tracked here, and the click reaches the parent as a button's would.
LRESULT CALLBACK SpeedButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR) {
  const auto inside = [hwnd, lParam] {
    RECT r{};
    ::GetClientRect(hwnd, &r);
    const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    return ::PtInRect(&r, at) != FALSE;
  };
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      ::SetCapture(hwnd);
      ::SendMessageW(hwnd, BM_SETSTATE, TRUE, 0);
      return 0;
    case WM_MOUSEMOVE:
      if (::GetCapture() == hwnd) ::SendMessageW(hwnd, BM_SETSTATE, inside() ? TRUE : FALSE, 0);
      return 0;
    case WM_LBUTTONUP:
      if (::GetCapture() == hwnd) {
        const bool click = inside();
        ::ReleaseCapture();  // WM_CAPTURECHANGED raises the face
        if (click)
          ::SendMessageW(::GetParent(hwnd), WM_COMMAND,
                         MAKEWPARAM(::GetDlgCtrlID(hwnd), BN_CLICKED),
                         reinterpret_cast<LPARAM>(hwnd));
      }
      return 0;
    case WM_CAPTURECHANGED: ::SendMessageW(hwnd, BM_SETSTATE, FALSE, 0); return 0;
    default: break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

// The log's right-click goes to the main window, which shows the form's menu.
std::wstring ComboText(HWND combo, int index) {
  const LRESULT length = ::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(length));
  return text;
}

LRESULT CALLBACK MemoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR owner) {
  if (message == WM_CONTEXTMENU)
    return ::SendMessageW(reinterpret_cast<HWND>(owner), message, reinterpret_cast<WPARAM>(hwnd),
                          lParam);
  if (message == WM_GETDLGCODE) {
    // A multi-line edit wants every key, Tab and Escape too: Tab would stop in the log, and
    // Escape there closes the edit's top window (the program). The log keeps its arrows;
    // Tab and Escape go to the dialog manager.
    return ::DefSubclassProc(hwnd, message, wParam, lParam) & ~(DLGC_WANTALLKEYS | DLGC_WANTTAB);
  }
  if ((message == WM_KEYDOWN || message == WM_CHAR) && wParam == VK_ESCAPE) return 0;
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace

void MemoLines::AppendAtEnd(const std::wstring& text) {
  MessageTimes::Scope timed("view Memo append", nullptr, 0);
  // The end as the control counts it (a rich edit control's line break is one character,
  // its text length counts two): past the end, a selection stops there.
  const int end = ::GetWindowTextLengthW(memo_);
  ::SendMessageW(memo_, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  ::SendMessageW(memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  ::SendMessageW(memo_, EM_SCROLLCARET, 0, 0);
}

void MemoLines::Clear() {
  MessageTimes::Scope timed("view Memo clear", nullptr, 0);
  // Emptying a long log takes Wine's rich edit control some 100 ms (a workshop's day, or
  // 40,000 characters), during which the window answers nothing; a fresh control in its
  // place takes some 15.
  constexpr int kLongLog = 4096;
  if (renew_ && ::GetWindowTextLengthW(memo_) > kLongLog) {
    memo_ = renew_(memo_);
    return;
  }
  ::SetWindowTextW(memo_, L"");
}

void MemoLines::AddLine(std::string_view text) {
  AppendAtEnd(Empty() ? Wide(text) : L"\r\n" + Wide(text));
}

void MemoLines::ExtendLastLine(std::string_view text) {
  AppendAtEnd(Wide(text));
}

MainWindow::MainWindow(HINSTANCE instance, std::string programFolder)
    : instance_(instance),
      programFolder_(programFolder),
      dialogs_(instance),
      model_(*this, dialogs_, std::move(programFolder), {ui_, jobs_, pump_, clock_}),
      jobs_(ui_) {}

MainWindow::~MainWindow() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  for (const auto& [key, font] : fonts_) ::DeleteObject(font);
  if (memoMenu_ != nullptr) ::DestroyMenu(memoMenu_);
  if (namesMenu_ != nullptr) ::DestroyMenu(namesMenu_);
}

HFONT MainWindow::FontFor(const form::Font& font) {
  const auto key = std::make_pair(font.pixels, font.bold);
  const auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second;
  HFONT created =
      ::CreateFontW(-dpi_.FontPx(font.pixels), 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE,
                    FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  fonts_[key] = created;
  return created;
}

bool BringFirstWindowForward() {
  for (int tries = 0; tries < 30; ++tries) {
    // A hidden one is closing: looked for again until it has gone.
    HWND first = ::FindWindowW(kWindowClass, nullptr);
    if (first != nullptr && ::IsWindowVisible(first)) {
      if (::IsIconic(first)) ::ShowWindow(first, SW_RESTORE);
      // A modal box of it (the picker, a question) is what takes the input then.
      HWND popup = ::GetLastActivePopup(first);
      ::SetForegroundWindow(popup != nullptr ? popup : first);
      return true;
    }
    ::Sleep(100);
  }
  return false;
}

bool MainWindow::Create() {
  dpi_ = Dpi::OfScreen();
  dialogs_.SetDpi(dpi_);
  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = WindowProc;
  main.hInstance = instance_;
  main.hIcon = ::LoadIconW(instance_, MAKEINTRESOURCEW(1));
  main.hIconSm = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON),
                                                 ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  main.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  main.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
  main.lpszClassName = kWindowClass;
  WNDCLASSEXW panel = main;
  panel.lpfnWndProc = PanelProc;
  panel.hIcon = nullptr;
  panel.hIconSm = nullptr;
  panel.lpszClassName = kPanelClass;
  if (!::RegisterClassExW(&main) || !::RegisterClassExW(&panel)) return false;

  const ControlSpec& form = form::Spec(ControlId::kMainForm);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  RECT frame{0, 0, Px(form.width), Px(form.height)};
  ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT desktop{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  // WS_EX_CONTROLPARENT here and on the panels: the dialog manager's Tab goes through them
  // to the controls of the open page.
  hwnd_ = ::CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, Wide(form.text).c_str(), style,
                            (desktop.left + desktop.right - width) / 2,
                            (desktop.top + desktop.bottom - height) / 2, width, height, nullptr,
                            nullptr, instance_, this);
  if (hwnd_ == nullptr) return false;
  // The caption's and the taskbar's small icon from the icon's own 16-pixel image, not the
  // large one shrunk.
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(main.hIconSm));
  ui_.SetWindow(hwnd_);
  dialogs_.SetOwner(hwnd_);
  dialogs_.SetFont(FontFor(form::Font{}));
  CreateControls();
  CreateMenus();
  Win32Libraries libraries(programFolder_);
  model_.FormCreate(libraries);
  FocusFrom(nullptr);
  return true;
}

bool MainWindow::HandleKeyboard(MSG& msg) {
  return hwnd_ != nullptr && ::IsDialogMessageW(hwnd_, &msg) != FALSE;
}

void MainWindow::ApplyTabOrder() {
  // The dialog manager walks a parent's children in z-order: each page's controls are
  // stacked in the table's tab order, and only those in it are tab stops.
  for (HWND page : pages_) {
    std::vector<std::pair<int, HWND>> order;
    for (const auto& [id, hwnd] : windows_) {
      if (::GetParent(hwnd) != page) continue;
      const int place = form::Spec(id).tabOrder;
      const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
      const LONG_PTR wanted = place >= 0 ? style | WS_TABSTOP : style & ~LONG_PTR{WS_TABSTOP};
      if (wanted != style) ::SetWindowLongPtrW(hwnd, GWL_STYLE, wanted);
      if (place >= 0) order.emplace_back(place, hwnd);
    }
    std::sort(order.begin(), order.end());
    HWND after = HWND_TOP;
    for (const auto& [place, hwnd] : order) {
      ::SetWindowPos(hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      after = hwnd;
    }
  }
}

void MainWindow::FocusFrom(HWND from) {
  const auto takes = [this](HWND h) {
    return h != nullptr && ::IsChild(hwnd_, h) && ::IsWindowVisible(h) && ::IsWindowEnabled(h) &&
           (::GetWindowLongPtrW(h, GWL_STYLE) & WS_TABSTOP) != 0;
  };
  if (takes(from)) {
    ::SetFocus(from);
    return;
  }
  HWND next =
      ::GetNextDlgTabItem(hwnd_, from != nullptr && ::IsChild(hwnd_, from) ? from : nullptr, FALSE);
  if (next != nullptr) ::SetFocus(next);
}

void MainWindow::EnterPressed() {
  // Enter reaches the window as IDOK: it acts on the focused control, as a dialog does.
  HWND focused = ::GetFocus();
  if (focused == nullptr || !::IsChild(hwnd_, focused)) return;
  if (focused == Window(ControlId::kLwKeys)) {
    model_.KeyPressed(ControlId::kLwKeys, form::Key::kEnter);
    return;
  }
  wchar_t cls[16] = {};
  ::GetClassNameW(focused, cls, 16);
  const LONG_PTR type = ::GetWindowLongPtrW(focused, GWL_STYLE) & BS_TYPEMASK;
  if (::lstrcmpiW(cls, L"Button") == 0 && ::IsWindowEnabled(focused) &&
      (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW))
    ::SendMessageW(focused, BM_CLICK, 0, 0);
}

void MainWindow::Show(int how) {
  ::ShowWindow(hwnd_, how);
  ::UpdateWindow(hwnd_);
}

HWND MainWindow::Window(ControlId id) const {
  const auto found = windows_.find(id);
  return found != windows_.end() ? found->second : nullptr;
}

HWND MainWindow::CreateControl(const ControlSpec& spec, HWND parent, int left, int top) {
  const wchar_t* cls = L"STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE;
  DWORD exStyle = 0;
  int width = Px(spec.width);
  int height = Px(spec.height);
  std::wstring text = Wide(spec.text);
  switch (spec.kind) {
    case ControlKind::kButton:
      cls = L"BUTTON";
      style |= WS_TABSTOP | BS_PUSHBUTTON;
      break;
    case ControlKind::kSpeedButton:
      cls = L"BUTTON";
      style |= BS_OWNERDRAW;
      break;
    case ControlKind::kCheckBox:
      cls = L"BUTTON";
      style |= WS_TABSTOP | BS_AUTOCHECKBOX;
      break;
    case ControlKind::kGroupBox:
      cls = L"BUTTON";
      style |= BS_GROUPBOX;
      break;
    case ControlKind::kDropDownList:
    case ControlKind::kComboBox:
      cls = WC_COMBOBOXW;
      // A drop-down list draws its own face: an entry wider than the face (Wine's Tahoma is
      // wider than Windows') is drawn narrower rather than cut off.
      style |= WS_TABSTOP | WS_VSCROLL |
               (spec.kind == ControlKind::kComboBox
                    ? CBS_DROPDOWN
                    : CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS);
      height = Px(21 + 20 * std::max(8, spec.dropDownCount));  // the dropped list's room
      break;
    case ControlKind::kEdit:
      cls = L"EDIT";
      style |= WS_TABSTOP | ES_AUTOHSCROLL;
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::kMemo:
      // The log is a rich edit control in plain text: a plain edit control repaints both its
      // scroll bars at every line a job adds (under Wine some 20 ms a line, during which the
      // window answers nothing); the rich edit one brings them up to date when it paints.
      // Every Windows from XP on has it (riched20.dll). Its scroll bars stay shown, as a
      // plain one's do, only disabled while there is nothing to scroll: shown and hidden,
      // they would take the whole control's layout and paint with them.
      cls = ::LoadLibraryW(L"riched20.dll") != nullptr ? RICHEDIT_CLASSW : L"EDIT";
      style |= WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
               ES_AUTOHSCROLL | ES_WANTRETURN | ES_DISABLENOSCROLL;
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::kListBox:
      cls = L"LISTBOX";
      style |= WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::kListView:
      cls = WC_LISTVIEWW;
      style |= WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
      exStyle = WS_EX_CLIENTEDGE;
      break;
    case ControlKind::kProgressBar: cls = PROGRESS_CLASSW; break;
    case ControlKind::kStatusBar: cls = STATUSCLASSNAMEW; break;
    case ControlKind::kPageControl:
      cls = WC_TABCONTROLW;
      style |= WS_TABSTOP | WS_CLIPSIBLINGS;
      break;
    case ControlKind::kPanel:
      cls = kPanelClass;
      exStyle |= WS_EX_CONTROLPARENT;
      break;
    case ControlKind::kPicture: style |= SS_OWNERDRAW; break;
    case ControlKind::kLink: style |= SS_NOTIFY; break;
    case ControlKind::kLabel: style |= spec.wordWrap ? SS_OWNERDRAW : SS_LEFT; break;
    default: return nullptr;
  }
  HWND hwnd = ::CreateWindowExW(exStyle, cls, text.c_str(), style, left, top, width, height, parent,
                                MenuId(spec.id), instance_, nullptr);
  if (hwnd == nullptr) return nullptr;
  ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(spec.font)), FALSE);
  if ((spec.kind == ControlKind::kLabel || spec.kind == ControlKind::kLink) && spec.width == 0) {
    // As large as its text in its own font.
    HDC dc = ::GetDC(hwnd);
    HGDIOBJ old = ::SelectObject(dc, FontFor(spec.font));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(hwnd, dc);
    ::SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  }
  if (!spec.enabled) ::EnableWindow(hwnd, FALSE);
  switch (spec.kind) {
    case ControlKind::kSpeedButton: ::SetWindowSubclass(hwnd, SpeedButtonProc, 1, 0); break;
    case ControlKind::kCheckBox:
      ::SendMessageW(hwnd, BM_SETCHECK, spec.checked ? BST_CHECKED : BST_UNCHECKED, 0);
      break;
    case ControlKind::kDropDownList:
    case ControlKind::kComboBox:
      for (std::string_view item : spec.items)
        ::SendMessageW(hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
      ::SendMessageW(hwnd, CB_SETCURSEL, static_cast<WPARAM>(spec.index), 0);
      if (spec.dropDownCount > 0)
        ::SendMessageW(hwnd, CB_SETMINVISIBLE, static_cast<WPARAM>(spec.dropDownCount), 0);
      FitDroppedWidth(hwnd);
      break;
    case ControlKind::kListBox:
      for (std::string_view item : spec.items)
        ::SendMessageW(hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
      if (spec.itemHeight > 0)
        ::SendMessageW(hwnd, LB_SETITEMHEIGHT, 0, static_cast<LPARAM>(Px(spec.itemHeight)));
      break;
    case ControlKind::kListView: {
      ::SendMessageW(hwnd, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                     LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
      for (size_t c = 0; c < spec.columns.size(); ++c) {
        std::wstring caption = Wide(spec.columns[c].caption);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = Px(spec.columns[c].width);
        column.pszText = caption.data();
        ::SendMessageW(hwnd, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
        // Fixed widths: a drag on the header does not resize them. Vista and later take the
        // header's own flag (no sizing cursor either), which XP's header ignores; there
        // Notify refuses the drag itself.
        constexpr int kHeaderFixedWidth = 0x0100;  // HDF_FIXEDWIDTH, from Vista on
        HWND header = reinterpret_cast<HWND>(::SendMessageW(hwnd, LVM_GETHEADER, 0, 0));
        HDITEMW item{};
        item.mask = HDI_FORMAT;
        ::SendMessageW(header, HDM_GETITEMW, c, reinterpret_cast<LPARAM>(&item));
        item.fmt |= kHeaderFixedWidth;
        ::SendMessageW(header, HDM_SETITEMW, c, reinterpret_cast<LPARAM>(&item));
      }
      const std::wstring none = Wide(kNoIrCommand);
      for (size_t r = 0; r < spec.items.size(); ++r) {
        std::wstring caption = Wide(spec.items[r]);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = static_cast<int>(r);
        item.pszText = caption.data();
        item.lParam = 0;
        ::SendMessageW(hwnd, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        for (int sub = 1; sub <= 2; ++sub) {
          LVITEMW subItem{};
          subItem.iSubItem = sub;
          subItem.pszText = const_cast<wchar_t*>(none.c_str());
          ::SendMessageW(hwnd, LVM_SETITEMTEXTW, r, reinterpret_cast<LPARAM>(&subItem));
        }
      }
      break;
    }
    case ControlKind::kEdit: break;
    default: break;
  }
  return hwnd;
}

void MainWindow::CreateControls() {
  // Every control lies on its page's panel (or on the window); one inside a group box is
  // placed by the box's offset, and the boxes are made after their contents, so that they
  // paint under them and the contents' notifications reach the panel.
  std::map<ControlId, HWND> real;     // the window a control's children are created in
  std::map<ControlId, POINT> origin;  // where its children's positions start, in that window
  real[ControlId::kMainForm] = hwnd_;
  origin[ControlId::kMainForm] = {0, 0};
  std::vector<const ControlSpec*> groups;
  HWND tabs = nullptr;
  RECT pageArea{};
  for (const ControlSpec& spec : form::Layout()) {
    if (spec.id == ControlId::kFormSelectCode || spec.parent == ControlId::kFormSelectCode)
      continue;
    if (spec.kind == ControlKind::kForm || spec.kind == ControlKind::kPopupMenu ||
        spec.kind == ControlKind::kMenuItem)
      continue;
    if (spec.kind == ControlKind::kTabSheet) {
      std::wstring caption = Wide(spec.text);
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = caption.data();
      const int index = static_cast<int>(::SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
      ::SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(&item));
      real[spec.id] = real[spec.parent];
      continue;
    }
    if (spec.kind == ControlKind::kPanel &&
        form::Spec(spec.parent).kind == ControlKind::kTabSheet) {
      // A page: a panel over the tab control's display area (known once it has a tab),
      // above it.
      if (pageArea.right == 0) {
        const ControlSpec& www = form::Spec(ControlId::kWww);
        RECT area{0, 0, Px(www.width), Px(www.height)};
        ::SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        pageArea = {Px(www.left) + area.left, Px(www.top) + area.top, Px(www.left) + area.right,
                    Px(www.top) + area.bottom};
      }
      HWND page = ::CreateWindowExW(WS_EX_CONTROLPARENT, kPanelClass, L"", WS_CHILD, pageArea.left,
                                    pageArea.top, pageArea.right - pageArea.left,
                                    pageArea.bottom - pageArea.top, real.at(ControlId::kPanel3),
                                    MenuId(spec.id), instance_, nullptr);
      ::SetWindowPos(page, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      pages_.push_back(page);
      windows_[spec.id] = page;
      real[spec.id] = page;
      origin[spec.id] = {0, 0};
      continue;
    }
    const HWND parent = real.at(spec.parent);
    const POINT at{origin.at(spec.parent).x + Px(spec.left),
                   origin.at(spec.parent).y + Px(spec.top)};
    if (spec.kind == ControlKind::kGroupBox) {
      groups.push_back(&spec);
      real[spec.id] = parent;
      origin[spec.id] = at;
      continue;
    }
    HWND hwnd = CreateControl(spec, parent, at.x, at.y);
    windows_[spec.id] = hwnd;
    real[spec.id] = hwnd;
    origin[spec.id] = {0, 0};
    if (spec.kind == ControlKind::kPageControl) tabs = hwnd;
    if (spec.id == ControlId::kMemo) SetUpMemo(hwnd);
  }
  for (const ControlSpec* spec : groups) {
    const POINT at = origin.at(spec->id);
    windows_[spec->id] = CreateControl(*spec, real.at(spec->id), at.x, at.y);
    ::SetWindowPos(windows_[spec->id], HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  // The tab control's pages are shown by its selection; it opens on the table's page.
  const int first = form::Spec(ControlId::kWww).index;
  ::SendMessageW(tabs, TCM_SETCURSEL, static_cast<WPARAM>(first), 0);
  ShowPage(first);
  ApplyTabOrder();
  // The log's edit box has a menu of its own; the form's "Clear" menu takes its place.
  for (ControlId link : {ControlId::kLbSite, ControlId::kLbMail})
    ::SetWindowSubclass(Window(link), LinkProc, 1, reinterpret_cast<DWORD_PTR>(hwnd_));
}

void MainWindow::SetUpMemo(HWND memo) {
  // Plain text, as the user types and pastes it, and no wrapping: a long line scrolls.
  ::SendMessageW(memo, EM_SETTEXTMODE, TM_PLAINTEXT | TM_MULTILEVELUNDO | TM_MULTICODEPAGE, 0);
  ::SendMessageW(memo, EM_SETTARGETDEVICE, 0, 1);
  // An edit control takes about 32,000 characters unless told otherwise, and past that
  // EM_REPLACESEL drops new text silently: a workshop's long session would lose its last
  // lines, "OK" and "Ошибка" included.
  ::SendMessageW(memo, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
  ::SendMessageW(memo, EM_SETLIMITTEXT, 0, 0);
  // The log's edit box has a menu of its own; the form's "Clear" menu takes its place.
  ::SetWindowSubclass(memo, MemoProc, 1, reinterpret_cast<DWORD_PTR>(hwnd_));
  memo_.SetWindow(memo, [this](HWND old) { return RenewMemo(old); });
}

HWND MainWindow::RenewMemo(HWND old) {
  HWND parent = ::GetParent(old);
  RECT place{};
  ::GetWindowRect(old, &place);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
  HWND fresh = CreateControl(form::Spec(ControlId::kMemo), parent, place.left, place.top);
  if (fresh == nullptr) {
    ::SetWindowTextW(old, L"");
    return old;
  }
  SetUpMemo(fresh);
  // Where the old one stood in the tab order, and with the focus it had.
  ::SetWindowPos(fresh, old, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const bool focused = ::GetFocus() == old;
  windows_[ControlId::kMemo] = fresh;
  ::ShowWindow(old, SW_HIDE);
  ::DestroyWindow(old);
  if (focused) ::SetFocus(fresh);
  return fresh;
}

void MainWindow::CreateMenus() {
  memoMenu_ = ::CreatePopupMenu();
  ::AppendMenuW(memoMenu_, MF_STRING, static_cast<UINT_PTR>(ControlId::kClear1),
                Wide(form::Spec(ControlId::kClear1).text).c_str());
  namesMenu_ = ::CreatePopupMenu();
  for (ControlId id : {ControlId::kN2, ControlId::kN1})
    ::AppendMenuW(namesMenu_, MF_STRING, static_cast<UINT_PTR>(id),
                  Wide(form::Spec(id).text).c_str());
}

void MainWindow::ShowPage(int page) {
  // A focused control on the page that goes would leave the keyboard with nothing: the
  // focus goes to the tabs, as after a click on one.
  HWND focused = ::GetFocus();
  for (size_t i = 0; i < pages_.size(); ++i) {
    const bool shown = static_cast<int>(i) == page;
    if (!shown && focused != nullptr && ::IsChild(pages_[i], focused))
      ::SetFocus(Window(ControlId::kWww));
    ::ShowWindow(pages_[i], shown ? SW_SHOW : SW_HIDE);
  }
}

LRESULT CALLBACK MainWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<MainWindow*>(create->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  MessageTimes::Scope timed("handle", hwnd, message);
  try {
    return self->Handle(message, wParam, lParam);
  } catch (const std::exception& e) {
    // As the platform shows a failure that escaped a handler: in a box, and the program goes on.
    self->ShowFailure(e.what());
  } catch (...) {
    self->ShowFailure("");
  }
  return 0;
}

LRESULT CALLBACK MainWindow::PanelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CONTEXTMENU:
      // What the controls on a panel report belongs to the main window.
      return ::SendMessageW(::GetAncestor(hwnd, GA_ROOT), message, wParam, lParam);
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(hwnd, &paint);
      RECT r;
      ::GetClientRect(hwnd, &r);
      ::DrawEdge(dc, &r, BDR_RAISEDINNER | BDR_SUNKENOUTER, BF_RECT);
      ::EndPaint(hwnd, &paint);
      return 0;
    }
    default: return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kPostedWork: Win32UiThread::RunPosted(lParam); return 0;
    case kSentWork: Win32UiThread::RunSent(lParam); return 0;
    case WM_COMMAND:
      // The dialog manager's Enter (IDOK) and Escape (IDCANCEL): no control has those ids.
      if (lParam == 0 && LOWORD(wParam) == IDOK) {
        EnterPressed();
      } else if (lParam == 0 && LOWORD(wParam) == IDCANCEL) {
        // Escape closes dialogs, not a main window.
      } else {
        Command(IdOf(wParam), HIWORD(wParam));
      }
      return 0;
    case WM_NOTIFY: return Notify(reinterpret_cast<NMHDR*>(lParam));
    case WM_DRAWITEM: DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case WM_MEASUREITEM: {
      // The owner-drawn lists' entries, and their faces, as high as the window's text.
      auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      measure->itemHeight = measure->itemID == static_cast<UINT>(-1) ? 15 : 13;
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      HWND control = reinterpret_cast<HWND>(lParam);
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      ::SetTextColor(dc,
                     control == hoveredLink_ ? RGB(0, 0, 255) : ::GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case kLinkHover: {
      // The links turn blue under the mouse and back when it leaves them; the pointer stays.
      HWND link = reinterpret_cast<HWND>(lParam);
      HWND hovered = wParam != 0 ? link : (hoveredLink_ == link ? nullptr : hoveredLink_);
      if (hovered != hoveredLink_) {
        if (hoveredLink_ != nullptr) ::InvalidateRect(hoveredLink_, nullptr, TRUE);
        hoveredLink_ = hovered;
        if (hovered != nullptr) ::InvalidateRect(hovered, nullptr, TRUE);
      }
      return 0;
    }
    case WM_CONTEXTMENU: {
      HWND from = reinterpret_cast<HWND>(wParam);
      HMENU menu = from == Window(ControlId::kMemo)             ? memoMenu_
                   : from == Window(ControlId::kLbIrCodesNames) ? namesMenu_
                                                                : nullptr;
      if (menu == nullptr) break;
      POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      if (at.x == -1 && at.y == -1) ::GetCursorPos(&at);
      ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
      return 0;
    }
    case WM_CLOSE:
      if (model_.FormCloseQuery()) ::DestroyWindow(hwnd_);
      return 0;
    case WM_ACTIVATE:
      // The focus goes with the window's activation and comes back to where it was.
      if (LOWORD(wParam) == WA_INACTIVE) {
        focusWhileInactive_ = ::GetFocus();
      } else if (HIWORD(wParam) == 0) {
        FocusFrom(focusWhileInactive_);
      }
      return 0;
    case WM_QUERYENDSESSION: {
      // A shut-down, a restart or a log-off: the same guard as a close, without a box.
      const auto reason = model_.SessionEndQuery();
      SetSessionEndReason(hwnd_, reason ? Wide(*reason) : std::wstring());
      return reason ? FALSE : TRUE;
    }
    case WM_ENDSESSION:
      if (wParam == FALSE) SetSessionEndReason(hwnd_, std::wstring());
      return 0;
    case WM_DESTROY:
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

void MainWindow::Command(ControlId id, int code) {
  const form::ControlKind kind =
      id >= ControlId::kMainForm && id < ControlId::kEnd ? form::Spec(id).kind : ControlKind::kForm;
  if (kind == ControlKind::kDropDownList || kind == ControlKind::kComboBox) {
    if (code == CBN_SELCHANGE)
      model_.EntryPicked(id, static_cast<int>(::SendMessageW(Window(id), CB_GETCURSEL, 0, 0)));
    return;
  }
  if (kind == ControlKind::kListBox) {
    if (code == LBN_SELCHANGE)
      model_.EntryPicked(id, static_cast<int>(::SendMessageW(Window(id), LB_GETCURSEL, 0, 0)));
    return;
  }
  if (kind == ControlKind::kEdit) {
    if (code == EN_CHANGE) model_.TextEdited(id, Text(id));
    return;
  }
  // Buttons report BN_CLICKED (0), menu items 0, links STN_CLICKED (0).
  if (code == 0) model_.Activate(id);
}

LRESULT MainWindow::Notify(NMHDR* header) {
  // The keys list's header, forwarded by the list: its columns keep the layout's widths.
  if ((header->code == HDN_BEGINTRACKW || header->code == HDN_BEGINTRACKA ||
       header->code == HDN_DIVIDERDBLCLICKW || header->code == HDN_DIVIDERDBLCLICKA) &&
      ::GetParent(header->hwndFrom) == Window(ControlId::kLwKeys))
    return TRUE;
  const auto id = static_cast<ControlId>(header->idFrom);
  if (id == ControlId::kWww && header->code == TCN_SELCHANGE) {
    ShowPage(static_cast<int>(::SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0)));
    return 0;
  }
  if (id != ControlId::kLwKeys) return 0;
  if (header->code == NM_DBLCLK || header->code == NM_CLICK) {
    // Where the mouse is now, in the list's client coordinates; the column from the layout
    // table's widths, as the other window finds it.
    POINT at;
    ::GetCursorPos(&at);
    ::ScreenToClient(header->hwndFrom, &at);
    LVHITTESTINFO hit{};
    hit.pt = at;
    const int row = static_cast<int>(
        ::SendMessageW(header->hwndFrom, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    const int column = form::ColumnAt(ControlId::kLwKeys, at.x).value_or(-1);
    if (column > 0) keysColumn_ = column;
    if (header->code == NM_DBLCLK) model_.LwKeysDblClick(row, column);
    return 0;
  }
  if (header->code == NM_RETURN) {
    model_.KeyPressed(ControlId::kLwKeys, form::Key::kEnter);
    return 0;
  }
  if (header->code == NM_CUSTOMDRAW) {
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
      if (const auto colour = model_.LwKeysCustomDrawItem(static_cast<int>(draw->nmcd.dwItemSpec)))
        draw->clrTextBk = RGB(colour->red, colour->green, colour->blue);
      return CDRF_DODEFAULT;
    }
  }
  return 0;
}

void MainWindow::FitDroppedWidth(HWND combo) {
  // The dropped list is as wide as its widest entry needs (never narrower than the box).
  HDC dc = ::GetDC(combo);
  HGDIOBJ old =
      ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(combo, WM_GETFONT, 0, 0)));
  int widest = 0;
  const int count = static_cast<int>(::SendMessageW(combo, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    const std::wstring text = ComboText(combo, i);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    widest = std::max<int>(widest, size.cx);
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(combo, dc);
  ::SendMessageW(combo, CB_SETDROPPEDWIDTH,
                 static_cast<WPARAM>(widest + 8 + ::GetSystemMetrics(SM_CXVSCROLL)), 0);
}

void MainWindow::DrawComboItem(const DRAWITEMSTRUCT* item) {
  HDC dc = item->hDC;
  RECT r = item->rcItem;
  const bool selected = (item->itemState & ODS_SELECTED) != 0;
  const bool disabled = (item->itemState & ODS_DISABLED) != 0;
  ::FillRect(dc, &r, ::GetSysColorBrush(selected && !disabled ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  if (item->itemID == static_cast<UINT>(-1)) return;
  const std::wstring text = ComboText(item->hwndItem, static_cast<int>(item->itemID));
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(item->hwndItem, WM_GETFONT, 0, 0));
  HGDIOBJ old = ::SelectObject(dc, font);
  RECT textArea{r.left + 2, r.top, r.right - 1, r.bottom};
  HFONT narrow = SelectNarrowerIfWider(dc, text, textArea.right - textArea.left);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ::GetSysColor(disabled   ? COLOR_GRAYTEXT
                                   : selected ? COLOR_HIGHLIGHTTEXT
                                              : COLOR_WINDOWTEXT));
  ::DrawTextW(dc, text.c_str(), -1, &textArea, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  ::SelectObject(dc, old);
  if (narrow != nullptr) ::DeleteObject(narrow);
  if ((item->itemState & ODS_FOCUS) != 0 && (item->itemState & ODS_NOFOCUSRECT) == 0)
    ::DrawFocusRect(dc, &r);
}

void MainWindow::DrawItem(const DRAWITEMSTRUCT* item) {
  if (item->CtlType == ODT_COMBOBOX) {
    DrawComboItem(item);
    return;
  }
  const auto id = static_cast<ControlId>(item->CtlID);
  const ControlSpec& spec = form::Spec(id);
  HDC dc = item->hDC;
  RECT r = item->rcItem;
  if (id == ControlId::kSbFileName) {
    // "[...]" in bold red on a button face.
    const bool pressed = (item->itemState & ODS_SELECTED) != 0;
    ::DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pressed ? DFCS_PUSHED : 0));
    HGDIOBJ old = ::SelectObject(dc, FontFor(spec.font));
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, (item->itemState & ODS_DISABLED) != 0 ? ::GetSysColor(COLOR_GRAYTEXT)
                                                             : ColourOf(spec.font));
    const std::wstring text = Wide(spec.text);
    ::DrawTextW(dc, text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ::SelectObject(dc, old);
    if ((item->itemState & ODS_FOCUS) != 0) {
      ::InflateRect(&r, -3, -3);
      ::DrawFocusRect(dc, &r);
    }
    return;
  }
  ::FillRect(dc, &r, ::GetSysColorBrush(COLOR_BTNFACE));
  if (id == ControlId::kImage2 || id == ControlId::kImage3) {
    DrawWarningSign(dc, r, dpi_);
  } else if (id == ControlId::kImage4) {
    DrawBanner(dc, r, FontFor({44, true}), dpi_);
  } else if (id == ControlId::kLabel21) {
    // The warning's runs of spaces are its line breaks; each line centred.
    HGDIOBJ old = ::SelectObject(dc, FontFor(spec.font));
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    int y = r.top;
    for (const std::string& line : form::CentredLines(spec.text)) {
      RECT row{r.left, y, r.right, y + metrics.tmHeight};
      const std::wstring text = Wide(line);
      HFONT narrow = SelectNarrowerIfWider(dc, text, r.right - r.left);
      ::DrawTextW(dc, text.c_str(), -1, &row, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
      if (narrow != nullptr) {
        ::SelectObject(dc, FontFor(spec.font));
        ::DeleteObject(narrow);
      }
      y += metrics.tmHeight;
    }
    ::SelectObject(dc, old);
  }
}

void MainWindow::ApplyStates(const form::ControlStates& states) {
  MessageTimes::Scope timed("view ApplyStates", nullptr, 0);
  // A disabled window loses the focus, and the keyboard would reach nothing: it moves on
  // to the next control in the tab order.
  HWND focused = ::GetFocus();
  bool focusDisabled = false;
  for (const auto& [id, hwnd] : windows_) {
    const BOOL enabled = states.Enabled(id) ? TRUE : FALSE;
    if ((::IsWindowEnabled(hwnd) != FALSE) != (enabled != FALSE)) {
      if (!enabled && hwnd == focused) focusDisabled = true;
      ::EnableWindow(hwnd, enabled);
    }
  }
  if (focusDisabled) FocusFrom(focused);
  for (HMENU menu : {memoMenu_, namesMenu_}) {
    if (menu == nullptr) continue;
    for (ControlId id : {ControlId::kClear1, ControlId::kN1, ControlId::kN2})
      ::EnableMenuItem(
          menu, static_cast<UINT>(id),
          static_cast<UINT>(MF_BYCOMMAND | (states.Enabled(id) ? MF_ENABLED : MF_GRAYED)));
  }
}

std::string MainWindow::Text(ControlId id) const {
  HWND hwnd = Window(id);
  return hwnd != nullptr ? Utf8(WindowText(hwnd)) : std::string();
}

bool MainWindow::Checked(ControlId id) const {
  HWND hwnd = Window(id);
  return hwnd != nullptr && ::SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int MainWindow::CurrentColumn(ControlId id) const {
  return id == ControlId::kLwKeys ? keysColumn_ : -1;
}

int MainWindow::SelectedRow(ControlId id) const {
  HWND hwnd = Window(id);
  if (hwnd == nullptr) return -1;
  if (id == ControlId::kLwKeys)
    return static_cast<int>(
        ::SendMessageW(hwnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  return static_cast<int>(::SendMessageW(hwnd, LB_GETCURSEL, 0, 0));
}

void MainWindow::SetText(ControlId id, std::string_view text) {
  MessageTimes::Scope timed("view SetText", nullptr, 0);
  if (HWND hwnd = Window(id)) ::SetWindowTextW(hwnd, Wide(text).c_str());
}

void MainWindow::ShowEntry(ControlId id, int entry) {
  MessageTimes::Scope timed("view ShowEntry", nullptr, 0);
  if (HWND hwnd = Window(id)) ::SendMessageW(hwnd, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);
}

void MainWindow::ShowList(ControlId id, const std::vector<std::string>& items, int selected) {
  MessageTimes::Scope timed("view ShowList", nullptr, 0);
  HWND hwnd = Window(id);
  if (hwnd == nullptr) return;
  const bool combo = form::Spec(id).kind != ControlKind::kListBox;
  const UINT count = combo ? CB_GETCOUNT : LB_GETCOUNT;
  const UINT reset = combo ? CB_RESETCONTENT : LB_RESETCONTENT;
  const UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING;
  const UINT textLength = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
  const UINT getText = combo ? CB_GETLBTEXT : LB_GETTEXT;
  const UINT select = combo ? CB_SETCURSEL : LB_SETCURSEL;
  bool same = static_cast<size_t>(::SendMessageW(hwnd, count, 0, 0)) == items.size();
  for (size_t i = 0; same && i < items.size(); ++i) {
    const LRESULT length = ::SendMessageW(hwnd, textLength, i, 0);
    std::wstring text(static_cast<size_t>(std::max<LRESULT>(length, 0)) + 1, L'\0');
    ::SendMessageW(hwnd, getText, i, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(std::max<LRESULT>(length, 0)));
    same = text == Wide(items[i]);
  }
  if (!same) {
    ::SendMessageW(hwnd, WM_SETREDRAW, FALSE, 0);
    ::SendMessageW(hwnd, reset, 0, 0);
    for (const std::string& item : items)
      ::SendMessageW(hwnd, add, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
    ::SendMessageW(hwnd, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(hwnd, nullptr, TRUE);
    if (combo) FitDroppedWidth(hwnd);
  }
  ::SendMessageW(hwnd, select, static_cast<WPARAM>(selected), 0);
}

void MainWindow::ShowAssignments(const form::AssignmentRows& rows) {
  MessageTimes::Scope timed("view ShowAssignments", nullptr, 0);
  HWND list = Window(ControlId::kLwKeys);
  if (list == nullptr) return;
  ::SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = static_cast<int>(r);
    item.lParam = static_cast<LPARAM>(rows[r].data);
    ::SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    for (int set = 0; set < 2; ++set) {
      std::wstring text = Wide(rows[r].texts[set]);
      LVITEMW sub{};
      sub.iSubItem = set + 1;
      sub.pszText = text.data();
      ::SendMessageW(list, LVM_SETITEMTEXTW, r, reinterpret_cast<LPARAM>(&sub));
    }
  }
  ::SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(list, nullptr, TRUE);
}

void MainWindow::ShowProgress(ControlId id, uint32_t maximum, uint32_t position) {
  MessageTimes::Scope timed("view ShowProgress", nullptr, 0);
  HWND bar = Window(id);
  if (bar == nullptr) return;
  const auto top = static_cast<LPARAM>(std::min<uint32_t>(maximum, 0x7FFFFFFF));
  ::SendMessageW(bar, PBM_SETRANGE32, 0, top);
  ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(std::min<uint32_t>(position, maximum)), 0);
}

void MainWindow::OpenSite(std::string_view url) {
  ::ShellExecuteW(hwnd_, L"open", Wide(url).c_str(), nullptr, nullptr, SW_RESTORE);
}

void MainWindow::OpenMail(std::string_view address) {
  // "mailto:" and the address; a link cannot carry a space between them.
  ::ShellExecuteW(hwnd_, nullptr, (L"mailto:" + Wide(address)).c_str(), nullptr, nullptr,
                  SW_SHOWNORMAL);
}

void MainWindow::ShowNotice(std::string_view text) {
  ::MessageBoxW(hwnd_, Wide(text).c_str(), Wide(form::kProgramTitle).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void MainWindow::ShowFailure(std::string_view what) {
  const std::wstring text = Wide(form::kFailurePrefix) + Wide(what);
  ::MessageBoxW(hwnd_, text.c_str(), Wide(form::kProgramTitle).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace zuno::win32
