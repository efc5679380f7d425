// Settings profiles and single IR commands from the terminal.
#include "tools/zuno/settings_commands.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "manager/app/adapter_connection.h"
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
  void Message(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    ++messages;
  }
  bool AskOkCancel(std::string_view, std::string_view) override { return false; }
  std::optional<std::string> OpenFile() override { return std::nullopt; }
  std::optional<std::string> SaveFile() override { return std::nullopt; }
  std::string InputBox(std::string_view, std::string_view, std::string_view) override { return name_; }
  int messages = 0;

 private:
  std::string name_;
};

Json Command(const StringList& names, uint32_t index) {
  return Json{{"index", index}, {"name", index < names.Count() ? names.At(index) : std::string(kNoIrCommand)}};
}

// An IR command of a profile: {"index": k, "name": "..."} (the name must match entry k) or
// a plain name (its first entry). Gives the entry, or an error.
std::optional<uint32_t> ResolveCommand(const Json& value, const StringList& names, std::string* error) {
  if (value.is_object() && value.contains("index") && value["index"].is_number_unsigned()) {
    const auto index = value["index"].get<uint64_t>();
    if (index >= names.Count()) {
      *error = "IR command " + std::to_string(index) + " is not on the adapter";
      return std::nullopt;
    }
    if (value.contains("name") && value["name"].is_string() && value["name"].get<std::string>() != names.At(index)) {
      *error = "IR command " + std::to_string(index) + " is \"" + names.At(index) + "\" on the adapter, not \"" +
               value["name"].get<std::string>() + "\"";
      return std::nullopt;
    }
    return static_cast<uint32_t>(index);
  }
  if (value.is_string()) {
    for (size_t i = 0; i < names.Count(); ++i) {
      if (names.At(i) == value.get<std::string>()) return static_cast<uint32_t>(i);
    }
    *error = "no IR command \"" + value.get<std::string>() + "\" on the adapter";
    return std::nullopt;
  }
  *error = "an IR command is a name or {\"index\": N, \"name\": \"...\"}";
  return std::nullopt;
}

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
  const bool read = ReadSettingsFromAdapter(m, controls, lists.controls, session->bar);
  session->lines.EndLine();
  if (!read) return kExitFailure;

  Json profile;
  for (size_t i = 0; i < kSettingBoxCount; ++i) profile[kBoxKeys[i]] = controls.EntryText(static_cast<SettingBox>(i));
  profile["power_off_ir_command"] = Command(lists.names, static_cast<uint32_t>(std::max(0, lists.powerOff.Selected())));
  Json keys = Json::object();
  for (size_t row = 0; row < kCarControls; ++row) {
    const uint32_t data = lists.keys.rows[row].data;
    keys[kCarControlNames[row]] = Json{{"set1", Command(lists.names, Set1Of(data))},
                                       {"set2", Command(lists.names, Set2Of(data))}};
  }
  profile["controls"] = keys;
  if (json) {
    std::printf("%s\n", profile.dump(2).c_str());
  } else {
    for (size_t i = 0; i < kSettingBoxCount; ++i) {
      std::printf("%-22s %s\n", kBoxKeys[i], profile[kBoxKeys[i]].get<std::string>().c_str());
    }
    std::printf("%-22s %s\n", "power_off_ir_command", profile["power_off_ir_command"]["name"].get<std::string>().c_str());
    for (size_t row = 0; row < kCarControls; ++row) {
      const Json& k = keys[kCarControlNames[row]];
      std::printf("%-28s #1 %-16s #2 %s\n", kCarControlNames[row], k["set1"]["name"].get<std::string>().c_str(),
                  k["set2"]["name"].get<std::string>().c_str());
    }
  }
  return kExitOk;
}

