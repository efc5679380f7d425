// The settings the windows show, owned by the core: the entry of each drop-down list and
// whether it takes picks. Jobs on the worker thread read and set them through
// SettingsControls; a window shows them and hands the user's picks back. One lock guards
// every call.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "manager/settings/settings_controls.h"

namespace zuno {

class SettingsValues final : public SettingsControls {
 public:
  SettingsValues();

  int Entry(SettingBox box) const override;
  void SetEntry(SettingBox box, int entry) override;
  std::string EntryText(SettingBox box) const override;
  void SetEnabled(SettingBox box, bool enabled) override;
  bool Enabled(SettingBox box) const;

  // Told after an entry or an enabled state changed (outside the lock, on the thread that
  // changed it).
  void SetObserver(std::function<void(SettingBox)> observer) { observer_ = std::move(observer); }

  // A pick the user made in a window: taken without telling the window back.
  void TakePick(SettingBox box, int entry);

 private:
  struct Box {
    int entry = 0;
    bool enabled = true;
  };
  mutable std::mutex lock_;
  std::array<Box, kSettingBoxCount> boxes_;
  std::function<void(SettingBox)> observer_;
};

}  // namespace zuno
