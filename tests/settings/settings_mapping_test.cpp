/*
 * Checks the conversion between a SettingsRecord and the controls in both directions:
 * ApplyRecordToControls fills them, RecordFromControls reads them back. In-memory controls stand
 * in for the window, and no adapter takes part. The IR lists must be filled before a record is
 * applied, because the valid range of an IR command number is the length of the name list.
 * Out-of-range values never fail here; each falls back in its own way.
 */
#include "manager/settings/settings_mapping.h"

#include <gtest/gtest.h>

#include "manager/ir/memory_ir_controls.h"
#include "manager/settings/memory_settings_controls.h"
#include "testkit/ir_files.h"

namespace zuno {
namespace {

// Each test starts with three IR names loaded, so the lists hold "Нет" as entry 0 and A, B, C as
// entries 1 to 3.
class SettingsMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    table = std::make_unique<IrTable>();
    ASSERT_TRUE(LoadIrTable(*table, test::IrFileWith({"A", "B", "C"}), false, lists.controls));
  }
  // A base record whose video fields are in range, so a test can spoil one field and see that
  // field's effect alone.
  SettingsRecord Valid() {
    SettingsRecord r;
    r.videoInputCount = 2;
    r.inputAssignment = {0, 1, 2, 3, 4};
    return r;
  }
  std::unique_ptr<IrTable> table;
  MemoryIrControls lists;
  MemorySettingsControls controls;
};

TEST_F(SettingsMapping, PowerOffDelayMapsToItsEntriesAndBack) {
  // Pairs of stored value and expected entry. 7 and 255 match no entry and show entry 0, which
  // stands for 6.
  const std::vector<std::pair<uint8_t, int>> cases = {{0, 3},  {6, 0}, {12, 1},
                                                      {30, 2}, {7, 0}, {255, 0}};
  for (const auto& [stored, entry] : cases) {
    SettingsRecord r = Valid();
    r.powerOffDelay = stored;
    ApplyRecordToControls(r, controls, lists.controls);
    EXPECT_EQ(controls.Entry(SettingBox::kPowerOffDelay), entry) << int{stored};
    const uint8_t saved = RecordFromControls(controls, lists.controls).powerOffDelay;
    // An unknown value does not survive the round trip: 7 shows entry 0 and is saved as 6.
    EXPECT_EQ(saved, stored == 0 ? 0 : stored == 12 ? 12 : stored == 30 ? 30 : 6) << int{stored};
  }
}

TEST_F(SettingsMapping, VideoInputCountSetsTheBoxesThatCanBeUsed) {
  SettingsRecord r = Valid();
  // The entry is the count less two, so 5 gives entry 3. A count of 7 is out of range and is
  // treated as two inputs: entry 0, with boxes three to five disabled.
  r.videoInputCount = 7;
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(controls.Entry(SettingBox::kVideoInputCount), 0);
  EXPECT_FALSE(controls.enabled[static_cast<size_t>(SettingBox::kVideo3)]);
  EXPECT_FALSE(controls.enabled[static_cast<size_t>(SettingBox::kVideo5)]);
  r.videoInputCount = 5;
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(controls.Entry(SettingBox::kVideoInputCount), 3);
  for (size_t n = 0; n < 5; ++n) EXPECT_TRUE(controls.enabled[static_cast<size_t>(VideoBox(n))]);
  // Going down from five to three shows that boxes enabled earlier are disabled again, not just
  // left alone.
  r.videoInputCount = 3;
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_TRUE(controls.enabled[static_cast<size_t>(SettingBox::kVideo3)]);
  EXPECT_FALSE(controls.enabled[static_cast<size_t>(SettingBox::kVideo4)]);
}

TEST_F(SettingsMapping, AnAssignmentOutOfRangeShowsTheBoxsInitialEntry) {
  SettingsRecord r = Valid();
  // Valid assignments are 0 to 4 and may repeat. The 9 in the fourth place falls back to entry 3
  // and the 200 in the fifth to entry 4, each box's own position.
  r.inputAssignment = {4, 4, 4, 9, 200};
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(controls.Entry(SettingBox::kVideo1), 4);
  EXPECT_EQ(controls.Entry(SettingBox::kVideo4), 3) << "\"ИК-команды #2\"";
  EXPECT_EQ(controls.Entry(SettingBox::kVideo5), 4);
}

TEST_F(SettingsMapping, IrCommandNumbersBeyondTheNamesFallBack) {
  // A choice other than 0 is made first, so that "left unchanged" can be told from "reset to
  // none".
  lists.powerOff.Select(2);
  SettingsRecord r = Valid();
  r.powerOffIrCode = 4;  // three names: entries 0..3
  r.irCodeSet1[5] = 9;
  r.irCodeSet2[5] = 3;
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(lists.powerOff.selected, 2) << "unchanged";
  // A bad number in a key row becomes 0, unlike the power-off choice, which stays as it was. The
  // valid 3 of the second set in the same row is kept.
  EXPECT_EQ(lists.keys.rows[5].data, AssignmentData(0, 3));
  EXPECT_EQ(lists.keys.rows[5].texts[0], "Нет");
  EXPECT_EQ(lists.keys.rows[5].texts[1], "C");
  r.powerOffIrCode = 3;
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(lists.powerOff.selected, 3);
}

TEST_F(SettingsMapping, ARecordComesBackFromTheControls) {
  SettingsRecord r;
  r.carModel = 1;
  r.cursorSpeed = 1;
  r.enterAtStart = 1;
  r.powerOffDelay = 30;
  r.startInput = 1;
  r.rearCamera = 1;
  r.videoInputCount = 4;
  r.inputAssignment = {4, 3, 2, 1, 0};
  r.irTransmission = 1;
  r.powerOffIrCode = 2;
  // The remainder keeps the numbers within entries 0 to 3. The two sets are offset by one, so they
  // differ in each row and a swap of them would be noticed.
  for (size_t i = 0; i < kCarControls; ++i) {
    r.irCodeSet1[i] = static_cast<uint8_t>(i % 4);
    r.irCodeSet2[i] = static_cast<uint8_t>((i + 1) % 4);
  }
  ApplyRecordToControls(r, controls, lists.controls);
  EXPECT_EQ(RecordFromControls(controls, lists.controls), r);
}

TEST_F(SettingsMapping, ASaveWritesTheAssignmentsOfDisabledVideoBoxes) {
  controls.SetEntry(SettingBox::kVideo5, 1);
  // The initial count is two inputs, so the fifth box is disabled before any record is applied.
  ASSERT_FALSE(controls.enabled[static_cast<size_t>(SettingBox::kVideo5)]);
  EXPECT_EQ(RecordFromControls(controls, lists.controls).inputAssignment[4], 1);
}

TEST_F(SettingsMapping, InitialControlsSaveTheInitialEntries) {
  MemoryIrControls fresh;
  // No record is applied first, so the values come only from the controls' initial entries.
  const SettingsRecord r = RecordFromControls(MemorySettingsControls{}, fresh.controls);
  EXPECT_EQ(r.enterAtStart, 0) << "\"Деактивирована\"";
  EXPECT_EQ(r.powerOffDelay, 6);
  EXPECT_EQ(r.videoInputCount, 2);
  EXPECT_EQ(r.inputAssignment, (std::array<uint8_t, 5>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zuno
