/*
 * Holds the list entries and enabled flags that worker jobs and windows share. Changes made
 * through SettingsControls are stored under the lock and then reported to the observer, while a
 * user's pick is stored silently so that it does not echo back to the window.
 */
#include "manager/settings/settings_values.h"

#include "manager/settings/settings_mapping.h"

namespace zuno {
namespace {

bool ValidEntry(SettingBox box, int entry) {
  return entry >= 0 && static_cast<size_t>(entry) < SettingEntries(box).size();
}

}  // namespace

SettingsValues::SettingsValues() {
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    const auto box = static_cast<SettingBox>(i);
    boxes_[i].entry = InitialEntry(box);
  }
  // Two video inputs at start: the boxes of inputs 3 to 5 take no picks.
  for (size_t input = 2; input < 5; ++input)
    boxes_[static_cast<size_t>(VideoBox(input))].enabled = false;
}

int SettingsValues::Entry(SettingBox box) const {
  std::lock_guard<std::mutex> lock(lock_);
  return boxes_[static_cast<size_t>(box)].entry;
}

// The observer runs after the lock is released, so it can call Entry or Enabled; the mutex is not
// recursive. It is told even when the entry is the same as before.
void SettingsValues::SetEntry(SettingBox box, int entry) {
  if (!ValidEntry(box, entry)) return;  // a list has no such entry to show
  {
    std::lock_guard<std::mutex> lock(lock_);
    boxes_[static_cast<size_t>(box)].entry = entry;
  }
  if (observer_) observer_(box);
}

std::string SettingsValues::EntryText(SettingBox box) const {
  // Entry takes the lock itself, so it must not be held here.
  const int entry = Entry(box);
  return ValidEntry(box, entry) ? SettingEntries(box)[static_cast<size_t>(entry)] : std::string();
}

void SettingsValues::SetEnabled(SettingBox box, bool enabled) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    Box& b = boxes_[static_cast<size_t>(box)];
    // Unlike SetEntry, an unchanged state is not reported.
    if (b.enabled == enabled) return;
    b.enabled = enabled;
  }
  if (observer_) observer_(box);
}

bool SettingsValues::Enabled(SettingBox box) const {
  std::lock_guard<std::mutex> lock(lock_);
  return boxes_[static_cast<size_t>(box)].enabled;
}

void SettingsValues::TakePick(SettingBox box, int entry) {
  if (!ValidEntry(box, entry)) return;
  std::lock_guard<std::mutex> lock(lock_);
  boxes_[static_cast<size_t>(box)].entry = entry;
}

}  // namespace zuno
