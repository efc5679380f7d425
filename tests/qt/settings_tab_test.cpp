// The Settings tab and learning on the real window against the emulator, across a restart
// of the emulator (its state file keeps what the adapter keeps).
#include <QTest>

#include "emulator/model/adapter_state.h"
#include "manager/link/command_set.h"
#include "manager/settings/settings_mapping.h"
#include "manager/settings/settings_record.h"
#include "ui_form_select_code.h"
#include "window_fixture.h"

namespace zuno {
namespace {

class SettingsTab : public test::WindowTest {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it; the log is printed with
  // the failure to show where the connect stopped.
  void Connect() {
    Click(ui().BtConnect1);
    ASSERT_TRUE(ui().BtReadSettings1->isEnabled())
        << test::MemoLines(*form).join("\n").toStdString();
  }
  // Assigns an entry of the picker to a key row by way of a double click. The set chooses the
  // column through the x position: 200 lies past the 135 pixels of the first column and hits set
  // 0, and 300 hits set 1. Entry 0 is "Нет", so learnt commands start at 1.
  void Assign(int row, int set, int entry) {
    QTimer answer;
    answer.setSingleShot(true);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      picker->ui()->LbCodes->setCurrentRow(entry);
      picker->LbCodesDblClick();
    });
    // Started before the double click, because LwKeysDblClick does not return until the picker has
    // been answered.
    answer.start(20);
    ui().LwKeys->selectRow(row);
    const QRect cell = ui().LwKeys->visualRect(ui().LwKeys->model()->index(row, 0));
    form->LwKeysDblClick(QPoint(set == 0 ? 200 : 300, cell.center().y()));
  }
  // Both assignments of a row are packed into one number on its first cell: set 0 in the low 16
  // bits, set 1 in the high 16. Entries 1 and 2 give (2 << 16) | 1 = 131074 - 1 = 131073.
  uint32_t Data(int row) { return ui().LwKeys->item(row, 0)->data(Qt::UserRole).toUInt(); }

  // The adapter's stored record, through the emulator's control channel: the window holds
  // the adapter's USB device, which takes one host at a time.
  void StoreRecord(const SettingsBytes& bytes) {
    ASSERT_EQ(emulator->Control("settings " + emu::HexText(bytes.data(), bytes.size())), "ok");
  }
  // Reads the record back past the window, so a save is checked by what the adapter holds. The
  // checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
  SettingsRecord StoredRecord() {
    const std::string answer = emulator->Control("settings");
    SettingsBytes bytes{};
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    // The length test comes first: substr(3) throws on an answer shorter than three characters.
    EXPECT_TRUE(answer.size() > 3 &&
                emu::ParseHexBytes(answer.substr(3), bytes.data(), bytes.size()));
    EXPECT_TRUE(SettingsRecordValid(bytes));
    return DecodeSettingsRecord(bytes);
  }
};

