// Between the settings record and the controls that show it, and the read and save
// sequences of the Settings and IR tabs.
#pragma once

#include <array>
#include <vector>

#include "manager/app/manager.h"
#include "manager/ir/ir_controls.h"
#include "manager/settings/settings_controls.h"
#include "manager/settings/settings_record.h"

namespace zuno {

// The entries of each drop-down list, as the window shows them.
const std::vector<std::string>& SettingEntries(SettingBox box);
// The initial entry of each list (the video boxes start on their own input's entry).
int InitialEntry(SettingBox box);

// Shows a valid record in the controls: every list falls back as its rule says on values
// it has no entry for; the assignment rows are set inside one update.
void ApplyRecordToControls(const SettingsRecord& record, SettingsControls& controls, IrControls& ir);
// Builds the record the controls show.
SettingsRecord RecordFromControls(const SettingsControls& controls, const IrControls& ir);
// Enables the boxes of video inputs 3 to 5 as the number of inputs says.
void VideoInputCountChanged(SettingsControls& controls);

// "Считать настройки из ZUNO": the IR table, then the settings record. True when a valid
// record was read and shown.
bool ReadSettingsFromAdapter(Manager& manager, SettingsControls& controls, IrControls& ir, ProgressBar& bars);
// "Записать настройки в ZUNO": the record with its commit, then the IR table (also when the
// record failed). True when both went through.
bool SaveSettingsToAdapter(Manager& manager, const SettingsControls& controls, const IrControls& ir,
                           ProgressBar& bars);

}  // namespace zuno
