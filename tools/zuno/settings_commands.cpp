// Settings profiles and single IR commands from the terminal.
#include "tools/zuno/settings_commands.h"

#include <cstdio>
#include <algorithm>
#include <initializer_list>
#include <utility>
#include <nlohmann/json.hpp>

#include "manager/app/adapter_connection.h"
#include "manager/app/whole_file.h"
#include "manager/ir/ir_learning.h"
#include "manager/ir/ir_table.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/link/command_set.h"
#include "manager/settings/memory_settings_controls.h"
#include "manager/settings/memory_transfer.h"
#include "manager/settings/settings_mapping.h"
#include "platform/process/program_folder.h"
#include "tools/zuno/adapter_commands.h"
#include "tools/zuno/cli_args.h"
#include "tools/zuno/terminal.h"

namespace zuno::cli {
namespace {

using Json = nlohmann::ordered_json;

// Profile keys of the drop-down lists, in record order.
constexpr std::array<const char*, kSettingBoxCount> kBoxKeys = {
    "car_model",     "cursor_speed",  "enter_at_start", "power_off_delay", "start_input",
    "rear_camera",   "video_inputs",  "video_input_1",  "video_input_2",   "video_input_3",
    "video_input_4", "video_input_5", "ir_transmission"};

// The terminal's answers to the program's questions: messages go to standard error; the
// name of a learnt command is the one given on the command line.
class TerminalDialogs final : public Dialogs {
 public:
  explicit TerminalDialogs(std::string name = {}) : name_(std::move(name)) {}
  // A string_view need not end in a zero byte, so the length is passed to the format.
  void Message(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    ++messages;
  }
  // There is nobody to ask, so every question is answered with no and the file choices below count
  // as cancelled.
  bool AskOkCancel(std::string_view, std::string_view) override { return false; }
  std::optional<std::string> OpenFile() override { return std::nullopt; }
  std::optional<std::string> SaveFile() override { return std::nullopt; }
  // The name is given once: a name the program refuses is not asked for again.
  std::string InputBox(std::string_view, std::string_view, std::string_view, size_t) override {
    return std::exchange(name_, std::string());
  }
  int messages = 0;