TEST_F(SettingsTab, LearnAssignSaveRestartReadFindsEverything) {
  Open({"--remote-delay-ms", "100"});
  Connect();

  dialogs.typed.push_back(std::string("Громче"));
  Click(ui().BtScan);
  // Changed between the two scans, so the commands are learnt with different frequencies and the
  // replay at the end can tell whose was used.
  ui().CbFreq->setEditText("56000");
  dialogs.typed.push_back(std::string("Тише"));
  Click(ui().BtScan);
  // "Нет" and the two learnt names.
  ASSERT_EQ(ui().LbIrCodesNames->count(), 3) << test::MemoLines(*form).join("\n").toStdString();
  Assign(11, 0, 1);
  Assign(11, 1, 2);
  // Row 0 gets an entry in the second set alone, which tests a number whose low half is empty.
  Assign(0, 1, 2);
  ui().CbIrCmdPowerOff->setCurrentIndex(1);
  ui().CbSetting1->setCurrentIndex(1);
  ui().CbSetting4->setCurrentIndex(3);
  ui().CbSetting7->setCurrentIndex(3);
  ui().CbVideo5->setCurrentIndex(1);
  ui().CbIrType->setCurrentIndex(1);
  Click(ui().BtSaveSettings2);
  const QStringList saved = test::MemoLines(*form);
  ASSERT_GE(saved.size(), 2);
  EXPECT_EQ(saved[saved.size() - 2], "Сохранение настроек...OK");
  EXPECT_EQ(saved.back(), "Сохранение ИК-кодов...OK");
  Click(ui().BtDisconnect2);

  // A new session of the program against the restarted emulator.
  EXPECT_EQ(emulator->Stop(), 0);
  // The first emulator has ended, so whatever the new window reads must have come through the
  // state file.
  ASSERT_TRUE(emulator->Start());
  picker.reset();  // a child of the window: it goes first
  form.reset();
  form = std::make_unique<TMainForm>(dialogs, loader, ZUNO_BIN_DIR);
  form->FormCreate();
  picker = std::make_unique<TFormSelectCode>(form.get());
  form->SetPicker(picker.get());
  form->show();
  Connect();
  Click(ui().BtReadSettings1);
  const QStringList read = test::MemoLines(*form);
  EXPECT_EQ(read[read.size() - 2], "Вычитка ИК-кодов...OK");
  EXPECT_EQ(read.back(), "Считывание настроек устройства...OK");

  ASSERT_EQ(ui().LbIrCodesNames->count(), 3);
  EXPECT_EQ(ui().LbIrCodesNames->item(1)->text(), "Громче");
  EXPECT_EQ(ui().LbIrCodesNames->item(2)->text(), "Тише");
  // Row 11 has "Громче" (1) in the first set and "Тише" (2) in the second.
  EXPECT_EQ(Data(11), (2u << 16) | 1u);
  EXPECT_EQ(ui().LwKeys->item(11, 1)->text(), "Громче");
  EXPECT_EQ(ui().LwKeys->item(11, 2)->text(), "Тише");
  EXPECT_EQ(Data(0), 2u << 16);
  EXPECT_EQ(ui().CbIrCmdPowerOff->currentIndex(), 1);
  EXPECT_EQ(ui().CbSetting1->currentIndex(), 1);
  EXPECT_EQ(ui().CbSetting4->currentIndex(), 3);
  EXPECT_EQ(ui().CbSetting7->currentIndex(), 3);
  EXPECT_TRUE(ui().CbVideo5->isEnabled());
  EXPECT_EQ(ui().CbVideo5->currentIndex(), 1);
  EXPECT_EQ(ui().CbIrType->currentIndex(), 1);

  // The second command replays with the frequency it was learnt with.
  ui().CbFreq->setEditText("36000");
  ui().LbIrCodesNames->setCurrentRow(2);
  Click(ui().BtPlay);
  EXPECT_EQ(test::MemoLines(*form).back(), "Воспроизведение ИК-кода...OK");
  const std::string plays = emulator->Control("plays");
  // The leading line break ties 56000 to the start of a line, so the digits cannot match in the
  // middle of another number.
  EXPECT_NE(plays.find("\n56000 1 67"), std::string::npos) << plays.substr(0, 80);
}

TEST_F(SettingsTab, EveryControlRoundTripsThroughTheAdapter) {
  Open();
  Connect();
  // Every list on an entry other than its first.
  QComboBox* boxes[] = {ui().CbSetting1, ui().CbSetting2, ui().CbSetting3, ui().CbSetting4,
                        ui().CbSetting5, ui().CbSetting6, ui().CbSetting7, ui().CbVideo1,
                        ui().CbVideo2,   ui().CbVideo3,   ui().CbVideo4,   ui().CbVideo5,
                        ui().CbIrType};
  std::vector<int> chosen;
  for (QComboBox* box : boxes) {
    // Takes the last entry of each list, but the last but one for CbVideo5. A list of four entries
    // gives 3, or 2 in that one case.
    chosen.push_back(box->count() - 1 - (box == ui().CbVideo5 ? 1 : 0));
    box->setCurrentIndex(chosen.back());
  }
  dialogs.answers.push_back(true);  // yes, replace the adapter's IR codes: none were read
  Click(ui().BtSaveSettings1);
  // Moves the boxes off the saved entries, so the comparison below passes only if the read sets
  // them again.
  for (QComboBox* box : boxes) box->setCurrentIndex(0);
  Click(ui().BtReadSettings2);
  for (size_t i = 0; i < std::size(boxes); ++i) {
    EXPECT_EQ(boxes[i]->currentIndex(), chosen[i]) << boxes[i]->objectName().toStdString();
  }
  EXPECT_EQ(ui().Progress1->value(), 32768) << "the table read fills both bars";
  EXPECT_EQ(ui().Progress2->value(), 32768);
}

