// Between the settings record and the controls that show it, and the read and save
// sequences of the Settings and IR tabs.
#pragma once

#include <array>
#include <vector>

#include "manager/base/dialogs.h"
#include "manager/ir/ir_commands.h"
#include "manager/ir/ir_controls.h"
#include "manager/ir/ir_memory.h"
#include "manager/session/adapter_session.h"
#include "manager/settings/settings_controls.h"
#include "manager/settings/settings_record.h"

namespace zuno {

// The entries of each drop-down list, as the window shows them.
const std::vector<std::string>& SettingEntries(SettingBox box);
// The initial entry of each list (the video boxes start on their own input's entry).
int InitialEntry(SettingBox box);

// Shows a valid record in the controls: every list falls back as its rule says on values
// it has no entry for; the assignment rows are set inside one update.
void ApplyRecordToControls(const SettingsRecord& record, SettingsControls& controls,
                           IrControls& ir);
// Builds the record the controls show.
SettingsRecord RecordFromControls(const SettingsControls& controls, const IrControls& ir);
// Enables the boxes of video inputs 3 to 5 as the number of inputs says.
void VideoInputCountChanged(SettingsControls& controls);

// Sets the record's field of one drop-down list to what its entry stands for, as a save
// does (an entry beyond the list leaves the field as it is).
void SetRecordField(SettingsRecord& record, SettingBox box, int entry);

// The "Считывание настроек устройства..." step: the record, checked.
enum class RecordRead { kFailed, kEmpty, kValid };
RecordRead ReadSettingsRecordFromAdapter(AdapterSession& session, SettingsRecord* record);

struct SettingsRead {
  IrTableRead table;
  RecordRead record = RecordRead::kFailed;
  SettingsRecord values;  // as the adapter holds it, when record is kValid
  bool complete() const { return table.read && record == RecordRead::kValid; }
};

// "Считать настройки из ZUNO": the IR table, then the settings record, shown in the
// controls when valid. When the names lists were replaced and no valid record followed,
// the assignment rows and the power-off choice go back to "Нет": their numbers named the
// commands of the old lists.
SettingsRead ReadSettingsFromAdapter(AdapterSession& session, SettingsControls& controls,
                                     IrCommands& ir, ProgressBar& bars);

// The save sequence of the window and of the terminal: the record with its commit, then
// the IR table (also when the record failed). True when both went through.
bool WriteSettingsAndIrTable(AdapterSession& session, const SettingsRecord& record, IrCommands& ir,
                             ProgressBar& bars);

// "Записать настройки в ZUNO" from the controls. Before the IR table is known (nothing was
// read, loaded, learnt or cleared since the start), a save would put an empty table and
// empty assignments over the adapter's: the user is asked first, and a "no" writes
// nothing (false).
bool SaveSettingsToAdapter(AdapterSession& session, const SettingsControls& controls,
                           IrCommands& ir, ProgressBar& bars, Dialogs& dialogs);

// The question asked before such a save.
inline constexpr const char* kOverwriteIrQuestion =
    "ИК-коды и назначения кнопок не были считаны из ZUNO. Записать вместо них пустые?";

}  // namespace zuno
