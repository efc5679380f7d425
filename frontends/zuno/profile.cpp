/*
 * Turns settings profiles into changes of the adapter's settings record, and IR command numbers
 * into their profile form. The work has two stages: parsing checks what can be judged from the
 * text alone, then applying uses the adapter's list of command names to resolve IR commands.
 * Keeping them apart lets a caller refuse a malformed profile before it connects. Both stages
 * report failure as false with a reason in `error`. Unknown and repeated keys are refused only by
 * parsing, so it has to come first.
 */
#include "frontends/zuno/profile.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "manager/ir/memory_ir_controls.h"
#include "manager/settings/settings_mapping.h"

namespace zuno::cli {
namespace {

// An IR command of a profile: {"index": k, "name": "..."} (the name must be the adapter's
// name of k; null takes k as it is) or a plain name (its first entry). Gives the number, or
// an error.
std::optional<uint8_t> ResolveCommand(const Json& value, const StringList& names,
                                      std::string* error) {
  if (value.is_object()) {
    const auto index = value.find("index");
    // Both tests come before the cast below: a negative number, a fraction or 256 is refused
    // instead of being cut down to a byte.
    if (index == value.end() || !index->is_number_unsigned() ||
        index->get<uint64_t>() > UINT8_MAX) {
      *error = "\"index\" must be a number from 0 to 255";
      return std::nullopt;
    }
    const auto number = static_cast<size_t>(index->get<uint64_t>());  // at most 255
    const auto name = value.find("name");
    // Without a name the number is not compared with the table, so 200 passes even when the list
    // holds 10 names. ProfileCommand writes null for such a number, and this lets its output be
    // read back.
    if (name == value.end() || name->is_null()) return static_cast<uint8_t>(number);
    if (!name->is_string()) {
      *error = "\"name\" must be a text or null";
      return std::nullopt;
    }
    if (number >= names.Count()) {
      *error = "IR command " + std::to_string(number) + " is not on the adapter";
      return std::nullopt;
    }
    // The name guards against a table that has changed since the profile was made: the same number
    // may now be another command.
    if (name->get<std::string>() != names.At(number)) {
      *error = "IR command " + std::to_string(number) + " is \"" + names.At(number) +
               "\" on the adapter, not \"" + name->get<std::string>() + "\"";
      return std::nullopt;
    }
    return static_cast<uint8_t>(number);
  }
  if (value.is_string()) {
    // The search stops at 255 because a command's number is returned in one byte.
    for (size_t i = 0; i < names.Count() && i <= UINT8_MAX; ++i) {
      if (names.At(i) == value.get<std::string>()) return static_cast<uint8_t>(i);
    }
    *error = "no IR command \"" + value.get<std::string>() + "\" on the adapter";
    return std::nullopt;
  }
  *error = "an IR command is a name or {\"index\": N, \"name\": \"...\"}";
  return std::nullopt;
}

// The entry a profile's text names in a drop-down list, or the error.
std::optional<int> EntryOf(SettingBox box, const Json& value, std::string* error) {
  const auto& allowed = SettingEntries(box);
  // A value that is not a string ends up as `end` too, so it gets the same error as an unknown
  // string, with the list of allowed texts.
  const auto found = value.is_string()
                         ? std::find(allowed.begin(), allowed.end(), value.get<std::string>())
                         : allowed.end();
  if (found != allowed.end()) return static_cast<int>(found - allowed.begin());
  std::string list;
  for (const auto& e : allowed) list += (list.empty() ? "\"" : ", \"") + e + "\"";
  *error = std::string(kBoxKeys[static_cast<size_t>(box)]) + " must be one of " + list;
  return std::nullopt;
}

template <typename Keys>
bool OneOf(const Keys& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The keys an object may have; the first one that it may not, or empty.
std::string UnknownKey(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : object.items()) {
    if (!OneOf(allowed, item.key())) return item.key();
  }
  return {};
}

}  // namespace

Json ProfileCommand(const StringList& names, uint32_t number) {
  return Json{{"index", number},
              {"name", number < names.Count() ? Json(names.At(number)) : Json(nullptr)}};
}

bool ParseProfile(std::span<const uint8_t> text, Json* profile, std::string* error) {
  // A key given twice would silently lose one of its values.
  std::vector<std::vector<std::string>> seen;
  std::string duplicate;
  // `seen` is a stack with one list of keys for each object still open, so a key may recur in
  // different objects: set1 under two controls is fine, set1 twice under one is caught. Returning
  // true keeps the parsed value; false would drop it.
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && !seen.empty()) {
      const auto key = parsed.get<std::string>();
      if (OneOf(seen.back(), key) && duplicate.empty()) duplicate = key;
      seen.back().push_back(key);
    }
    return true;
  };
  *profile = Json::parse(text.begin(), text.end(), check, false);
  // With exceptions turned off in the parse call, bad JSON shows up as a discarded value.
  if (profile->is_discarded() || !profile->is_object()) {
    *error = "not a JSON object";
    return false;
  }
  if (!duplicate.empty()) {
    *error = "\"" + duplicate + "\" is given twice";
    return false;
  }
  for (const auto& [key, value] : profile->items()) {
    // A key's position in kBoxKeys is its SettingBox value, so the order of that array matters.
    // The entry number is thrown away here; ApplyProfile looks it up again.
    if (const auto box = std::find(kBoxKeys.begin(), kBoxKeys.end(), key); box != kBoxKeys.end()) {
      if (!EntryOf(static_cast<SettingBox>(box - kBoxKeys.begin()), value, error)) return false;
    } else if (key == kControlsKey) {
      if (!value.is_object()) {
        *error = std::string(kControlsKey) + " must be an object of car controls";
        return false;
      }
      for (const auto& [control, sets] : value.items()) {
        if (!OneOf(kCarControlNames, control) || !sets.is_object()) {
          *error = "\"" + control + "\" is no car control with set1 and set2";
          return false;
        }
        if (const std::string unknown = UnknownKey(sets, {"set1", "set2"}); !unknown.empty()) {
          *error = control + ": unknown key \"" + unknown + "\" (set1 and set2 are known)";
          return false;
        }
      }
    } else if (key != kPowerOffKey) {
      *error = "unknown key \"" + key + "\"";
      return false;
    }
  }
  return true;
}