TEST_F(SettingsTab, RecordValuesWithoutAnEntryFallBack) {
  Open();
  Connect();
  SettingsRecord r;
  r.powerOffDelay = 0;    // "Не посылать"
  // With the fallback to "2" the third to fifth video boxes must go off, which is checked after
  // the read.
  r.videoInputCount = 7;  // no such entry: "2"
  // The 9 at index 3 belongs to CbVideo4 and matches none of its entries.
  r.inputAssignment = {0, 1, 2, 9, 4};
  r.powerOffIrCode = 99;  // beyond the list: the selection stays
  r.irCodeSet1[0] = 9;    // beyond the names: "Нет"
  r.irCodeSet2[0] = 0;
  StoreRecord(EncodeSettingsRecord(r));
  // Puts the box on another entry than its initial one, so the 3 found after the read is a real
  // fallback and not a leftover.
  ui().CbVideo4->setCurrentIndex(0);
  Click(ui().BtReadSettings1);
  EXPECT_EQ(test::MemoLines(*form).back(), "Считывание настроек устройства...OK");
  EXPECT_EQ(ui().CbSetting4->currentIndex(), 3);
  EXPECT_EQ(ui().CbSetting7->currentIndex(), 0);
  EXPECT_FALSE(ui().CbVideo3->isEnabled());
  EXPECT_FALSE(ui().CbVideo5->isEnabled());
  EXPECT_EQ(ui().CbVideo4->currentIndex(), 3) << "the box's initial entry";
  EXPECT_EQ(ui().CbIrCmdPowerOff->currentIndex(), 0);
  EXPECT_EQ(ui().LwKeys->item(0, 1)->text(), "Нет");
  EXPECT_EQ(Data(0), 0u);

  // Saving writes 0 for "Не посылать" and the disabled boxes' assignments too.
  ui().CbVideo5->setCurrentIndex(2);
  Click(ui().BtSaveSettings1);
  const SettingsRecord saved = StoredRecord();
  EXPECT_EQ(saved.powerOffDelay, 0);
  // The fallback entry is what gets saved, so the unknown 7 from the adapter is replaced by 2.
  EXPECT_EQ(saved.videoInputCount, 2);
  EXPECT_EQ(saved.inputAssignment[4], 2);

  // A record with a wrong CRC changes no control.
  SettingsBytes broken = EncodeSettingsRecord(SettingsRecord{1, 1});
  // Flipped after encoding, so the CRC no longer fits the record.
  broken[53] ^= 1;
  StoreRecord(broken);
  Click(ui().BtReadSettings1);
  EXPECT_EQ(test::MemoLines(*form).back(), "Считывание настроек устройства...пусто");
  EXPECT_EQ(ui().CbSetting1->currentIndex(), 0);
  // Still the entry from the earlier read, so the rejected record left it alone.
  EXPECT_EQ(ui().CbSetting4->currentIndex(), 3);
}

TEST_F(SettingsTab, TheNumberOfVideoInputsEnablesTheirBoxes) {
  Open();
  for (int entry = 0; entry < 4; ++entry) {
    ui().CbSetting7->setCurrentIndex(entry);
    EXPECT_TRUE(ui().CbVideo1->isEnabled());
    EXPECT_TRUE(ui().CbVideo2->isEnabled());
    // Entry n stands for n + 2 inputs: entry 0 leaves two boxes on, entry 1 adds the third, and
    // entry 3 turns on all five.
    EXPECT_EQ(ui().CbVideo3->isEnabled(), entry >= 1);
    EXPECT_EQ(ui().CbVideo4->isEnabled(), entry >= 2);
    EXPECT_EQ(ui().CbVideo5->isEnabled(), entry >= 3);
  }
}

