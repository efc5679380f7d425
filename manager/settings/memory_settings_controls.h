// The Settings tab's lists kept in memory: for the command-line tool and for tests.
#pragma once

#include <array>

#include "manager/settings/settings_controls.h"
#include "manager/settings/settings_mapping.h"

namespace zuno {

// Keeps one entry and one enabled flag per list, in arrays indexed by the box's enum value.
// SetEntry stores what it is given without a range check; EntryText is where an entry is tested
// against its list.
class MemorySettingsControls final : public SettingsControls {
 public:
  MemorySettingsControls() {
    for (size_t i = 0; i < kSettingBoxCount; ++i)
      entries[i] = InitialEntry(static_cast<SettingBox>(i));
    enabled.fill(true);
    // Must follow the filling of both arrays: it reads the count's entry, 0 at start, and turns
    // off the boxes of inputs 3 to 5.
    VideoInputCountChanged(*this);
  }
  int Entry(SettingBox box) const override { return entries[Index(box)]; }
  void SetEntry(SettingBox box, int entry) override { entries[Index(box)] = entry; }
  // An entry outside the list, such as -1, gives an empty string.
  std::string EntryText(SettingBox box) const override {
    const auto& items = SettingEntries(box);
    const int e = entries[Index(box)];
    return e >= 0 && static_cast<size_t>(e) < items.size() ? items[static_cast<size_t>(e)]
                                                           : std::string();
  }
  void SetEnabled(SettingBox box, bool on) override { enabled[Index(box)] = on; }

  std::array<int, kSettingBoxCount> entries{};
  std::array<bool, kSettingBoxCount> enabled{};

 private:
  static size_t Index(SettingBox box) { return static_cast<size_t>(box); }
};

}  // namespace zuno
