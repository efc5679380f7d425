// zuno: the command-line front end of the ZUNO manager.
#include <cstdio>
#include <string>
#include <vector>

#include "frontends/zuno/adapter_commands.h"
#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/host.h"
#include "frontends/zuno/image_commands.h"
#include "frontends/zuno/ir_commands.h"
#include "frontends/zuno/settings_commands.h"
#include "frontends/zuno/terminal.h"

namespace {

// Help for a single command is cut out of this text by HelpOf, which searches for the exact
// wording in kCommandHelp. When a command's line is reworded, moved or respaced here, its entry
// there must still match.
constexpr const char* kUsage =
    "zuno - configure and update the ZUNO adapter from the terminal\n"
    "\n"
    "usage: zuno [-q|-v] COMMAND [ARGS]\n"
    "\n"
    "The adapter's log lines go to standard error, a command's data (settings, IR commands,\n"
    "profiles) to standard output. -q/--quiet: no log lines; -v/--verbose: also the\n"
    "libraries and the emulator used.\n"
    "\n"
    "image files:\n"
    "  image pack -o FILE --loader F [--bootloader F] [--bootloader-version X.Y]\n"
    "             [--firmware F] [--firmware-version X.Y] [--eeprom F]\n"
    "                          build an image container from section files\n"
    "  image show FILE [--json]  header fields, sections and versions of an image\n"
    "  image check FILE        validate a full update image; the last line is the\n"
    "                          result code, and the exit status is 0 only for a valid image\n"
    "\n"
    "the adapter (through the libraries beside this program; ZUNO_EMULATOR=SOCKET selects\n"
    "the adapter emulator):\n"
    "  list                    the adapters present and their mode (HID or boot), without\n"
    "                          switching them or sending anything\n"
    "  connect                 find the adapter, switch it into boot mode, open it, show its\n"
    "                          serial number and versions, and start the RAM loader data.bin\n"
    "  update IMAGE [--force] [--dry-run]\n"
    "                          rewrite the adapter's boot loader, EEPROM and firmware from\n"
    "                          IMAGE; an image not newer than the adapter's is skipped unless\n"
    "                          --force; IMAGE is checked before the adapter is switched.\n"
    "                          --dry-run opens the adapter, checks the image against its\n"
    "                          versions and restarts it in normal mode: nothing is written\n"
    "  ir show FILE [--json]   the IR commands of an IR code file\n"
    "  ir read FILE            save the adapter's IR commands as an IR code file\n"
    "  ir write FILE           write the IR commands of a file to the adapter\n"
    "  ir learn NAME [--freq HZ]\n"
    "                          learn a remote's button as a new IR command (38000 Hz unless\n"
    "                          --freq) and store it in the adapter\n"
    "  ir play INDEX|NAME [--no-led]\n"
    "                          replay one of the adapter's IR commands\n"
    "  settings get [--json]   every setting of the adapter, its power-off command and the\n"
    "                          IR commands of the 18 controls; --json prints a profile\n"
    "  settings set FILE.json  write a profile (as settings get --json prints it) to the\n"
    "                          adapter; it is checked before anything is sent, and what it\n"
    "                          leaves out stays as the adapter has it\n"
    "\n"
    "  help [COMMAND]          show this text, or the part about COMMAND (as does\n"
    "                          zuno COMMAND --help)\n"
    "  --version               show the version\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 bad usage, 3 image not newer than the adapter's,\n"
    "             4 update written but its reboot not confirmed (reconnect and check the "
    "versions),\n"
    "             130 stopped by Ctrl-C\n";

// Each command's part of the text above, for "zuno COMMAND --help" and "zuno help COMMAND".
struct CommandHelp {
  const char* command;
  const char* first;  // the usage text from this line on...
  const char* end;    // ...up to this one (not included)
};
// An end text is the start of the next command's part or, for image and settings, the newline of
// the blank line that follows, so that blank line is left out. The spaces in "  list " and the
// like keep the search on the command column rather than on a word inside a sentence.
constexpr CommandHelp kCommandHelp[] = {
    {"image", "  image pack", "\nthe adapter"},  {"list", "  list ", "  connect "},
    {"connect", "  connect ", "  update IMAGE"}, {"update", "  update IMAGE", "  ir show"},
    {"ir", "  ir show", "  settings get"},       {"settings", "  settings get", "\n  help"},
};

// The command's lines of the usage text, or nothing for a command that has none.
std::string HelpOf(const std::string& command) {
  const std::string usage = kUsage;
  for (const CommandHelp& h : kCommandHelp) {
    if (command != h.command) continue;
    // The first match counts, so a start text must not occur earlier in the usage text. Both texts
    // of an entry must be present in kUsage, because the search results go to substr as they are.
    const size_t from = usage.find(h.first);
    // Searching from one past the start keeps an earlier occurrence of the end text from being
    // taken. For list the part runs from "  list " up to "  connect ", which is just the two lines
    // about list.
    const size_t to = usage.find(h.end, from + 1);
    // A newline is added only when the cut part does not already end in one.
    return "usage: zuno " + command + " ...\n\n" + usage.substr(from, to - from) +
           (usage.substr(from, to - from).back() == '\n' ? "" : "\n");
  }
  return {};
}

// Looks at all positions, so --help after other arguments, as in "zuno ir play 2 --help", is found
// too. An argument that is exactly -h counts as well, even where a name or file was expected.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  zuno::cli::host::PrepareConsole();
  std::vector<std::string> args;
  // -q and -v are taken out wherever they stand, so the commands do not see them and they may come
  // before or after the command name. When both are given, the last one is set last.
  for (const std::string& a : zuno::cli::host::Arguments(argc, argv)) {
    if (a == "-q" || a == "--quiet") {
      zuno::cli::SetVerbosity(zuno::cli::Verbosity::kQuiet);
    } else if (a == "-v" || a == "--verbose") {
      zuno::cli::SetVerbosity(zuno::cli::Verbosity::kVerbose);
    } else {
      args.push_back(a);
    }
  }
  // Reached also when only -q or -v was given. The text goes to standard error with the usage
  // status, while asking for help below prints it to standard output and succeeds.
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return zuno::cli::kExitUsage;
  }
  const std::string command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    // Only "help" with exactly one word gives a command's part; "help ir show" or "--help ir"
    // prints the whole text.
    if (command == "help" && args.size() == 2) {
      const std::string help = HelpOf(args[1]);
      if (help.empty())
        return zuno::cli::UsageError("no help for unknown command '" + args[1] + "'");
      std::fputs(help.c_str(), stdout);
      return zuno::cli::kExitOk;
    }
    std::fputs(kUsage, stdout);
    return zuno::cli::kExitOk;
  }
  if (command == "--version" || command == "version") {
    std::printf("zuno %s\n", ZUNO_VERSION);
    return zuno::cli::kExitOk;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Tested before the command runs, so a help request does not reach the adapter. A command that
  // has no part in the usage text falls through, and an unknown one is then refused below.
  if (AsksForHelp(rest)) {
    const std::string help = HelpOf(command);
    if (!help.empty()) {
      std::fputs(help.c_str(), stdout);
      return zuno::cli::kExitOk;
    }
  }
  int status;
  if (command == "image") {
    status = zuno::cli::RunImageCommand(rest);
  } else if (command == "list") {
    status = zuno::cli::RunList(rest);
  } else if (command == "connect") {
    status = zuno::cli::RunConnect(rest);
  } else if (command == "update") {
    status = zuno::cli::RunUpdate(rest);
  } else if (command == "ir") {
    status = zuno::cli::RunIrCommand(rest);
  } else if (command == "settings") {
    status = zuno::cli::RunSettingsCommand(rest);
  } else {
    // Returns at once, past the interrupt test below, since no command was run.
    return zuno::cli::UsageError("unknown command '" + command + "'");
  }
  // A run that Ctrl-C cut short ends as the shell expects of one.
  return zuno::cli::WasInterrupted() ? zuno::cli::kExitInterrupted : status;
}
