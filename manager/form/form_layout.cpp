/*
 * Builds the fixed table of controls behind both windows and answers lookups on it. A small
 * builder appends one row at a time, filling in what controls of one sort share, and the finished
 * rows are kept in a static vector that is built at the first lookup and not changed afterwards.
 * Lookup by identifier is plain indexing, so the rows must be added in exactly the order of the
 * ControlId enumeration. Lookups by name, by column position and by row colour scan the rows or
 * their lists. A separate helper, which does not use the table, splits a text into lines wherever
 * it holds a run of spaces.
 */
#include "manager/form/form_layout.h"

#include <array>
#include <string>

#include "manager/ir/ir_controls.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/settings/settings_mapping.h"

namespace zuno::form {
namespace {

using enum ControlId;
using K = ControlKind;

// The long runs of spaces are line breaks for CentredLines, while a single space stays inside its
// line. This text gives five lines, the first being "Внимание!". The literals are joined without a
// separator, so the single space at the end of a piece is what keeps two words apart.
constexpr std::string_view kWarning =
    "                             Внимание!                                Во избежание поломок и "
    "выхода вашего устройства        из строя проверьте надежность соединения          USB-кабеля "
    "с адаптером, а также подключение           вашего ПК к блоку бесперебойного питания!";

// The list entries come from the settings record's mapping, which owns them.
std::vector<std::string_view> Entries(SettingBox box) {
  // The views point into the strings SettingEntries hands out and copy no text. Those strings must
  // therefore live as long as the table, which is until the program ends.
  std::vector<std::string_view> out;
  for (const std::string& entry : SettingEntries(box)) out.emplace_back(entry);
  return out;
}

// Collects the rows while the layout is built. The adding methods return the new row, so a caller
// can set the fields that have no parameter.
class Table {
 public:
  // The returned reference points into the vector and holds only until the next row is added,
  // which may move all the rows. Finish with one row before adding the next. Left and top count
  // from the parent's corner, not from the window's.
  ControlSpec& Add(ControlId id, std::string_view name, ControlKind kind, ControlId parent,
                   int left, int top, int width, int height, std::string_view text = {}) {
    ControlSpec& c = specs_.emplace_back();
    c.id = id;
    c.name = name;
    c.kind = kind;
    c.parent = parent;
    c.left = left;
    c.top = top;
    c.width = width;
    c.height = height;
    c.text = text;
    return c;
  }
  // A drop-down list for one setting: the entries and the one shown at first both come from the
  // settings mapping, so the two cannot disagree with the record. All such lists are 145 by 21
  // pixels.
  ControlSpec& Setting(ControlId id, std::string_view name, ControlId parent, int left, int top,
                       SettingBox box, int tabOrder) {
    ControlSpec& c = Add(id, name, K::kDropDownList, parent, left, top, 145, 21);
    c.items = Entries(box);
    c.index = InitialEntry(box);
    c.tabOrder = tabOrder;
    return c;
  }
  // Width and height stay 0, which makes the label as large as its text. The tab order stays at
  // -1, so Tab passes labels by.
  ControlSpec& Label(ControlId id, std::string_view name, ControlId parent, int left, int top,
                     std::string_view text, int pixels = 11) {
    ControlSpec& c = Add(id, name, K::kLabel, parent, left, top, 0, 0, text);
    c.font.pixels = pixels;
    return c;
  }
  // The height is 25 for all buttons. `enabled` is the state before any connection or job;
  // ComputeControlStates works out the later ones.
  ControlSpec& Button(ControlId id, std::string_view name, ControlId parent, int left, int top,
                      int width, std::string_view text, bool enabled, int tabOrder) {
    ControlSpec& c = Add(id, name, K::kButton, parent, left, top, width, 25, text);
    c.enabled = enabled;
    c.tabOrder = tabOrder;
    return c;
  }
  // Moves the rows out, so this must be the last call on the table.
  std::vector<ControlSpec> Take() { return std::move(specs_); }

