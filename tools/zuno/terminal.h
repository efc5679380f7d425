// The seams of the core for a terminal: log lines on standard output, a pump that sleeps
// and notices Ctrl-C, and the bound libraries of the program's folder.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "manager/app/event_log.h"
#include "manager/app/manager.h"
#include "manager/app/seams.h"
#include "platform/process/steady_clock.h"

namespace zuno::cli {

// Lines go out as they grow, so a step line shows at once and gets its "OK" later.
class TerminalLogLines final : public LogLines {
 public:
  explicit TerminalLogLines(std::FILE* out) : out_(out) {}
  ~TerminalLogLines() override { EndLine(); }
  bool Empty() const override { return !any_; }
  void AddLine(std::string_view text) override;
  void ExtendLastLine(std::string_view text) override;
  void Clear() override {
    EndLine();
    any_ = false;
  }
  void EndLine();

 private:
  std::FILE* out_;
  bool any_ = false;
  bool open_ = false;
};

// Ctrl-C during a wait lowers the busy flag, as Cancel does in the window.
class TerminalPump final : public MessagePump {
 public:
  void Watch(BusyFlag& busy) { busy_ = &busy; }
  void Pump() override;
  void WaitForEvents(uint32_t maxMs) override;

 private:
  BusyFlag* busy_ = nullptr;
};

void InstallInterruptHandler();

// Everything a subcommand needs to run the core against the adapter.
struct Session {
  Session() { pump.Watch(manager.busy); }
  TerminalLogLines lines{stdout};
  EventLog log{lines};
  SteadyClock clock;
  TerminalPump pump;
  Manager manager{log, clock, pump};
};

// Builds the session and binds the two libraries from the program's folder; a missing
// library is reported on standard error, and the session goes on without it.
std::unique_ptr<Session> OpenSession();

}  // namespace zuno::cli
