// The seams of the core for a terminal: log lines on standard output, a pump that sleeps
// and notices Ctrl-C, and the bound libraries of the program's folder.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "frontends/zuno/host.h"
#include "manager/base/event_log.h"
#include "manager/base/seams.h"
#include "manager/ir/ir_commands.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/session/adapter_connection.h"
#include "manager/session/adapter_session.h"

namespace zuno::cli {

// Lines go out as they grow, so a step line shows at once and gets its "OK" later. On a
// terminal a progress bar is drawn on the row below the open line while a section uploads.
class TerminalLogLines final : public LogLines {
 public:
  explicit TerminalLogLines(std::FILE* out);
  ~TerminalLogLines() override { EndLine(); }
  bool Empty() const override { return !any_; }
  void AddLine(std::string_view text) override;
  void ExtendLastLine(std::string_view text) override;
  void Clear() override {
    EndLine();
    any_ = false;
  }
  void EndLine();

  // The progress bar's row; does nothing when the output is no terminal.
  void DrawBar(uint32_t position, uint32_t maximum);
  void EraseBar();

 private:
  void Write(std::string_view text);

  std::FILE* out_;
  bool terminal_ = false;
  bool any_ = false;
  bool open_ = false;
  size_t openColumns_ = 0;  // characters on the open line
  bool barShown_ = false;
};

class TerminalProgressBar final : public ProgressBar {
 public:
  explicit TerminalProgressBar(TerminalLogLines& lines) : lines_(lines) {}
  void SetMaximum(uint32_t maximum) override {
    maximum_ = maximum;
    Draw();
  }
  void SetPosition(uint32_t position) override {
    position_ = position;
    Draw();
  }
  uint32_t Position() const override { return position_; }

 private:
  void Draw() {
    if (position_ == 0 || maximum_ == 0) {
      lines_.EraseBar();
    } else {
      lines_.DrawBar(position_, maximum_);
    }
  }
  TerminalLogLines& lines_;
  uint32_t maximum_ = 0;
  uint32_t position_ = 0;
};

// Ctrl-C during a wait lowers the busy flag, as Cancel does in the window.
class TerminalPump final : public MessagePump {
 public:
  void Watch(BusyFlag& busy) { busy_ = &busy; }
  // From now on the adapter's memory is written: a Ctrl-C says the write finishes first
  // and why, instead of stopping it half-way.
  void ProtectWrites();
  void BetweenSteps() override;
  void WaitForEvents(uint32_t maxMs) override;
  // Ctrl-C ends the wait at once: the signal interrupts it.
  WaitEnd WaitUntilReadable(int fd, uint32_t maxMs, const std::function<bool()>& stop) override;

 private:
  BusyFlag* busy_ = nullptr;
  bool protect_ = false;
  bool told_ = false;
};

void InstallInterruptHandler();
// Ctrl-C stopped the run (not one that came while the adapter was written): the command
// then ends with exit status 130.
bool WasInterrupted();

// Everything a subcommand needs to run the core against the adapter.
struct Session {
  explicit Session(std::FILE* out) : lines(out) { pump.Watch(session.busy); }
  // Tells why the USB access failed last, when an opened adapter stopped answering; a
  // device that never opened has its reason in the log already.
  ~Session();
  // Hooks that note the adapter opened; pass them to every open.
  OpenAdapterHooks Hooks() {
    return {[this] { opened = true; }};
  }
  // Hooks for an update: once the adapter is open, its memory is about to be written.
  OpenAdapterHooks WriteHooks() {
    return {[this] {
      opened = true;
      pump.ProtectWrites();
    }};
  }
  // Opens the adapter and starts its RAM loader from the program's folder.
  Result Connect();

  TerminalLogLines lines;
  EventLog log{lines};
  host::SystemClock clock;
  TerminalPump pump;
  AdapterSession session{log, clock, pump};
  MemoryIrControls irLists;
  IrCommands ir{irLists.controls};
  TerminalProgressBar bar{lines};
  bool opened = false;
};

// Builds the session and binds the two libraries from the program's folder. A missing
// library is reported on standard error with the path it was looked for at, and there is
// no session (null). The log goes to `out`: standard error, so that standard output
// carries only a command's data.
std::unique_ptr<Session> OpenSession(std::FILE* out = stderr);

// -q: no log lines (a failure still says why); -v: also what the tool uses (the libraries'
// folder, the emulator's socket).
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
Verbosity CurrentVerbosity();

}  // namespace zuno::cli
