// The one state the main window's controls follow, and the one function that gives every
// control's enabled state from it.
#pragma once

#include <array>
#include <string_view>

#include "manager/form/form_layout.h"
#include "manager/settings/settings_values.h"

namespace zuno::form {

// What the window is doing: at most one adapter job at a time.
enum class Job { kNone, kConnect, kUpdate, kReadSettings, kSaveSettings, kLearn, kPlay };
std::string_view JobName(Job job);

// The connection of the Settings and IR tabs.
enum class Connection {
  kClosed,      // at start, after Disconnect, after a failed connect
  kConnecting,  // from the click until the connect's outcome
  kOpen,        // after a connect that went through
};

// Where an update stands while it runs.
enum class UpdatePhase {
  kSearching,  // until the boot-mode device is open: Cancel still stops the wait
  kWriting,    // from then on
};

struct FormState {
  Job job = Job::kNone;
  Connection connection = Connection::kClosed;
  UpdatePhase updatePhase = UpdatePhase::kSearching;
  // Disconnect or Cancel came while the job ran: the buttons they set stay set, and the
  // job's own outcome no longer changes them.
  bool disconnectedDuringJob = false;
  bool cancelledDuringJob = false;
  // A library could not be bound at start: "Обновить" stays disabled for good.
  bool updateUnavailable = false;
  // A close came while a job ran: the window closes when it has ended.
  bool closePending = false;
};

class ControlStates {
 public:
  ControlStates() { enabled_.fill(true); }
  bool Enabled(ControlId id) const { return enabled_[IndexOf(id)]; }
  void Set(ControlId id, bool enabled) { enabled_[IndexOf(id)] = enabled; }
  bool operator==(const ControlStates&) const = default;

 private:
  std::array<bool, kControlCount> enabled_;
};

// Every control's enabled state. The video boxes follow the settings' own enabled states
// (the number of video inputs decides them).
ControlStates ComputeControlStates(const FormState& state, const SettingsValues& settings);

}  // namespace zuno::form
