/*
 * Puts one lock around the IR lists and tells an observer when they change. The string lists and
 * the assignment rows work on the same data_, hold the owner's lock for a single call and report
 * after releasing it, so the observer may call Take or read the lists without a deadlock. The lock
 * covers one call, not a series: another thread can come in between two of them.
 */
#include "manager/ir/ir_catalogue.h"

namespace zuno {

IrCatalogue::IrCatalogue() = default;

IrCatalogue::Snapshot IrCatalogue::Take() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Copied under one lock, so the names, selections and rows all belong to the same moment.
  Snapshot s;
  s.names = data_.names.items;
  s.namesSelected = data_.names.selected;
  s.powerOff = data_.powerOff.items;
  s.powerOffSelected = data_.powerOff.selected;
  s.rows = data_.keys.rows;
  return s;
}

// The assignment rows have no selection, so kAssignments changes nothing here.
void IrCatalogue::TakeSelection(Part part, int index) {
  std::lock_guard<std::mutex> lock(lock_);
  if (part == Part::kNames) data_.names.Select(index);
  if (part == Part::kPowerOff) data_.powerOff.Select(index);
}

size_t IrCatalogue::Strings::Count() const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  return list_.Count();
}

std::string IrCatalogue::Strings::At(size_t index) const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  return list_.At(index);
}

void IrCatalogue::Strings::Clear() {
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    list_.Clear();
  }
  owner_.Changed(part_);
}

void IrCatalogue::Strings::Add(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    list_.Add(text);
  }
  owner_.Changed(part_);
}

void IrCatalogue::Strings::Delete(size_t index) {
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    list_.Delete(index);
  }
  owner_.Changed(part_);
}

int IrCatalogue::Strings::Selected() const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  return list_.Selected();
}

void IrCatalogue::Strings::Select(int index) {
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    // As a list control does: a selection beyond the entries selects nothing.
    list_.Select(index >= 0 && static_cast<size_t>(index) < list_.Count() ? index : -1);
  }
  owner_.Changed(part_);
}

std::string IrCatalogue::Assignments::Caption(size_t row) const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  return row < kCarControls ? owner_.data_.keys.rows[row].caption : std::string();
}

uint32_t IrCatalogue::Assignments::Data(size_t row) const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  // A row beyond the last reads as 0, the same as a row with no command in either set.
  return row < kCarControls ? owner_.data_.keys.rows[row].data : 0;
}

void IrCatalogue::Assignments::SetData(size_t row, uint32_t data) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    if (row >= kCarControls) return;
    owner_.data_.keys.rows[row].data = data;
    changed_ = true;
    // Decided under the lock that guards updates_. Inside an update the change is only noted in
    // changed_, and EndUpdate reports it.
    tell = updates_ == 0;
  }
  if (tell) owner_.Changed(Part::kAssignments);
}

std::string IrCatalogue::Assignments::Text(size_t row, int set) const {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  return row < kCarControls && (set == 0 || set == 1) ? owner_.data_.keys.rows[row].texts[set]
                                                      : std::string();
}

void IrCatalogue::Assignments::SetText(size_t row, int set, std::string_view text) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    if (row >= kCarControls || (set != 0 && set != 1)) return;
    owner_.data_.keys.rows[row].texts[set] = text;
    changed_ = true;
    tell = updates_ == 0;
  }
  if (tell) owner_.Changed(Part::kAssignments);
}

void IrCatalogue::Assignments::BeginUpdate() {
  std::lock_guard<std::mutex> lock(owner_.lock_);
  // Only the outermost call clears the flag; a nested one would otherwise lose a change already
  // noted.
  if (updates_++ == 0) changed_ = false;
}

void IrCatalogue::Assignments::EndUpdate() {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(owner_.lock_);
    // Without this an unmatched call would take the counter to -1, and later changes would go
    // untold.
    if (updates_ == 0) return;
    // With two nested updates around one SetText the counter goes 2, 1, 0, and the observer is
    // told once, at 0.
    tell = --updates_ == 0 && changed_;
  }
  if (tell) owner_.Changed(Part::kAssignments);
}

}  // namespace zuno
