// Settings profiles from the terminal.
#include "frontends/zuno/settings_commands.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "frontends/zuno/adapter_commands.h"
#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/profile.h"
#include "frontends/zuno/terminal.h"
#include "manager/app/connect_adapter.h"
#include "manager/base/whole_file.h"
#include "manager/ir/ir_table.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/link/command_set.h"
#include "manager/session/adapter_connection.h"
#include "manager/settings/memory_settings_controls.h"
#include "manager/settings/settings_mapping.h"
#include "platform/program_folder.h"

namespace zuno::cli {
namespace {

// Reads the record and the IR table in one call and prints a profile only if both came back. The
// drop-down texts are taken from `controls`, which is passed to that call, while the command
// numbers come from the record itself.
int Get(Args args) {
  const bool json = args.Flag("--json");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("settings get takes no FILE");

  // With --json the log goes to standard error, so that standard output is the profile.
  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  const MemoryIrControls& lists = session->irLists;
  MemorySettingsControls controls;
  if (session->Connect() != kOk) return kExitFailure;
  const SettingsRead read = ReadSettingsFromAdapter(m, controls, session->ir, session->bar);
  session->lines.EndLine();
  // A profile made without the adapter's table would name its commands wrongly, and one
  // without its record would hold the program's defaults instead of the adapter's values.
  if (!read.table.read) {
    std::fprintf(stderr, "zuno: the adapter's IR table could not be read: no profile\n");
    return kExitFailure;
  }
  if (read.record != RecordRead::kValid) {
    std::fprintf(stderr, "zuno: %s: no profile\n",
                 read.record == RecordRead::kEmpty
                     ? "the adapter holds no valid settings record"
                     : "the adapter's settings record could not be read");
    return kExitFailure;
  }

  const SettingsRecord& r = read.values;
  Json profile;
  for (size_t i = 0; i < kSettingBoxCount; ++i)
    profile[kBoxKeys[i]] = controls.EntryText(static_cast<SettingBox>(i));
  // The number is looked up in the adapter's names; one beyond the list keeps its number and gets
  // a null name.
  profile[kPowerOffKey] = ProfileCommand(lists.names, r.powerOffIrCode);
  Json keys = Json::object();
  for (size_t row = 0; row < kCarControls; ++row) {
    keys[kCarControlNames[row]] = Json{{"set1", ProfileCommand(lists.names, r.irCodeSet1[row])},
                                       {"set2", ProfileCommand(lists.names, r.irCodeSet2[row])}};
  }
  profile[kControlsKey] = keys;
  // Used for the plain listing only: a command without a name is shown by its number, so 37 with a
  // null name prints as "? (37)".
  const auto name = [](const Json& command) {
    return command["name"].is_string()
               ? command["name"].get<std::string>()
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
      // PadColumns pads the names here, as a printf width counts bytes; the last column needs no
      // padding.
      std::printf("%s #1 %s #2 %s\n", PadColumns(kCarControlNames[row], 28).c_str(),
                  PadColumns(name(k["set1"]), 16).c_str(), name(k["set2"]).c_str());
    }
  }
  return kExitOk;
}

// The file is read and parsed first, then the adapter's table and record are read, then the
// profile is laid over the record, and only then are settings written. An error at one stage
// returns before the next.
int Set(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("settings set takes one FILE.json");

  // The profile is checked before anything is sent; its IR commands only once the
  // adapter's table names them.
  const WholeFile file = ReadWholeFile(rest[0], kMaxProfileBytes, Oversized::kRefuse);
  Json profile;
  // A negative size means the read failed. It must be tested first, because the cast in the next
  // test would turn it into a huge number and give the wrong message. Exactly 1 MiB still passes
  // the size test.
  if (file.size < 0) {
    error = "cannot read " + rest[0] + " (a readable regular file is needed)";
  } else if (static_cast<uint64_t>(file.size) > kMaxProfileBytes) {
    error = rest[0] + " is larger than 1 MiB: no profile is that large";
  } else if (!ParseProfile(file.bytes, &profile, &error)) {
    error = rest[0] + ": " + error;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "zuno: %s\n", error.c_str());
    return kExitFailure;
  }

  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  // The table is needed twice: ApplyProfile resolves IR commands against its names, and the final
  // call takes it along with the record.
  if (!ConnectAndReadTable(*session)) return kExitFailure;
  // What the profile leaves out stays as the adapter has it.
  SettingsRecord record;
  switch (ReadSettingsRecordFromAdapter(m, &record)) {
    // A failed read stops here, because the values to be kept are not known. With an empty record
    // there is nothing to keep, so a starting record is built instead.
    case RecordRead::kFailed: return kExitFailure;
    case RecordRead::kEmpty: {
      session->lines.EndLine();
      std::fprintf(stderr,
                   "zuno: the adapter holds no valid settings record: what the profile leaves out "
                   "gets the program's initial values\n");
      // The starting record is made from freshly constructed controls and IR lists, not the
      // session's, and the profile is then laid over it like over a record read from the adapter.
      MemoryIrControls none;
      record = RecordFromControls(MemorySettingsControls(), none.controls);
      break;
    }
    case RecordRead::kValid: break;
  }
  if (!ApplyProfile(profile, session->irLists.names, &record, &error)) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: %s\n", error.c_str());
    return kExitFailure;
  }

  // Called only once the profile has been accepted, directly before the call that writes.
  session->pump.ProtectWrites();
  return WriteSettingsAndIrTable(m, record, session->ir, session->bar) ? kExitOk : kExitFailure;
}

}  // namespace

int RunSettingsCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("settings needs get or set");
  Args rest(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "get") return Get(rest);
  if (args[0] == "set") return Set(rest);
  return UsageError("unknown settings command '" + args[0] + "'");
}

}  // namespace zuno::cli
