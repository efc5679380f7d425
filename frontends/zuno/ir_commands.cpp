/*
 * Runs the IR subcommands: a dispatcher picks a handler by the first word and hands it the
 * remaining arguments. Listing a code file needs no adapter, while the other four open a session
 * and work on the IR table and name lists it holds. Arguments are checked before the session is
 * opened, so a usage error costs no connection. The table comes from the adapter or, for writing,
 * from a file, and a loaded or extended table goes back through the same write call.
 */
#include "frontends/zuno/ir_commands.h"

#include <cstdio>

#include "frontends/zuno/adapter_commands.h"
#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/terminal.h"
#include "manager/app/connect_adapter.h"
#include "manager/base/number_text.h"
#include "manager/base/whole_file.h"
#include "manager/ir/ir_learning.h"
#include "manager/ir/ir_memory.h"
#include "manager/ir/ir_table.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/session/adapter_connection.h"
#include "manager/settings/settings_mapping.h"
#include "platform/program_folder.h"

namespace zuno::cli {
namespace {

// The terminal's answers to the IR jobs' questions: messages go to standard error. A learnt
// command's name comes from the command line, so nothing is ever asked.
class TerminalDialogs final : public Dialogs {
 public:
  // The text is a view that need not end in a null byte, so its length is passed as the precision.
  void Message(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  // Answers as Cancel, so a job that puts a question here gets no consent.
  bool AskOkCancel(std::string_view, std::string_view) override { return false; }
  std::optional<std::string> OpenFile() override { return std::nullopt; }
  std::optional<std::string> SaveFile() override { return std::nullopt; }
  std::string InputBox(std::string_view, std::string_view, std::string_view, size_t) override {
    return {};
  }
};

// Reads an IR code file into `table`; prints the program's message and gives false when
// the file cannot be read or holds no table.
bool LoadFile(const std::string& path, IrTable& table, MemoryIrControls& lists) {
  // kIrTableSize is the read limit. A size of zero or below covers both a failed read and an empty
  // file, which get the same message.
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
      // Records count from 0 but are shown from 1, the numbering Play takes: record 0 is printed
      // as 1. The comma is put before a record, so the first one has none.
      std::printf("%s{\"index\": %u, \"name\": %s, \"frequency\": %u, \"pulses\": %u}",
                  i ? ", " : "", i + 1, JsonString(IrNameToString(r)).c_str(), r.frequency,
                  r.pulseCount);
    } else {
      // PadColumns pads the name because a printf width counts bytes, which would misalign names
      // with multi-byte letters.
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
  IrCommands& ir = session->ir;
  if (!ConnectAndReadTable(*session)) return kExitFailure;
  if (ir.Count() == 0) return kExitFailure;  // the adapter holds no IR commands
  m.log().LogLine("Сохранение...");
  // Only the header and the records in use are saved: with 3 commands the file is kIrHeaderSize +
  // 3 * kIrRecordSize bytes. That size must lie within the table's bytes, as first() below
  // requires.
  const size_t size = kIrHeaderSize + size_t{ir.table.Header().codeCount} * kIrRecordSize;
  const bool written =
      WriteWholeFile(rest[0], std::span<const uint8_t>(ir.table.bytes()).first(size));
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
  // The file is loaded straight into the session's own table and lists, which is why the session
  // is opened first; the write below sends that table.
  if (!LoadFile(rest[0], session->ir.table, session->irLists)) return kExitFailure;
  if (session->Connect() != kOk) return kExitFailure;
  session->pump.ProtectWrites();
  return WriteIrTableToAdapter(session->session, session->ir, session->bar) ? kExitOk
                                                                            : kExitFailure;
}

int Learn(Args args) {
  const std::string frequency = args.Value("--freq").value_or("38000");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1 || rest[0].empty()) return UsageError("ir learn takes one NAME");
  // The frequency stays text: it is parsed here only to refuse a bad value early, and
  // CaptureIrCode gets the string itself.
  if (!ParseFrequency(frequency)) return UsageError("--freq takes a frequency in hertz");
  if (const std::string problem = IrNameProblem(rest[0]); !problem.empty())
    return UsageError(problem);

  auto session = OpenSession();
  if (!session) return kExitFailure;
  // The adapter's present table is read first because the new command is added to it; without this
  // read the write below would not carry the commands already there.
  if (!ConnectAndReadTable(*session)) return kExitFailure;
  TerminalDialogs dialogs;
  const auto code = CaptureIrCode(session->session, session->ir, dialogs, frequency);
  if (!code) return kExitFailure;
  if (const std::string problem = AddIrCommand(session->ir, *code, rest[0]); !problem.empty()) {
    session->lines.EndLine();
    std::fprintf(stderr, "zuno: %s\n", problem.c_str());
    return kExitFailure;
  }
  session->pump.ProtectWrites();
  return WriteIrTableToAdapter(session->session, session->ir, session->bar) ? kExitOk
                                                                            : kExitFailure;
}

int Play(Args args) {
  const bool noLed = args.Flag("--no-led");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("ir play takes one INDEX or NAME");

  auto session = OpenSession();
  if (!session) return kExitFailure;
  if (!ConnectAndReadTable(*session)) return kExitFailure;
  MemoryIrControls& lists = session->irLists;
  int entry = -1;
  // A number in range is taken as an index before names are tried, so a command named "2" is found
  // by name only when there is no index 2. With 4 list entries, 1 to 3 are indexes and "4" goes on
  // to the name search.
  if (const auto index = ParseUnsigned(rest[0]);
      index && *index >= 1 && *index < lists.names.Count()) {
    entry = static_cast<int>(*index);
  } else {
    // Entry 0 is skipped, as in the index test above, and the first of equal names wins.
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
  // PlaySelectedIrCommand is given no number: the list's selection tells it which command to
  // replay, so this must come first.
  lists.names.Select(entry);
  return PlaySelectedIrCommand(session->session, session->ir, !noLed) ? kExitOk : kExitFailure;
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
    status = Learn(rest);
  } else if (args[0] == "play") {
    status = Play(rest);
  } else {
    return UsageError("unknown ir command '" + args[0] + "'");
  }
  // Standard output may be buffered; flushing puts the listing out before the status goes back to
  // the caller.
  std::fflush(stdout);
  return status;
}

}  // namespace zuno::cli
