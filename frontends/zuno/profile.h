// Settings profiles: the JSON form of the adapter's settings record that `zuno settings
// get --json` prints and `zuno settings set` takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "manager/ir/ir_controls.h"
#include "manager/settings/settings_controls.h"
#include "manager/settings/settings_record.h"

namespace zuno::cli {

using Json = nlohmann::ordered_json;

// Profiles are small: anything larger is no profile, and is refused before it is parsed.
inline constexpr size_t kMaxProfileBytes = 1 << 20;

// Profile keys of the drop-down lists, in record order.
inline constexpr std::array<const char*, kSettingBoxCount> kBoxKeys = {
    "car_model",     "cursor_speed",  "enter_at_start", "power_off_delay", "start_input",
    "rear_camera",   "video_inputs",  "video_input_1",  "video_input_2",   "video_input_3",
    "video_input_4", "video_input_5", "ir_transmission"};
inline constexpr const char* kPowerOffKey = "power_off_ir_command";
inline constexpr const char* kControlsKey = "controls";

// An IR command as a profile carries it: the record's own number, and the name the
// adapter's table gives it (null when its table has no command of that number).
Json ProfileCommand(const StringList& names, uint32_t number);

// Parses a profile's text and checks its form: a JSON object of known keys, none given
// twice, each of the right kind. Its entries and IR commands are checked by ApplyProfile.
// False with the reason when it is no profile.
bool ParseProfile(std::span<const uint8_t> text, Json* profile, std::string* error);

// Overlays what a parsed profile names on `record` (what it leaves out stays), with IR
// commands resolved against the adapter's names list. False with the reason, and the
// record unchanged, when an entry or a command is not what the adapter can take.
bool ApplyProfile(const Json& profile, const StringList& names, SettingsRecord* record,
                  std::string* error);

}  // namespace zuno::cli