TEST_F(SettingsTab, AFrequencyThatIsNoNumberAddsNoName) {
  Open({"--remote-delay-ms", "50"});
  Connect();
  ui().CbFreq->setEditText("38k");
  dialogs.typed.push_back(std::string("name"));
  Click(ui().BtScan);
  // Just "Нет". A learnt name goes into this list and into the power-off box, so both counts must
  // stay at 1.
  EXPECT_EQ(ui().LbIrCodesNames->count(), 1);
  EXPECT_EQ(ui().CbIrCmdPowerOff->count(), 1);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].find("38k"), std::string::npos);
}

TEST_F(SettingsTab, ASaveBeforeAnyReadAsksAndADeclineSendsNothing) {
  Open();
  Connect();
  const qsizetype before = test::MemoLines(*form).size();
  // Taken after the connect, so its traffic is on both sides of the comparison and a single
  // command sent by the declined save would show.
  const std::string recordBefore = emulator->Control("record");
  dialogs.answers.push_back(false);
  Click(ui().BtSaveSettings1);
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_EQ(dialogs.questions[0], std::string("ZUNO: ") + kOverwriteIrQuestion);
  EXPECT_EQ(test::MemoLines(*form).size(), before) << "nothing logged";
  EXPECT_EQ(emulator->Control("record"), recordBefore) << "nothing sent";
  EXPECT_TRUE(ui().BtSaveSettings1->isEnabled());
}

TEST_F(SettingsTab, AReadOfATableWithoutARecordShowsNoStaleAssignment) {
  // The adapter has two commands but no valid record; the window still shows "C" from a
  // list it had loaded before.
  Open();
  Connect();
  dialogs.typed.push_back(std::string("Один"));
  Click(ui().BtScan);
  dialogs.typed.push_back(std::string("Два"));
  Click(ui().BtScan);
  Click(ui().BtSaveSettings1);
  SettingsBytes broken = EncodeSettingsRecord(SettingsRecord{});
  // Spoils the settings record alone; the two saved commands stay in the adapter, so the read
  // finds names but no valid assignments.
  broken[0] ^= 1;
  StoreRecord(broken);

  // This third command is learnt but not saved, so the window knows an entry 3 that the adapter
  // lacks.
  dialogs.typed.push_back(std::string("Три"));
  Click(ui().BtScan);
  ASSERT_EQ(ui().LbIrCodesNames->count(), 4);
  Assign(2, 0, 3);
  ui().CbIrCmdPowerOff->setCurrentIndex(3);
  ASSERT_EQ(ui().LwKeys->item(2, 1)->text(), "Три");

  Click(ui().BtReadSettings1);
  EXPECT_EQ(test::MemoLines(*form).back(), "Считывание настроек устройства...пусто");
  // "Нет" and the two saved commands. Entry 3 is gone, so the key row and the power-off box that
  // pointed to it must both fall back to "Нет".
  EXPECT_EQ(ui().LbIrCodesNames->count(), 3);
  EXPECT_EQ(ui().LwKeys->item(2, 1)->text(), "Нет");
  EXPECT_EQ(Data(2), 0u);
  EXPECT_EQ(ui().CbIrCmdPowerOff->currentIndex(), 0);
}

TEST_F(SettingsTab, ANameWithCharactersTheTableLacksIsAskedForAgain) {
  Open({"--remote-delay-ms", "20"});
  Connect();
  // The answers are used up in order: the first name is refused with a message, and the second
  // answers the repeated question.
  dialogs.typed.push_back(std::string("Звук ♫"));
  dialogs.typed.push_back(std::string("Звук"));
  Click(ui().BtScan);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].find("Звук ♫"), std::string::npos);
  // One name was added, not two: the refused spelling must leave no entry behind.
  ASSERT_EQ(ui().LbIrCodesNames->count(), 2);
  EXPECT_EQ(ui().LbIrCodesNames->item(1)->text(), "Звук");
  EXPECT_EQ(ui().CbIrCmdPowerOff->itemText(1), "Звук");
}

}  // namespace
}  // namespace zuno