 private:
  std::vector<ControlSpec> specs_;
};

// The order of the calls is part of the contract: Spec finds a row by its position. A new control
// needs its identifier and its row at the same place in both sequences, otherwise each lookup
// after that place returns a neighbour's row.
std::vector<ControlSpec> BuildLayout() {
  Table t;
  t.Add(kMainForm, "MainForm", K::kForm, kEnd, 0, 0, 740, 641, kProgramTitle);
  t.Add(kPanel3, "Panel3", K::kPanel, kMainForm, 0, 0, 740, 472);
  t.Add(kWww, "www", K::kPageControl, kPanel3, 2, 2, 736, 468).index = 0;

  // "Настройки"
  t.Add(kTabSheet1, "TabSheet1", K::kTabSheet, kWww, 0, 0, 0, 0, "Настройки");
  // The pages and the panels on them have zero bounds: the table fixes no size for them.
  t.Add(kPanel2, "Panel2", K::kPanel, kTabSheet1, 0, 0, 0, 0);
  t.Button(kBtConnect1, "BtConnect1", kPanel2, 14, 16, 145, "Подключиться к ZUNO", true, 0);
  t.Button(kBtDisconnect1, "BtDisconnect1", kPanel2, 209, 16, 145, "Отключиться от ZUNO", false, 1);
  t.Add(kGroupBox3, "GroupBox3", K::kGroupBox, kPanel2, 14, 56, 700, 330, "Основные настройки");
  t.Setting(kCbSetting1, "CbSetting1", kGroupBox3, 24, 34, SettingBox::kCarModel, 9);
  t.Label(kLabel13, "Label13", kGroupBox3, 179, 37, "выбор модели авто");
  t.Setting(kCbSetting2, "CbSetting2", kGroupBox3, 24, 70, SettingBox::kCursorSpeed, 10);
  t.Label(kLabel14, "Label14", kGroupBox3, 179, 73, "скорость курсора");
  t.Setting(kCbSetting3, "CbSetting3", kGroupBox3, 24, 106, SettingBox::kEnterAtStart, 11);
  t.Label(kLabel15, "Label15", kGroupBox3, 179, 109, "команда \"Enter\" при старте");
  t.Setting(kCbSetting4, "CbSetting4", kGroupBox3, 24, 142, SettingBox::kPowerOffDelay, 12);
  t.Label(kLabel16, "Label16", kGroupBox3, 179, 145, "задержка питания при отключении / с");
  t.Setting(kCbSetting5, "CbSetting5", kGroupBox3, 24, 178, SettingBox::kStartInput, 13);
  t.Label(kLabel17, "Label17", kGroupBox3, 179, 181, "выбор входа при старте");
  t.Setting(kCbSetting6, "CbSetting6", kGroupBox3, 24, 214, SettingBox::kRearCamera, 14);
  t.Label(kLabel18, "Label18", kGroupBox3, 179, 217, "камера заднего вида");
  t.Setting(kCbSetting7, "CbSetting7", kGroupBox3, 24, 250, SettingBox::kVideoInputCount, 15);
  t.Label(kLabel19, "Label19", kGroupBox3, 179, 253, "количество видеовходов");
  t.Add(kGroupBox4, "GroupBox4", K::kGroupBox, kGroupBox3, 394, 24, 281, 249,
        "Назначение джойстика");
  const std::array<std::string_view, 5> videoNames = {"CbVideo1", "CbVideo2", "CbVideo3",
                                                      "CbVideo4", "CbVideo5"};
  const std::array<std::string_view, 5> videoLabels = {"Label8", "Label9", "Label10", "Label11",
                                                       "Label12"};
  const std::array<std::string_view, 5> videoTexts = {
      "видеовход #1", "видеовход #2", "видеовход #3", "видеовход #4", "видеовход #5"};
  // Relies on the enumeration alternating box and label from kCbVideo1 on. For n = 2 the box is
  // kCbVideo1 + 4, which is kCbVideo3, and its label is the next identifier, kLabel10; the box
  // sits at top 120, the label at 123, with tab order 6. Only the first two boxes start enabled.
  for (size_t n = 0; n < 5; ++n) {
    const auto box = static_cast<ControlId>(static_cast<int>(kCbVideo1) + 2 * static_cast<int>(n));
    const auto label = static_cast<ControlId>(static_cast<int>(box) + 1);
    const int top = 40 + 40 * static_cast<int>(n);
    t.Setting(box, videoNames[n], kGroupBox4, 27, top, VideoBox(n), 4 + static_cast<int>(n))
        .enabled = n < 2;
    t.Label(label, videoLabels[n], kGroupBox4, 182, top + 3, videoTexts[n]);
  }
  t.Add(kProgress1, "Progress1", K::kProgressBar, kGroupBox3, 14, 294, 670, 16);
  t.Button(kBtReadSettings1, "BtReadSettings1", kPanel2, 14, 399, 185, "Считать настройки из ZUNO",
           false, 3);
  // Saving has tab order 2 and reading 3, so Tab reaches this button first although it stands to
  // the right and is created later.
  t.Button(kBtSaveSettings1, "BtSaveSettings1", kPanel2, 250, 399, 185, "Записать настройки в ZUNO",
           false, 2);

  // "ИК-управление"
  t.Add(kTabSheet2, "TabSheet2", K::kTabSheet, kWww, 0, 0, 0, 0, "ИК-управление");
  t.Add(kPanel5, "Panel5", K::kPanel, kTabSheet2, 0, 0, 0, 0);
  t.Button(kBtConnect2, "BtConnect2", kPanel5, 14, 16, 145, "Подключиться к ZUNO", true, 10);
  t.Button(kBtDisconnect2, "BtDisconnect2", kPanel5, 209, 16, 145, "Отключиться от ZUNO", false,
           11);
  t.Add(kGroupBox2, "GroupBox2", K::kGroupBox, kPanel5, 14, 56, 700, 330,
        "Настройки ИК-управления");
  t.Setting(kCbIrType, "CbIrType", kGroupBox2, 28, 21, SettingBox::kIrType, 8);
  t.Label(kLabel1, "Label1", kGroupBox2, 179, 24, "передача  ИК-команд");
  {
    ControlSpec& c =
        t.Add(kCbIrCmdPowerOff, "CbIrCmdPowerOff", K::kDropDownList, kGroupBox2, 323, 21, 145, 21);
    // The "no command" entry is the only one at the start, and index 0 shows it.
    c.items = {kNoIrCommand};
    c.index = 0;
    c.dropDownCount = 30;
    c.tabOrder = 9;
  }
  t.Label(kLabel2, "Label2", kGroupBox2, 474, 24, "ИК-команда при выключении питания");
  {
    ControlSpec& c = t.Add(kLwKeys, "LwKeys", K::kListView, kGroupBox2, 10, 56, 392, 216);
    // The widths add up to 369 of the list's 392 pixels. ColumnAt works from these same numbers,
    // so a changed width moves its column borders too.
    c.columns = {{"Органы управления", 135}, {"ИК-команды #1", 117}, {"ИК-команды #2", 117}};
    for (const char* caption : kCarControlNames) c.items.emplace_back(caption);
    // Two buttons of the car stand out in light pink.
    for (size_t row = 0; row < c.items.size(); ++row) {
      // Rows are matched by their exact caption, not by number, so the colour follows a caption
      // that moves within kCarControlNames. A caption that is reworded there must be reworded here
      // too, or its row silently loses the colour.
      if (c.items[row] == "Кнопка Map/Guide" || c.items[row] == "Кнопка Audio")
        c.rowBackgrounds.push_back({static_cast<int>(row), Rgb{246, 176, 184}});
    }
    c.tabOrder = 0;
  }
  {
    ControlSpec& c =
        t.Add(kLbIrCodesNames, "LbIrCodesNames", K::kListBox, kGroupBox2, 410, 56, 100, 217);
    c.items = {kNoIrCommand};
    c.tabOrder = 1;
  }
  {
    ControlSpec& c = t.Add(kCbFreq, "CbFreq", K::kComboBox, kGroupBox2, 521, 56, 75, 21);
    c.items = {"36000", "38000", "40000", "56000"};
    // Shows "38000" at the start; as a combo box, the field also accepts a typed value.
    c.index = 1;
    c.tabOrder = 6;
  }
  t.Label(kLabel3, "Label3", kGroupBox2, 602, 59, "частота (Гц)");
  t.Button(kBtScan, "BtScan", kGroupBox2, 521, 90, 161, "Записать ИК-команду", false, 4);
  t.Button(kBtPlay, "BtPlay", kGroupBox2, 521, 131, 161, "Воспроизвести ИК-команду", false, 5);
  {
    ControlSpec& c = t.Add(kCbUseIrLed, "CbUseIrLed", K::kCheckBox, kGroupBox2, 521, 175, 155, 17,
                           "использовать ИК-диод");
    c.checked = true;
    c.tabOrder = 7;
  }
  t.Button(kBtLoad, "BtLoad", kGroupBox2, 521, 206, 161, "Загрузить ИК-коды из файла", true, 2);
  t.Button(kBtSave, "BtSave", kGroupBox2, 521, 248, 161, "Сохранить ИК-коды в файл", true, 3);
  t.Add(kProgress2, "Progress2", K::kProgressBar, kGroupBox2, 14, 294, 670, 16);
  t.Button(kBtReadSettings2, "BtReadSettings2", kPanel5, 14, 399, 185, "Считать настройки из ZUNO",
           false, 12);
  t.Button(kBtSaveSettings2, "BtSaveSettings2", kPanel5, 250, 399, 185, "Записать настройки в ZUNO",
           false, 13);

  // "Обновление"
  t.Add(kTabSheet3, "TabSheet3", K::kTabSheet, kWww, 0, 0, 0, 0, "Обновление");
  t.Add(kPanel1, "Panel1", K::kPanel, kTabSheet3, 0, 0, 0, 0);
  t.Add(kGroupBox1, "GroupBox1", K::kGroupBox, kPanel1, 14, 18, 700, 174,
        "Обновление прошивки адаптера");
  {
    ControlSpec& c =
        t.Add(kSbFileName, "SbFileName", K::kSpeedButton, kGroupBox1, 620, 38, 31, 21, "[...]");
    c.font.bold = true;
    c.font.colour = 0x000000FF;  // red, as Windows writes colours: 0x00BBGGRR
    // A speed button is no window in the toolkit the form comes from: it takes no focus,
    // and Tab passes it by.
  }
  // The field's parent is the panel, not the group box it appears in. The "[...]" button is a
  // child of the group box at 14, 18, so its 620, 38 is 634, 56 on the panel: level with this
  // field, and 16 pixels right of its end at 618.
  t.Add(kEdFile, "EdFile", K::kEdit, kPanel1, 56, 56, 562, 21, "firmware.bin").tabOrder = 0;
  t.Button(kBtUpdate, "BtUpdate", kPanel1, 47, 102, 97, "Обновить", true, 1);
  t.Button(kBtCancel, "BtCancel", kPanel1, 197, 102, 97, "Отмена", false, 2);
  {
    ControlSpec& c = t.Add(kCbUpdate, "CbUpdate", K::kCheckBox, kPanel1, 356, 106, 302, 17,
                           "Не обновлять при совпадении версии прошивки");
    c.checked = true;
    c.tabOrder = 3;
  }
  t.Add(kProgressBarUpdate, "ProgressBarUpdate", K::kProgressBar, kPanel1, 29, 153, 670, 16);
  t.Add(kImage2, "Image2", K::kPicture, kPanel1, 14, 251, 153, 129);
  {
    // Unlike the other labels, this one has a fixed size: 90 pixels for the five lines of the
    // warning, or 18 for each.
    ControlSpec& c = t.Add(kLabel21, "Label21", K::kLabel, kPanel1, 179, 270, 371, 90, kWarning);
    c.font.pixels = 15;
    c.wordWrap = true;
  }
  t.Add(kImage3, "Image3", K::kPicture, kPanel1, 561, 251, 153, 129);

  // "О программе"
  t.Add(kTabSheet4, "TabSheet4", K::kTabSheet, kWww, 0, 0, 0, 0, "О программе");
  t.Add(kPanel4, "Panel4", K::kPanel, kTabSheet4, 0, 0, 0, 0);
  t.Add(kImage4, "Image4", K::kPicture, kPanel4, 0, 0, 727, 105);
  t.Label(kLabel4, "Label4", kPanel4, 193, 171, "Программа для настройки и обновления ZUNO", 16);
  t.Label(kLabel22, "Label22", kPanel4, 281, 196, "Версия программы 1.0", 16);
  t.Label(kLabel5, "Label5", kPanel4, 229, 221, "ZUNO — адаптер штатных органов управления", 16);
  t.Label(kLabel6, "Label6", kPanel4, 193, 246, "Сайт производителя: ", 16);
  // Built as a label for its size and font, then turned into a link by changing the kind.
  t.Label(kLbSite, "LbSite", kPanel4, 355, 246, kSiteUrl, 16).kind = K::kLink;
  t.Label(kLabel7, "Label7", kPanel4, 196, 271, "Teх. поддержка:", 16);
  t.Label(kLbMail, "LbMail", kPanel4, 325, 271, kSupportMail, 16).kind = K::kLink;
  t.Label(kLabel20, "Label20", kPanel4, 249, 297, "Настройка адаптера, ИК-команды и обновление",
          16);
  t.Label(kLabel23, "Label23", kPanel4, 282, 322, "прошивки через USB-подключение", 16);
  t.Label(kLabel24, "Label24", kPanel4, 282, 347, "© 2026 ZUNO. Все права защищены.", 16);

  // The main form is filled from top to bottom without a gap: the panel ends at 472, the memo at
  // 472 + 149 = 621 and the status bar at 641, the form's height. A change to one height must be
  // made up in the others.
  t.Add(kMemo, "Memo", K::kMemo, kMainForm, 0, 472, 740, 149);
  t.Add(kStatusBar, "StatusBar", K::kStatusBar, kMainForm, 0, 621, 740, 20);
  // A popup menu's parent is the control it belongs to, and a menu item's parent is its menu.
  // Neither has bounds.
  t.Add(kPopupMenu, "PopupMenu", K::kPopupMenu, kMemo, 0, 0, 0, 0);
  t.Add(kClear1, "Clear1", K::kMenuItem, kPopupMenu, 0, 0, 0, 0, "Clear");
  t.Add(kIrPopupMenu, "IrPopupMenu", K::kPopupMenu, kLbIrCodesNames, 0, 0, 0, 0);
  // N2 comes before N1 here and in the enumeration alike; sorting them by name would break the
  // lookup by position.
  t.Add(kN2, "N2", K::kMenuItem, kIrPopupMenu, 0, 0, 0, 0, "Удалить");
  t.Add(kN1, "N1", K::kMenuItem, kIrPopupMenu, 0, 0, 0, 0, "Очистить все");

  // The picker: its list is larger than the window, so its right and bottom edges are cut.
  t.Add(kFormSelectCode, "FormSelectCode", K::kForm, kEnd, 0, 0, 224, 374, kPickerTitle);
  // The list is 257 by 377 in a client area of 224 by 374, so 33 pixels are cut at the right and 3
  // at the bottom.
  t.Add(kLbCodes, "LbCodes", K::kListBox, kFormSelectCode, 0, 0, 257, 377).itemHeight = 13;
  return t.Take();
}

}  // namespace

std::span<const ControlSpec> Layout() {
  // Built once, at the first call, and never changed, so the spans and references handed out stay
  // valid until the program ends.
  static const std::vector<ControlSpec> table = BuildLayout();
  return table;
}

// For kWww the index is 1102 - 1100 = 2, the third row. The identifier must be one of a real
// control: kEnd, the parent of top-level windows, lies one past the last row and is not checked
// for.
const ControlSpec& Spec(ControlId id) {
  // The table holds every identifier once, in identifier order.
  return Layout()[IndexOf(id)];
}

// Compares the whole name, with upper and lower case distinct; an unknown name gives nothing.
std::optional<ControlId> IdByName(std::string_view name) {
  for (const ControlSpec& c : Layout()) {
    if (c.name == name) return c.id;
  }
  return std::nullopt;
}

std::optional<int> ColumnAt(ControlId id, int x) {
  const std::vector<Column>& columns = Spec(id).columns;
  int sum = 0;
  for (size_t column = 0; column < columns.size(); ++column) {
    sum += columns[column].width;
    // With LwKeys' widths of 135, 117 and 117 the sums are 135, 252 and 369: x = 135 is still
    // column 0, 136 is column 1 and 370 is none. A negative x falls into column 0. A control
    // without columns gives none.
    if (sum >= x) return static_cast<int>(column);
  }
  return std::nullopt;
}

// Nothing is returned for a row without an entry, and so for any row of a control that has no
// coloured rows.
std::optional<Rgb> RowBackgroundOf(ControlId id, int row) {
  for (const RowBackground& background : Spec(id).rowBackgrounds) {
    if (background.row == row) return background.colour;
  }
  return std::nullopt;
}

// For example, "a  b c   d" gives "a", "b c" and "d". The lines are copies, so they may outlive
// the text passed in.
std::vector<std::string> CentredLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t run = text.find("  ", at);
    const std::string_view piece =
        text.substr(at, run == std::string_view::npos ? text.npos : run - at);
    const size_t first = piece.find_first_not_of(' ');
    // A piece is empty when the text starts with a run of spaces, as the warning does. It is
    // skipped, so no blank line results.
    if (first != std::string_view::npos) {
      const size_t last = piece.find_last_not_of(' ');
      lines.emplace_back(piece.substr(first, last - first + 1));
    }
    if (run == std::string_view::npos) break;
    // Jumps over the whole run, however long, so one run makes one break. When only spaces are
    // left there is no next line and the loop ends.
    at = text.find_first_not_of(' ', run);
    if (at == std::string_view::npos) break;
  }
  return lines;
}

}  // namespace zuno::form
