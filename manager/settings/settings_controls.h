// The Settings tab's controls as the core sees them: drop-down lists picked by entry.
#pragma once

#include <cstddef>
#include <string>

namespace zuno {

// The drop-down lists that the settings record maps to, in record order.
enum class SettingBox {
  kCarModel,         // CbSetting1
  kCursorSpeed,      // CbSetting2
  kEnterAtStart,     // CbSetting3
  kPowerOffDelay,    // CbSetting4
  kStartInput,       // CbSetting5
  kRearCamera,       // CbSetting6
  kVideoInputCount,  // CbSetting7
  kVideo1,           // CbVideo1 .. CbVideo5
  kVideo2,
  kVideo3,
  kVideo4,
  kVideo5,
  kIrType,  // CbIrType (IR tab)
};

inline constexpr size_t kSettingBoxCount = 13;

inline SettingBox VideoBox(size_t input) {  // input 0..4
  return static_cast<SettingBox>(static_cast<size_t>(SettingBox::kVideo1) + input);
}

class SettingsControls {
 public:
  virtual ~SettingsControls() = default;
  virtual int Entry(SettingBox box) const = 0;
  virtual void SetEntry(SettingBox box, int entry) = 0;
  virtual std::string EntryText(SettingBox box) const = 0;
  virtual void SetEnabled(SettingBox box, bool enabled) = 0;
};

}  // namespace zuno
