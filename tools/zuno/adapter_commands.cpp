/*
 * Carries out "connect" and "update" against the adapter and turns their results into exit
 * statuses. Arguments are checked in full before a session is opened, so wrong usage touches no
 * device. ConnectAndReadTable is the shared first step for commands that need the adapter's IR
 * table: it connects, then fills the manager's table and the caller's lists.
 */
#include "tools/zuno/adapter_commands.h"

#include <array>
#include <memory>

#include "manager/app/adapter_connection.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/settings/memory_transfer.h"
#include "manager/update/image_update.h"
#include "platform/process/program_folder.h"
#include "tools/zuno/cli_args.h"
#include "tools/zuno/terminal.h"

namespace zuno::cli {
namespace {

// An image that is not newer gets its own status, so a script can tell it from a real failure.
int ExitStatusOf(Result result) {
  if (result == kOk) return kExitOk;
  return result == kImageNotNewer ? kExitNotNewer : kExitFailure;
}

}  // namespace

bool ConnectAndReadTable(Session& session, MemoryIrControls& lists) {
  Manager& m = session.manager;
  if (ConnectAdapter(m, RamLoaderPath(ProgramFolder()), session.bar) != kOk) return false;
  m.log().LogLine("Вычитка ИК-кодов...");
  auto read = std::make_unique<std::array<uint8_t, kIrTableSize>>();
  if (ReadMemory(*m.link(), m.pump(), *read, session.bar) != kOk) return false;
  // A missing table is logged but is no failure: the function still returns true, and false means
  // the connection or the memory read failed.
  m.log().LogAppend(LoadIrTable(m.irTable, *read, false, lists.controls) == 1 ? "OK" : "ИК-коды отсутсвуют");
  return true;
}

int RunConnect(const std::vector<std::string>& args) {
  Args parsed(args);
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("connect takes no arguments");

  auto session = OpenSession();
  const Result result = ConnectAdapter(session->manager, RamLoaderPath(ProgramFolder()), session->bar);
  session->lines.EndLine();
  return ExitStatusOf(result);
}

int RunUpdate(const std::vector<std::string>& args) {
  Args parsed(args);
  // The flags are taken out before Rest, which reports any option still left as unknown.
  const bool force = parsed.Flag("--force");
  const bool dryRun = parsed.Flag("--dry-run");
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("update takes one IMAGE file");

  auto session = OpenSession();
  Manager& m = session->manager;
  Result result;
  if (dryRun) {
    // Opens the adapter and decides, but sends nothing that changes the adapter.
    m.busy.Raise();
    m.log().LogClear();
    result = OpenAdapter(m);
    if (result == kOk) {
      LoadedImage image;
      result = PrepareImage(m, ImageRun{rest[0], false, kModeUpdateLoader, !force}, &image);
      session->lines.EndLine();
      if (result == kOk) std::printf("dry run: the image would be applied\n");
    }
    // Reached whether or not the adapter opened, so every Raise above is matched by this Lower.
    m.busy.Lower();
  } else {
    result = UpdateAdapter(m, rest[0], !force, session->bar);
  }
  session->lines.EndLine();
  return ExitStatusOf(result);
}

}  // namespace zuno::cli