 private:
  std::string name_;
};

// Profiles are small: anything larger is no profile, and is refused before it is parsed.
constexpr size_t kMaxProfileBytes = 1 << 20;

constexpr const char* kPowerOffKey = "power_off_ir_command";
constexpr const char* kControlsKey = "controls";

// An IR command as a profile carries it: the record's own number, and the name the
// adapter's table gives it (null when its table has no command of that number).
Json Command(const StringList& names, uint32_t number) {
  // The bounds test comes before At. With 3 names, number 5 becomes {"index": 5, "name": null}, a
  // form that ResolveCommand accepts again, so a profile from "settings get" can be given back to
  // "settings set".
  return Json{{"index", number}, {"name", number < names.Count() ? Json(names.At(number)) : Json(nullptr)}};
}

// An IR command of a profile: {"index": k, "name": "..."} (the name must be the adapter's
// name of k; null takes k as it is) or a plain name (its first entry). Gives the number, or
// an error.
std::optional<uint8_t> ResolveCommand(const Json& value, const StringList& names, std::string* error) {
  if (value.is_object()) {
    const auto index = value.find("index");
    // The value is compared as 64 bits before it is narrowed; otherwise 256 would wrap to command
    // 0. Negative numbers and fractions such as 3.0 fail the unsigned test.
    if (index == value.end() || !index->is_number_unsigned() || index->get<uint64_t>() > UINT8_MAX) {
      *error = "\"index\" must be a number from 0 to 255";
      return std::nullopt;
    }
    const auto number = index->get<uint64_t>();
    const auto name = value.find("name");
    // Without a name there is nothing to compare, so the number is taken even if the adapter's
    // table has no such entry.
    if (name == value.end() || name->is_null()) return static_cast<uint8_t>(number);
    if (!name->is_string()) {
      *error = "\"name\" must be a text or null";
      return std::nullopt;
    }
    if (number >= names.Count()) {
      *error = "IR command " + std::to_string(number) + " is not on the adapter";
      return std::nullopt;
    }
    // The name guards against a profile made from a different table: if entry 4 was "Mute" then
    // and is "Vol+" now, the profile is refused instead of binding the wrong command.
    if (name->get<std::string>() != names.At(number)) {
      *error = "IR command " + std::to_string(number) + " is \"" + names.At(number) + "\" on the adapter, not \"" +
               name->get<std::string>() + "\"";
      return std::nullopt;
    }
    return static_cast<uint8_t>(number);
  }
  if (value.is_string()) {
    // The search stops after entry 255 because the result has to fit in one byte. Among equal
    // names the lowest number wins.
    for (size_t i = 0; i < names.Count() && i <= UINT8_MAX; ++i) {
      if (names.At(i) == value.get<std::string>()) return static_cast<uint8_t>(i);
    }
    *error = "no IR command \"" + value.get<std::string>() + "\" on the adapter";
    return std::nullopt;
  }
  *error = "an IR command is a name or {\"index\": N, \"name\": \"...\"}";
  return std::nullopt;
}

template <typename Keys>
bool OneOf(const Keys& keys, const std::string& key) {
  // The key is a std::string, so == compares the characters even when the list holds plain char
  // pointers.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The keys an object may have; the first one that it may not, or empty.
std::string UnknownKey(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : object.items()) {
    if (!OneOf(allowed, item.key())) return item.key();
  }
  return {};
}

// Reads and checks a profile's form (not yet its IR commands, which only the adapter's
// table resolves). False with the reason when it is no profile.
bool ReadProfile(const std::string& path, Json* profile, std::string* error) {
  const WholeFile file = ReadWholeFile(path, kMaxProfileBytes, Oversized::kRefuse);
  // This must stay ahead of the size test below, where the cast would turn a negative size into a
  // huge one and give the wrong reason.
  if (file.size < 0) {
    *error = "cannot read " + path + " (a readable regular file is needed)";
    return false;
  }
  // The limit itself is still allowed: 1048576 bytes pass, one more is refused.
  if (static_cast<uint64_t>(file.size) > kMaxProfileBytes) {
    *error = path + " is larger than 1 MiB: no profile is that large";
    return false;
  }
  // A key given twice would silently lose one of its values.
  std::vector<std::vector<std::string>> seen;
  std::string duplicate;
  // The parser calls this as it goes, and "seen" works as a stack with one key list for each
  // object still open. In {"a": {"b": 1}, "b": 2} the two "b" keys land in different lists and are
  // no duplicate. Only the first repeated key is kept for the message, and returning true keeps
  // every value.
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
  *profile = Json::parse(file.bytes.begin(), file.bytes.end(), check, false);
  // Parsing runs without exceptions, so broken text arrives as a discarded value. That is ruled
  // out before the duplicate check, so a broken file is reported as such even if a key was also
  // repeated.
  if (profile->is_discarded() || !profile->is_object()) {
    *error = path + " is no JSON object";
    return false;
  }
  if (!duplicate.empty()) {
    *error = path + ": \"" + duplicate + "\" is given twice";
    return false;
  }
  for (const auto& [key, value] : profile->items()) {
    if (OneOf(kBoxKeys, key)) {
      // Only the type is checked here; Set later compares the text with the entries its list
      // allows.
      if (!value.is_string()) {
        *error = key + " must be a text";
        return false;
      }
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
        // A misspelt key such as "set3" is an error, because ignoring it would leave the user
        // believing that it had been applied.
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

// Reads the IR table and the settings record, builds one profile object from both, and prints that
// object either as JSON or as aligned text. Both outputs come from the same values, so they cannot
// disagree.
int Get(Args args) {
  const bool json = args.Flag("--json");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("settings get takes no FILE");

  // With --json the log goes to standard error, so that standard output is the profile.
  auto session = OpenSession(json ? stderr : stdout);
  Manager& m = session->manager;
  MemoryIrControls lists;
  MemorySettingsControls controls;
  if (ConnectAdapter(m, RamLoaderPath(ProgramFolder()), session->bar) != kOk) return kExitFailure;
  const SettingsRead read = ReadSettingsFromAdapter(m, controls, lists.controls, session->bar);
  session->lines.EndLine();
  // A profile made without the adapter's table would name its commands wrongly, and one
  // without its record would hold the program's defaults instead of the adapter's values.
  if (!read.table.read) {
    std::fprintf(stderr, "zuno: the adapter's IR table could not be read: no profile\n");
    return kExitFailure;
  }
  if (read.record != RecordRead::kValid) {
    std::fprintf(stderr, "zuno: %s: no profile\n", read.record == RecordRead::kEmpty
                                                      ? "the adapter holds no valid settings record"
                                                      : "the adapter's settings record could not be read");
    return kExitFailure;
  }

  const SettingsRecord& r = read.values;
  Json profile;
  // The drop-down texts come from the controls that the read above filled, while the IR commands
  // below come from the raw numbers in the record. Json is the ordered kind, so the keys are
  // printed in the order they are added here.
  for (size_t i = 0; i < kSettingBoxCount; ++i) profile[kBoxKeys[i]] = controls.EntryText(static_cast<SettingBox>(i));
  profile[kPowerOffKey] = Command(lists.names, r.powerOffIrCode);
  Json keys = Json::object();
  for (size_t row = 0; row < kCarControls; ++row) {
    keys[kCarControlNames[row]] = Json{{"set1", Command(lists.names, r.irCodeSet1[row])},
                                       {"set2", Command(lists.names, r.irCodeSet2[row])}};
  }
  profile[kControlsKey] = keys;
  // For the text output: a command without a name in the table is shown by its number, so
  // {"index": 7, "name": null} prints as "? (7)".
  const auto name = [](const Json& command) {
    return command["name"].is_string() ? command["name"].get<std::string>()
                                       : "? (" + std::to_string(command["index"].get<uint32_t>()) + ")";
  };
  if (json) {
    std::printf("%s\n", profile.dump(2).c_str());
  } else {
    for (size_t i = 0; i < kSettingBoxCount; ++i) {
      std::printf("%-22s %s\n", kBoxKeys[i], profile[kBoxKeys[i]].get<std::string>().c_str());
    }
    std::printf("%-22s %s\n", kPowerOffKey, name(profile[kPowerOffKey]).c_str());
    for (size_t row = 0; row < kCarControls; ++row) {
      const Json& k = keys[kCarControlNames[row]];
      std::printf("%-28s #1 %-16s #2 %s\n", kCarControlNames[row], name(k["set1"]).c_str(), name(k["set2"]).c_str());
    }
  }
  return kExitOk;
}

// Works in stages: check the profile, connect, read the adapter's record, lay the profile over
// that local copy, and write it with the last call. Each error on the way returns before that
// write, so a bad name in the last control does not lead to a half-applied profile being written.
int Set(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("settings set takes one FILE.json");

  // The profile's form is checked before anything is sent.
  Json profile;
  if (!ReadProfile(rest[0], &profile, &error)) {
    std::fprintf(stderr, "zuno: %s\n", error.c_str());
    return kExitFailure;
  }
  // An empty optional means the profile does not mention the setting. Entry 0 is a valid choice,
  // so a plain int starting at 0 could not tell the two apart.
  std::array<std::optional<int>, kSettingBoxCount> entries;
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    const auto box = static_cast<SettingBox>(i);
    const auto it = profile.find(kBoxKeys[i]);
    if (it == profile.end()) continue;  // left as the adapter has it
    const auto& allowed = SettingEntries(box);
    const auto found = std::find(allowed.begin(), allowed.end(), it->get<std::string>());
    if (found == allowed.end()) {
      std::string list;
      // Builds the list for the message, with a comma before every entry but the first: "a", "b",
      // "c".
      for (const auto& e : allowed) list += (list.empty() ? "\"" : ", \"") + e + "\"";
      std::fprintf(stderr, "zuno: %s must be one of %s\n", kBoxKeys[i], list.c_str());
      return kExitFailure;
    }
    // The position in the list is the value to store: the third allowed text gives 2.
    entries[i] = static_cast<int>(found - allowed.begin());
  }

  auto session = OpenSession();
  Manager& m = session->manager;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  // What the profile leaves out stays as the adapter has it.
  SettingsRecord record;
  switch (ReadSettingsRecordFromAdapter(m, &record)) {
    // The old values are unknown in this case, so writing would replace settings that the profile
    // leaves out. The command stops instead.
    case RecordRead::kFailed:
      return kExitFailure;
    case RecordRead::kEmpty: {
      session->lines.EndLine();
      std::fprintf(stderr, "zuno: the adapter holds no valid settings record: what the profile leaves out "
                           "gets the program's initial values\n");
      // With no record to start from, one is made from newly built settings controls and an empty
      // IR list, and the profile is then laid over it as usual.
      MemoryIrControls none;
      record = RecordFromControls(MemorySettingsControls(), none.controls);
      break;
    }
    case RecordRead::kValid:
      break;
  }
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    // The test asks whether an entry is present, not whether it is non-zero, so a choice of entry
    // 0 is applied too.
    if (entries[i]) SetRecordField(record, static_cast<SettingBox>(i), *entries[i]);
  }
  // IR commands are named as the adapter's table names them.
  const auto fail = [&](const std::string& where) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: %s: %s\n", where.c_str(), error.c_str());
    return kExitFailure;
  };
  if (const auto it = profile.find(kPowerOffKey); it != profile.end()) {
    const auto number = ResolveCommand(*it, lists.names, &error);
    if (!number) return fail(kPowerOffKey);
    record.powerOffIrCode = *number;
  }
  if (const auto controls = profile.find(kControlsKey); controls != profile.end()) {
    for (size_t row = 0; row < kCarControls; ++row) {
      const auto it = controls->find(kCarControlNames[row]);
      // A control that the profile leaves out keeps its codes in the record, and so does a missing
      // set1 or set2 below.
      if (it == controls->end()) continue;
      // Pairs each key with the array it fills, so both sets share one body: "set2" in row 3 ends
      // up in record.irCodeSet2[3].
      for (const auto& [key, field] : {std::pair{"set1", &record.irCodeSet1}, std::pair{"set2", &record.irCodeSet2}}) {
        const auto set = it->find(key);
        if (set == it->end()) continue;
        const auto number = ResolveCommand(*set, lists.names, &error);
        if (!number) return fail(std::string(kCarControlNames[row]) + " " + key);
        (*field)[row] = *number;
      }
    }
  }

  // Entry 0 of the name list is not counted as a command: a list of 5 entries stands for 4
  // commands.
  const auto commands = static_cast<uint32_t>(lists.names.Count() - 1);
  return WriteSettingsAndIrTable(m, record, commands, session->bar) ? kExitOk : kExitFailure;
}

}  // namespace

int RunSettingsCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("settings needs get or set");
  // The empty case has returned above, so begin() + 1 is valid. Get and Set receive their own copy
  // of the remaining words and may remove options from it.
  Args rest(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "get") return Get(rest);
  if (args[0] == "set") return Set(rest);
  return UsageError("unknown settings command '" + args[0] + "'");
}

