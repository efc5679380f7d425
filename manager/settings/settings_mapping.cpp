/*
 * Translates between the numeric fields of the settings record and the list entries that show
 * them, and runs the read and save sequences built on that. A read takes the IR table first and
 * the record second, because the record's IR codes are indexes into the names lists. A save goes
 * the other way: the controls become a record, which is written and committed before the IR table.
 * The session's link must be bound before any of the adapter sequences run, since it is
 * dereferenced without a test.
 */
#include "manager/settings/settings_mapping.h"

#include <memory>

#include "manager/link/command_set.h"

namespace zuno {
namespace {

const std::vector<std::string> kVideoSources = {"Штатная навигация", "USB HID Mouse & KBD",
                                                "ИК-команды #1", "ИК-команды #2", "Коммутатор"};

// Any non-zero byte selects the second entry, so an unexpected value such as 7 still shows a valid
// choice.
int Flag(uint8_t value) {
  return value != 0 ? 1 : 0;
}

}  // namespace

// The rows stand in the order of SettingBox, which indexes them directly; a new box needs its row
// at the same place. The position of a text within its row is the entry number the rest of the
// code works with.
const std::vector<std::string>& SettingEntries(SettingBox box) {
  static const std::array<std::vector<std::string>, kSettingBoxCount> entries = {{
      {"Honda", "Acura"},
      {"1x", "2x"},
      {"Активирована", "Деактивирована"},
      {"60", "120", "300", "Не посылать \"Power OFF\""},
      {"Штатный", "Дополнительный"},
      {"Штатная", "Дополнительная"},
      {"2", "3", "4", "5"},
      kVideoSources,
      kVideoSources,
      kVideoSources,
      kVideoSources,
      kVideoSources,
      {"По проводу", "С помощью ИК-диода"},
  }};
  return entries[static_cast<size_t>(box)];
}

int InitialEntry(SettingBox box) {
  switch (box) {
    // Entry 1 is "Деактивирована", which a save turns into enterAtStart 0.
    case SettingBox::kEnterAtStart: return 1;
    case SettingBox::kVideo2: return 1;
    case SettingBox::kVideo3: return 2;
    case SettingBox::kVideo4: return 3;
    case SettingBox::kVideo5: return 4;
    default: return 0;
  }
}

// The entry is the number of inputs less 2: entry 1 means three inputs and enables kVideo3 alone,
// entry 3 means five and enables all three boxes. An entry of -1 disables them all.
void VideoInputCountChanged(SettingsControls& controls) {
  const int n = controls.Entry(SettingBox::kVideoInputCount);
  controls.SetEnabled(SettingBox::kVideo3, n >= 1);
  controls.SetEnabled(SettingBox::kVideo4, n >= 2);
  controls.SetEnabled(SettingBox::kVideo5, n >= 3);
}

void ApplyRecordToControls(const SettingsRecord& r, SettingsControls& c, IrControls& ir) {
  c.SetEntry(SettingBox::kCarModel, Flag(r.carModel));
  c.SetEntry(SettingBox::kCursorSpeed, Flag(r.cursorSpeed));
  // Inverted against the other two-way lists: "Активирована" comes first, so a record value of 1
  // is entry 0.
  c.SetEntry(SettingBox::kEnterAtStart, r.enterAtStart != 0 ? 0 : 1);
  // The record counts tens of seconds: 12 shows "120", 30 shows "300" and 0 shows the "do not
  // send" entry. Any other value shows "60", so saving afterwards replaces a 7 with 6.
  c.SetEntry(SettingBox::kPowerOffDelay, r.powerOffDelay == 0    ? 3
                                         : r.powerOffDelay == 12 ? 1
                                         : r.powerOffDelay == 30 ? 2
                                                                 : 0);
  c.SetEntry(SettingBox::kStartInput, Flag(r.startInput));
  c.SetEntry(SettingBox::kRearCamera, Flag(r.rearCamera));
  // A count of 4 is entry 2; a count outside 2..5 shows entry 0, which is two inputs.
  c.SetEntry(SettingBox::kVideoInputCount,
             r.videoInputCount >= 2 && r.videoInputCount <= 5 ? r.videoInputCount - 2 : 0);
  VideoInputCountChanged(c);
  for (size_t n = 0; n < kVideoInputs; ++n) {
    const uint8_t v = r.inputAssignment[n];
    // Each source number equals its entry; 5 and above fall back to the input's own initial entry.
    c.SetEntry(VideoBox(n), v < 5 ? v : InitialEntry(VideoBox(n)));
  }
  c.SetEntry(SettingBox::kIrType, Flag(r.irTransmission));
  // A code beyond the list leaves the present choice as it is.
  if (r.powerOffIrCode < ir.powerOff.Count()) ir.powerOff.Select(r.powerOffIrCode);

  const size_t names = ir.names.Count();
  ir.keys.BeginUpdate();
  for (size_t row = 0; row < ir.keys.Rows() && row < kCarControls; ++row) {
    // A code without a name is shown as kNoIrCommand and keeps 0 in the row's data, so a later
    // save writes 0 and not the unknown code.
    uint32_t set1 = 0, set2 = 0;
    if (r.irCodeSet1[row] < names) {
      set1 = r.irCodeSet1[row];
      ir.keys.SetText(row, 0, ir.names.At(set1));
    } else {
      ir.keys.SetText(row, 0, kNoIrCommand);
    }
    if (r.irCodeSet2[row] < names) {
      set2 = r.irCodeSet2[row];
      ir.keys.SetText(row, 1, ir.names.At(set2));
    } else {
      ir.keys.SetText(row, 1, kNoIrCommand);
    }
    ir.keys.SetData(row, AssignmentData(set1, set2));
  }
  ir.keys.EndUpdate();
}

void SetRecordField(SettingsRecord& r, SettingBox box, int entry) {
  const auto& entries = SettingEntries(box);
  if (entry < 0 || static_cast<size_t>(entry) >= entries.size()) return;
  const auto value = static_cast<uint8_t>(entry);
  switch (box) {
    case SettingBox::kCarModel: r.carModel = value; break;
    case SettingBox::kCursorSpeed: r.cursorSpeed = value; break;
    case SettingBox::kEnterAtStart: r.enterAtStart = entry == 0 ? 1 : 0; break;
    case SettingBox::kPowerOffDelay: {
      if (entry == 3) {
        r.powerOffDelay = 0;
        break;
      }
      // The entry's text in seconds, kept in tens of seconds: "60" is 6.
      int seconds = 0;
      // Stops at the first character that is not a digit; "300" gives 300 seconds and is stored as
      // 30. New entries in this list must therefore begin with their seconds, and entry 3 is
      // handled above because its text has none.
      for (const char ch : entries[static_cast<size_t>(entry)]) {
        if (ch < '0' || ch > '9') break;
        seconds = seconds * 10 + (ch - '0');
      }
      r.powerOffDelay = static_cast<uint8_t>(seconds / 10);
      break;
    }
    case SettingBox::kStartInput: r.startInput = value; break;
    case SettingBox::kRearCamera: r.rearCamera = value; break;
    case SettingBox::kVideoInputCount: r.videoInputCount = static_cast<uint8_t>(value + 2); break;
    case SettingBox::kVideo1:
    case SettingBox::kVideo2:
    case SettingBox::kVideo3:
    case SettingBox::kVideo4:
    case SettingBox::kVideo5:
      // Relies on the five video boxes being consecutive in the enum: kVideo3 less kVideo1 is
      // index 2.
      r.inputAssignment[static_cast<size_t>(box) - static_cast<size_t>(SettingBox::kVideo1)] =
          value;
      break;
    case SettingBox::kIrType: r.irTransmission = value; break;
  }
}

SettingsRecord RecordFromControls(const SettingsControls& c, const IrControls& ir) {
  SettingsRecord r;
  // Every box, enabled or not.
  for (size_t i = 0; i < kSettingBoxCount; ++i) {
    const auto box = static_cast<SettingBox>(i);
    // A list with nothing selected (-1) counts as entry 0. Without the clamp SetRecordField would
    // skip it and leave the field at 0, which for the input count is not the 2 that entry 0 stands
    // for.
    SetRecordField(r, box, std::max(0, c.Entry(box)));
  }
  r.powerOffIrCode = static_cast<uint8_t>(std::max(0, ir.powerOff.Selected()));
  // With fewer rows than car controls, the remaining codes stay 0.
  for (size_t row = 0; row < ir.keys.Rows() && row < kCarControls; ++row) {
    const uint32_t data = ir.keys.Data(row);
    // Set 1 is taken from bits 0..7 and set 2 from bits 16..23: data 0x00050003 gives codes 3 and
    // 5. This must agree with what AssignmentData packs for the rows.
    r.irCodeSet1[row] = static_cast<uint8_t>(data & 0xFFu);
    r.irCodeSet2[row] = static_cast<uint8_t>((data >> 16) & 0xFFu);
  }
  return r;
}

// Writes *record only for kValid; after kFailed or kEmpty the caller's record is as it was.
RecordRead ReadSettingsRecordFromAdapter(AdapterSession& session, SettingsRecord* record) {
  EventLog& log = session.log();
  log.LogLine("Считывание настроек устройства...");
  // Cleared first: a short reply must not let bytes it did not carry into the CRC test.
  SettingsBytes bytes{};
  uint32_t length = kSettingsRecordBytes;
  if (ReadSettingsRecord(*session.link(), bytes.data(), &length) != kOk) return RecordRead::kFailed;
  if (!SettingsRecordValid(bytes)) {
    log.LogAppend("пусто");
    return RecordRead::kEmpty;
  }
  log.LogAppend("OK");
  *record = DecodeSettingsRecord(bytes);
  return RecordRead::kValid;
}

SettingsRead ReadSettingsFromAdapter(AdapterSession& session, SettingsControls& controls,
                                     IrCommands& ir, ProgressBar& bars) {
  SettingsRead outcome;
  // Must come before the record is applied, which looks its codes up in the names lists. A failed
  // table read does not stop the record from being read.
  outcome.table = ReadIrTableFromAdapter(session, ir, bars);
  outcome.record = ReadSettingsRecordFromAdapter(session, &outcome.values);
  if (outcome.record == RecordRead::kValid) {
    ApplyRecordToControls(outcome.values, controls, ir.lists);
  } else if (outcome.table.listsReplaced) {
    // The rows' numbers named the commands of the lists that were just replaced; left as
    // they are they would show and save other commands.
    ResetAssignments(ir.lists);
  }
  return outcome;
}

bool WriteSettingsAndIrTable(AdapterSession& session, const SettingsRecord& record, IrCommands& ir,
                             ProgressBar& bars) {
  EventLog& log = session.log();
  CommandLink& link = *session.link();

  log.LogLine("Сохранение настроек...");
  const SettingsBytes bytes = EncodeSettingsRecord(record);
  // The commit is sent only after the record was written without error.
  const bool recordSaved = WriteSettingsRecord(link, bytes) == kOk && CommitEeprom(link) == kOk;
  if (recordSaved) log.LogAppend("OK");

  // Kept out of the return expression, where && would skip the table after a failed record.
  const bool tableSaved = WriteIrTableToAdapter(session, ir, bars);
  return recordSaved && tableSaved;
}

bool SaveSettingsToAdapter(AdapterSession& session, const SettingsControls& controls,
                           IrCommands& ir, ProgressBar& bars, Dialogs& dialogs) {
  if (!ir.known) {
    if (!dialogs.AskOkCancel(kOverwriteIrQuestion, "ZUNO")) return false;
    // Set before anything is written, so the question is not repeated even if this save then
    // fails.
    ir.known = true;  // asked once
  }
  return WriteSettingsAndIrTable(session, RecordFromControls(controls, ir.lists), ir, bars);
}

}  // namespace zuno
