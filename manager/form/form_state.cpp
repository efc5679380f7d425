#include "manager/form/form_state.h"

#include <initializer_list>

namespace zuno::form {

std::string_view JobName(Job job) {
  switch (job) {
    case Job::kNone: return "none";
    case Job::kConnect: return "connect";
    case Job::kUpdate: return "update";
    case Job::kReadSettings: return "read settings";
    case Job::kSaveSettings: return "save settings";
    case Job::kLearn: return "learn";
    case Job::kPlay: return "play";
  }
  return "?";
}

ControlStates ComputeControlStates(const FormState& s, const SettingsValues& settings) {
  using enum ControlId;
  ControlStates c;
  const bool idle = s.job == Job::kNone;
  const auto set = [&c](std::initializer_list<ControlId> ids, bool enabled) {
    for (ControlId id : ids) c.Set(id, enabled);
  };

  // Connect and Disconnect: Disconnect takes the window to the closed state at once, even
  // while the job it stopped is still ending.
  set({kBtConnect1, kBtConnect2},
      s.connection == Connection::kClosed && (idle || s.disconnectedDuringJob));
  set({kBtDisconnect1, kBtDisconnect2}, s.connection != Connection::kClosed);
  set({kBtReadSettings1, kBtReadSettings2, kBtSaveSettings1, kBtSaveSettings2, kBtScan, kBtPlay},
      s.connection == Connection::kOpen && idle);

  // The update: Cancel stops only the search, and gives "Обновить" back at once.
  set({kBtUpdate},
      !s.updateUnavailable && (idle || (s.job == Job::kUpdate && s.cancelledDuringJob)));
  set({kBtCancel},
      s.job == Job::kUpdate && s.updatePhase == UpdatePhase::kSearching && !s.cancelledDuringJob);
  // What a job reads when it starts, and what changes the IR table, waits for its end.
  set({kEdFile, kSbFileName, kCbUpdate, kBtLoad, kBtSave, kN1, kN2}, idle);

  for (size_t input = 0; input < 5; ++input) {
    const auto box =
        static_cast<ControlId>(static_cast<int>(kCbVideo1) + 2 * static_cast<int>(input));
    c.Set(box, settings.Enabled(VideoBox(input)));
  }
  return c;
}

}  // namespace zuno::form
