// The IR tab's lists kept in memory: for the command-line tool and for tests.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "manager/ir/ir_controls.h"

namespace zuno {

// A list starts with "Нет" as entry 0 and selected. Clear removes that entry too and leaves the
// selection at -1, so whoever clears the list must add "Нет" again and select an entry, as
// LoadIrTable does for the power-off list.
class VectorStrings final : public StringList {
 public:
  VectorStrings() { items.emplace_back(kNoIrCommand); }
  size_t Count() const override { return items.size(); }
  std::string At(size_t index) const override {
    return index < items.size() ? items[index] : std::string();
  }
  void Clear() override {
    items.clear();
    selected = -1;
  }
  void Add(std::string_view text) override { items.emplace_back(text); }
  void Delete(size_t index) override {
    if (index >= items.size()) return;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    // As a list control does: a selection after the entry stays on its entry.
    if (selected > static_cast<int>(index)) --selected;
    // Reached when the last entry was selected and deleted: with 4 entries and entry 3 selected,
    // deleting 3 selects 2. Emptying the list gives -1.
    if (selected >= static_cast<int>(items.size())) selected = static_cast<int>(items.size()) - 1;
  }
  int Selected() const override { return selected; }
  // The index is stored unchecked, so the caller must keep it within the list or pass -1.
  void Select(int index) override { selected = index; }

  std::vector<std::string> items;
  int selected = 0;
};

// Row and set indexes are not checked: a row must be below Rows(), a set 0 or 1.
class VectorAssignments final : public AssignmentList {
 public:
  struct Row {
    std::string caption;
    // Nothing here keeps this value in step with the texts; ResetAssignments sets all three for
    // that reason.
    uint32_t data = 0;
    std::string texts[2] = {kNoIrCommand, kNoIrCommand};
  };
  VectorAssignments();
  size_t Rows() const override { return rows.size(); }
  std::string Caption(size_t row) const override { return rows[row].caption; }
  uint32_t Data(size_t row) const override { return rows[row].data; }
  void SetData(size_t row, uint32_t data) override { rows[row].data = data; }
  std::string Text(size_t row, int set) const override { return rows[row].texts[set]; }
  void SetText(size_t row, int set, std::string_view text) override { rows[row].texts[set] = text; }

  std::array<Row, kCarControls> rows;
};

// The 18 car controls, in record order.
inline constexpr std::array<const char*, kCarControls> kCarControlNames = {
    "Энкодер вправо", "Энкодер влево",        "Джойстик вправо", "Джойстик вправо вверх",
    "Джойстик вверх", "Джойстик влево вверх", "Джойстик влево",  "Джойстик влево вниз",
    "Джойстик вниз",  "Джойстик вправо вниз", "Джойстик Enter",  "Кнопка Map/Guide",
    "Кнопка Menu",    "Кнопка Info",          "Кнопка Audio",    "Кнопка Sleep",
    "Кнопка Setup",   "Кнопка Cancel"};

// Defined after the class because it needs the caption array declared in between. Both arrays have
// kCarControls elements, so one index fits both.
inline VectorAssignments::VectorAssignments() {
  for (size_t i = 0; i < rows.size(); ++i) rows[i].caption = kCarControlNames[i];
}

struct MemoryIrControls {
  MemoryIrControls() = default;
  // `controls` refers to this object's own lists; a copied one would still refer to the lists of
  // the source.
  MemoryIrControls(const MemoryIrControls&) = delete;
  MemoryIrControls& operator=(const MemoryIrControls&) = delete;
  VectorStrings names;
  VectorStrings powerOff;
  VectorAssignments keys;
  IrControls controls{names, powerOff, keys};
};

}  // namespace zuno