// Learns one command and stores it. The whole table is written back at the end, so the adapter's
// present table has to be loaded first, or the commands already in it would be lost.
int RunIrLearn(const std::vector<std::string>& args) {
  Args parsed(args);
  // Stays text, because LearnIrCommand takes the frequency as text; ParseFrequency below only
  // checks that it can be read.
  const std::string frequency = parsed.Value("--freq").value_or("38000");
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1 || rest[0].empty()) return UsageError("ir learn takes one NAME");
  if (!ParseFrequency(frequency)) return UsageError("--freq takes a frequency in hertz");
  // An empty result means the name is acceptable. Checking it here saves the user from connecting
  // and learning a command only to have its name refused.
  if (const std::string problem = IrNameProblem(rest[0]); !problem.empty()) return UsageError(problem);

  auto session = OpenSession();
  Manager& m = session->manager;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  // Hands the name over in advance: when the learning step asks for one, InputBox answers with it.
  TerminalDialogs dialogs(rest[0]);
  if (!LearnIrCommand(m, lists.controls, dialogs, frequency)) return kExitFailure;
  // The count is taken after learning, so it reflects the list as that step left it. The table
  // must be finalized before WriteMemory sends its bytes.
  FinalizeIrTable(m.irTable, static_cast<uint32_t>(lists.names.Count() - 1));
  m.log().LogLine("Сохранение ИК-кодов...");
  if (WriteMemory(*m.link(), m.pump(), m.irTable.bytes(), session->bar) != kOk) return kExitFailure;
  m.log().LogAppend("OK");
  return kExitOk;
}