bool ApplyProfile(const Json& profile, const StringList& names, SettingsRecord* record,
                  std::string* error) {
  // Changes are made on a copy that is stored only at the end, so an error halfway drops the
  // fields already accepted as well.
  SettingsRecord result = *record;
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    const auto box = static_cast<SettingBox>(i);
    const auto it = profile.find(kBoxKeys[i]);
    if (it == profile.end()) continue;  // left as the adapter has it
    const auto entry = EntryOf(box, *it, error);
    if (!entry) return false;
    SetRecordField(result, box, *entry);
  }
  // IR commands are named as the adapter's table names them.
  std::string why;
  if (const auto it = profile.find(kPowerOffKey); it != profile.end()) {
    const auto number = ResolveCommand(*it, names, &why);
    if (!number) {
      *error = std::string(kPowerOffKey) + ": " + why;
      return false;
    }
    result.powerOffIrCode = *number;
  }
  if (const auto controls = profile.find(kControlsKey);
      controls != profile.end() && controls->is_object()) {
    for (size_t row = 0; row < kCarControls; ++row) {
      const auto it = controls->find(kCarControlNames[row]);
      if (it == controls->end() || !it->is_object()) continue;
      // Pairs each key with the record array it fills, so one loop body serves both sets. A
      // missing set leaves the number already in the record.
      for (const auto& [key, field] :
           {std::pair{"set1", &result.irCodeSet1}, std::pair{"set2", &result.irCodeSet2}}) {
        const auto set = it->find(key);
        if (set == it->end()) continue;
        const auto number = ResolveCommand(*set, names, &why);
        if (!number) {
          *error = std::string(kCarControlNames[row]) + " " + key + ": " + why;
          return false;
        }
        (*field)[row] = *number;
      }
    }
  }
  *record = result;
  return true;
}

}  // namespace zuno::cli
