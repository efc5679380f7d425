#include "frontends/zuno/ir_commands.h"

#include <cstdio>

#include "frontends/zuno/adapter_commands.h"
#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/settings_commands.h"
#include "frontends/zuno/terminal.h"
#include "manager/app/connect_adapter.h"
#include "manager/base/whole_file.h"
#include "manager/ircodes/ir_table.h"
#include "manager/ircodes/memory_ir_controls.h"
#include "manager/session/adapter_connection.h"
#include "manager/settings/settings_mapping.h"
#include "platform/program_folder.h"

namespace zuno::cli {
namespace {

// Reads an IR code file into `table`; prints the program's message and gives false when
// the file cannot be read or holds no table.
bool LoadFile(const std::string& path, IrTable& table, MemoryIrControls& lists) {
  const WholeFile file = ReadWholeFile(path, kIrTableSize);
  if (file.size <= 0) {
    std::fprintf(stderr, "Невозможно открыть файл: %s\n", path.c_str());
    return false;
  }
  if (!LoadIrTable(table, file.bytes, false, lists.controls)) {
    std::fprintf(stderr, "Файл не содержит ИК-коды\n");
    return false;
  }
  return true;
}

int Show(Args args) {
  const bool json = args.Flag("--json");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("ir show takes one FILE");
  auto table = std::make_unique<IrTable>();
  MemoryIrControls lists;
  if (!LoadFile(rest[0], *table, lists)) return kExitFailure;
  const uint32_t count = table->Header().codeCount;
  if (json) std::printf("{\"file\": %s, \"commands\": [", JsonString(rest[0]).c_str());
  for (uint32_t i = 0; i < count; ++i) {
    const IrCodeRecord r = table->Record(i);
    if (json) {
      std::printf("%s{\"index\": %u, \"name\": %s, \"frequency\": %u, \"pulses\": %u}",
                  i ? ", " : "", i + 1, JsonString(IrNameToString(r)).c_str(), r.frequency,
                  r.pulseCount);
    } else {
      std::printf("%2u  %s  %6u Hz  %3u pulse words\n", i + 1,
                  PadColumns(TerminalText(IrNameToString(r)), 16).c_str(), r.frequency,
                  r.pulseCount);
    }
  }
  if (json) std::printf("]}\n");
  return kExitOk;
}

int Read(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("ir read takes one FILE");
  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  MemoryIrControls lists;
  if (!ConnectAndReadTable(*session, lists)) return kExitFailure;
  if (lists.names.Count() < 2) return kExitFailure;  // the adapter holds no IR commands
  m.log().LogLine("Сохранение...");
  const size_t size = kIrHeaderSize + size_t{m.irTable.Header().codeCount} * kIrRecordSize;
  const bool written =
      WriteWholeFile(rest[0], std::span<const uint8_t>(m.irTable.bytes()).first(size));
  m.log().LogAppend(written ? "OK" : "Ошибка");
  return written ? kExitOk : kExitFailure;
}

int Write(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("ir write takes one FILE");
  // The file is checked before anything is sent to the adapter.
  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  MemoryIrControls lists;
  if (!LoadFile(rest[0], m.irTable, lists)) return kExitFailure;
  if (session->Connect() != kOk) return kExitFailure;
  session->pump.ProtectWrites();
  const auto commands = static_cast<uint32_t>(lists.names.Count() - 1);
  return WriteIrTableToAdapter(m, commands, session->bar) ? kExitOk : kExitFailure;
}

}  // namespace

int RunIrCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("ir needs show, read, write, learn or play");
  Args rest(std::vector<std::string>(args.begin() + 1, args.end()));
  int status;
  if (args[0] == "show") {
    status = Show(rest);
  } else if (args[0] == "read") {
    status = Read(rest);
  } else if (args[0] == "write") {
    status = Write(rest);
  } else if (args[0] == "learn") {
    status = RunIrLearn(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (args[0] == "play") {
    status = RunIrPlay(std::vector<std::string>(args.begin() + 1, args.end()));
  } else {
    return UsageError("unknown ir command '" + args[0] + "'");
  }
  std::fflush(stdout);
  return status;
}

}  // namespace zuno::cli
