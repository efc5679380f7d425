// Every control of the main window and of the IR command picker, once: name, kind, parent,
// place, texts, font, initial state and tab order. Both windows build or check their
// controls against this table, so no place or caption is written twice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuno::form {

// Control identifiers. The numbers are the Windows window's control IDs too: they start
// clear of 1000 and 1001, which a combo box's inner edit uses.
enum class ControlId : uint16_t {
  kMainForm = 1100,
  kPanel3,
  kWww,
  kTabSheet1,
  kPanel2,
  kBtConnect1,
  kBtDisconnect1,
  kGroupBox3,
  kCbSetting1,
  kLabel13,
  kCbSetting2,
  kLabel14,
  kCbSetting3,
  kLabel15,
  kCbSetting4,
  kLabel16,
  kCbSetting5,
  kLabel17,
  kCbSetting6,
  kLabel18,
  kCbSetting7,
  kLabel19,
  kGroupBox4,
  kCbVideo1,
  kLabel8,
  kCbVideo2,
  kLabel9,
  kCbVideo3,
  kLabel10,
  kCbVideo4,
  kLabel11,
  kCbVideo5,
  kLabel12,
  kProgress1,
  kBtReadSettings1,
  kBtSaveSettings1,
  kTabSheet2,
  kPanel5,
  kBtConnect2,
  kBtDisconnect2,
  kGroupBox2,
  kCbIrType,
  kLabel1,
  kCbIrCmdPowerOff,
  kLabel2,
  kLwKeys,
  kLbIrCodesNames,
  kCbFreq,
  kLabel3,
  kBtScan,
  kBtPlay,
  kCbUseIrLed,
  kBtLoad,
  kBtSave,
  kProgress2,
  kBtReadSettings2,
  kBtSaveSettings2,
  kTabSheet3,
  kPanel1,
  kGroupBox1,
  kSbFileName,
  kEdFile,
  kBtUpdate,
  kBtCancel,
  kCbUpdate,
  kProgressBarUpdate,
  kImage2,
  kLabel21,
  kImage3,
  kTabSheet4,
  kPanel4,
  kImage4,
  kLabel4,
  kLabel22,
  kLabel5,
  kLabel6,
  kLbSite,
  kLabel7,
  kLbMail,
  kLabel20,
  kLabel23,
  kLabel24,
  kMemo,
  kStatusBar,
  kPopupMenu,
  kClear1,
  kIrPopupMenu,
  kN2,
  kN1,
  // The picker, a window of its own.
  kFormSelectCode,
  kLbCodes,
  kEnd
};

inline constexpr size_t kControlCount =
    static_cast<size_t>(ControlId::kEnd) - static_cast<size_t>(ControlId::kMainForm);

inline size_t IndexOf(ControlId id) {
  return static_cast<size_t>(id) - static_cast<size_t>(ControlId::kMainForm);
}

enum class ControlKind {
  kForm,         // a top-level window; its size is the client area
  kPanel,        // raised inner and lowered outer bevel
  kPageControl,  // tabs over pages
  kTabSheet,     // one page; text is the tab's caption
  kButton,
  kSpeedButton,  // a flat button that takes no focus of its own
  kGroupBox,
  kDropDownList,  // pick an entry, no typing
  kComboBox,      // pick an entry or type
  kLabel,         // width and height 0: as large as its text
  kLink,          // a label used as a link
  kPicture,
  kEdit,
  kMemo,  // multi-line, both scroll bars
  kListBox,
  kListView,  // report style, columns
  kCheckBox,
  kProgressBar,
  kStatusBar,
  kPopupMenu,
  kMenuItem,
};

struct Font {
  int pixels = 11;  // Tahoma 8 points
  bool bold = false;
  uint32_t colour = kWindowText;
  static constexpr uint32_t kWindowText = 0xFFFFFFFF;  // the system's window-text colour
};

struct Column {
  std::string_view caption;
  int width;
};

// A colour as red, green and blue; each view turns it into its toolkit's own.
struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// A list view's row drawn on a background of its own instead of the list's.
struct RowBackground {
  int row;
  Rgb colour;
};

struct ControlSpec {
  ControlId id;
  std::string_view name;  // the form's name of the control
  ControlKind kind;
  ControlId parent;  // kEnd for a top-level window
  int left = 0, top = 0, width = 0, height = 0;
  std::string_view text;                // caption, title or initial text
  std::vector<std::string_view> items;  // entries of lists and the rows' captions of LwKeys
  Font font;
  bool enabled = true;
  int index = -1;  // the entry shown at start, or the page opened first
  bool checked = false;
  bool wordWrap = false;
  int tabOrder = -1;            // place in its page's tab order, from 0; -1: not in it
  int itemHeight = 0;           // list boxes: the height of an entry; 0: the font's
  int dropDownCount = 0;        // drop-down lists: entries shown when dropped down; 0: default
  std::vector<Column> columns;  // list views
  std::vector<RowBackground> rowBackgrounds;  // list views: rows not on the list's own colour
};

// The whole table, in the order the controls are created (a parent before its children).
std::span<const ControlSpec> Layout();
const ControlSpec& Spec(ControlId id);
std::optional<ControlId> IdByName(std::string_view name);

// The column of a list view at x, in its content's coordinates: the first column whose
// running width sum is x or more, so a column's right border still belongs to it. None
// beyond the last column.
std::optional<int> ColumnAt(ControlId id, int x);
// The background a list view's row is drawn on, where it is not the list's own.
std::optional<Rgb> RowBackgroundOf(ControlId id, int row);

// The lines of a text whose runs of two or more spaces stand for line breaks, each to be
// drawn centred (the Update tab's warning), without their outer spaces.
std::vector<std::string> CentredLines(std::string_view text);

// Fixed facts of the windows around the table.
inline constexpr std::string_view kProgramTitle = "ZUNO менеджер v1.0";
inline constexpr std::string_view kPickerTitle = "Выбор ИК-команды";
// What the About tab's two links show and open.
inline constexpr std::string_view kSiteUrl = "https://zuno.example.com";
inline constexpr std::string_view kSupportMail = "support@zuno.example.com";

}  // namespace zuno::form