// Plays one command chosen by number or by name. The choice can only be checked after connecting,
// because the adapter's own table decides what exists.
int RunIrPlay(const std::vector<std::string>& args) {
  Args parsed(args);
  const bool noLed = parsed.Flag("--no-led");
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("ir play takes one INDEX or NAME");

  auto session = OpenSession();
  Manager& m = session->manager;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  int entry = -1;
  // A number in range is tried before a name. With 5 entries, "2" plays entry 2 even if another
  // command is called "2", while "9" is out of range and is looked up as a name. Entry 0 is left
  // out in both ways.
  if (const auto index = ParseUnsigned(rest[0]); index && *index >= 1 && *index < lists.names.Count()) {
    entry = static_cast<int>(*index);
  } else {
    for (size_t i = 1; i < lists.names.Count(); ++i) {
      if (lists.names.At(i) == rest[0]) {
        entry = static_cast<int>(i);
        break;
      }
    }
  }
  // Still -1 when neither the number nor a name matched.
  if (entry < 1) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: no IR command \"%s\" on the adapter\n", rest[0].c_str());
    return kExitFailure;
  }
  // The play function takes no number; it works on the entry selected in the list, so the
  // selection has to be made first.
  lists.names.Select(entry);
  return PlaySelectedIrCommand(m, lists.controls, !noLed) ? kExitOk : kExitFailure;
}

}  // namespace zuno::cli