int Set(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("settings set takes one FILE.json");

  // The whole profile is checked before anything is sent.
  Json profile;
  {
    std::ifstream in(rest[0]);
    if (!in) {
      std::fprintf(stderr, "zuno: cannot read %s\n", rest[0].c_str());
      return kExitFailure;
    }
    profile = Json::parse(in, nullptr, false);
  }
  if (profile.is_discarded() || !profile.is_object()) {
    std::fprintf(stderr, "zuno: %s is no JSON object\n", rest[0].c_str());
    return kExitFailure;
  }
  MemorySettingsControls controls;
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    const auto box = static_cast<SettingBox>(i);
    const auto& entries = SettingEntries(box);
    const auto it = profile.find(kBoxKeys[i]);
    const auto found = it != profile.end() && it->is_string()
                           ? std::find(entries.begin(), entries.end(), it->get<std::string>())
                           : entries.end();
    if (found == entries.end()) {
      std::string allowed;
      for (const auto& e : entries) allowed += (allowed.empty() ? "\"" : ", \"") + e + "\"";
      std::fprintf(stderr, "zuno: %s must be one of %s\n", kBoxKeys[i], allowed.c_str());
      return kExitFailure;
    }
    controls.SetEntry(box, static_cast<int>(found - entries.begin()));
  }
  if (!profile.contains("power_off_ir_command") || !profile.contains("controls") || !profile["controls"].is_object()) {
    std::fprintf(stderr, "zuno: the profile needs power_off_ir_command and controls\n");
    return kExitFailure;
  }
  for (const auto& [control, sets] : profile["controls"].items()) {
    if (std::find(kCarControlNames.begin(), kCarControlNames.end(), control) == kCarControlNames.end() ||
        !sets.is_object() || !sets.contains("set1") || !sets.contains("set2")) {
      std::fprintf(stderr, "zuno: \"%s\" is no car control with set1 and set2\n", control.c_str());
      return kExitFailure;
    }
  }

  auto session = OpenSession();
  Manager& m = session->manager;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  // IR commands are named as the adapter's table names them.
  const auto powerOff = ResolveCommand(profile["power_off_ir_command"], lists.names, &error);
  if (!powerOff) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: power_off_ir_command: %s\n", error.c_str());
    return kExitFailure;
  }
  lists.powerOff.Select(static_cast<int>(*powerOff));
  for (size_t row = 0; row < kCarControls; ++row) {
    const auto it = profile["controls"].find(kCarControlNames[row]);
    if (it == profile["controls"].end()) continue;  // a control left out sends nothing
    const auto set1 = ResolveCommand((*it)["set1"], lists.names, &error);
    const auto set2 = set1 ? ResolveCommand((*it)["set2"], lists.names, &error) : std::nullopt;
    if (!set1 || !set2) {
      session->lines.EndLine();
      std::fprintf(stderr, "zuno: %s: %s\n", kCarControlNames[row], error.c_str());
      return kExitFailure;
    }
    lists.keys.rows[row].data = AssignmentData(*set1, *set2);
  }

  m.log().LogLine("Сохранение настроек...");
  const SettingsBytes record = EncodeSettingsRecord(RecordFromControls(controls, lists.controls));
  if (WriteSettingsRecord(*m.link(), record) != kOk || CommitEeprom(*m.link()) != kOk) return kExitFailure;
  m.log().LogAppend("OK");
  return kExitOk;
}

}  // namespace

int RunSettingsCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("settings needs get or set");
  Args rest(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "get") return Get(rest);
  if (args[0] == "set") return Set(rest);
  return UsageError("unknown settings command '" + args[0] + "'");
}

int RunIrLearn(const std::vector<std::string>& args) {
  Args parsed(args);
  const std::string frequency = parsed.Value("--freq").value_or("38000");
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1 || rest[0].empty()) return UsageError("ir learn takes one NAME");
  if (!ParseFrequency(frequency)) return UsageError("--freq takes a frequency in hertz");

  auto session = OpenSession();
  Manager& m = session->manager;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  TerminalDialogs dialogs(rest[0]);
  if (!LearnIrCommand(m, lists.controls, dialogs, frequency)) return kExitFailure;
  FinalizeIrTable(m.irTable, static_cast<uint32_t>(lists.names.Count() - 1));
  m.log().LogLine("Сохранение ИК-кодов...");
  if (WriteMemory(*m.link(), m.pump(), m.irTable.bytes(), session->bar) != kOk) return kExitFailure;
  m.log().LogAppend("OK");
  return kExitOk;
}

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
  if (entry < 1) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: no IR command \"%s\" on the adapter\n", rest[0].c_str());
    return kExitFailure;
  }
  lists.names.Select(entry);
  return PlaySelectedIrCommand(m, lists.controls, !noLed) ? kExitOk : kExitFailure;
}

}  // namespace zuno::cli
