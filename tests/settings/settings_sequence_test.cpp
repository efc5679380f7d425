// Reading and saving settings, learning and replaying IR commands, against the device
// model in this process.
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/model/section_marks.h"
#include "manager/app/connect_adapter.h"
#include "manager/ir/ir_commands.h"
#include "manager/ir/ir_learning.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/link/command_set.h"
#include "manager/session/adapter_connection.h"
#include "manager/settings/memory_settings_controls.h"
#include "manager/settings/settings_mapping.h"
#include "manager/update/image_file.h"
#include "testkit/fake_seams.h"
#include "testkit/ir_files.h"
#include "testkit/model_harness.h"
#include "testkit/scripted_dialogs.h"
#include "testkit/scripted_usb.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Lines = std::vector<std::string>;

// Connects to the device model before each test, so a test body starts with an open session, a
// running RAM loader and an empty log. The lists, the IR commands and the settings controls are
// the program's side; the model in the harness is the adapter's side and keeps what was saved to
// it.
class Sequences : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connect loads a RAM loader image from a file, so a small one is built and put in the
    // temporary folder.
    const auto image =
        BuildImage({emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 2000)});
    test::WriteFile(dir.File("data.bin"), image);
    ASSERT_EQ(ConnectAdapter(h.session, RamLoaderPath(dir.path()), h.bar), kOk);
    // Drops the lines of the connect, so tests can compare the whole log with their own steps.
    h.lines.Clear();
  }
  // Commands the model has received since Commands() had the size `mark`. Take the mark after any
  // learn, since a capture sends commands too.
  size_t SentSince(size_t mark) const { return h.Commands().size() - mark; }
  // Both steps of a learn: the press, then the command under the name given.
  bool Learn(const std::string& name, const std::string& frequency = "38000") {
    // AddIrCommand returns an empty string on success and a message otherwise. It runs only if the
    // capture gave a code, so a false result can come from either step.
    const auto code = CaptureIrCode(h.session, ir, dialogs, frequency);
    return code && AddIrCommand(ir, *code, name).empty();
  }

  test::TempDir dir;
  test::ModelHarness h;
  MemoryIrControls lists;
  IrCommands ir{lists.controls};
  MemorySettingsControls controls;
  test::ScriptedDialogs dialogs;
};

TEST_F(Sequences, ReadAfterSaveGivesEverythingBack) {
  ASSERT_TRUE(Learn("Громче"));
  ASSERT_TRUE(Learn("Тише"));
  // Only the numbers are set here, not the row's texts. The name "Тише" expected further down must
  // therefore be worked out by the read.
  lists.keys.rows[11].data = AssignmentData(1, 2);
  // Chosen after both learns, because learning a command resets the power-off choice to none.
  lists.powerOff.Select(2);
  controls.SetEntry(SettingBox::kCarModel, 1);
  controls.SetEntry(SettingBox::kVideoInputCount, 3);
  controls.SetEntry(SettingBox::kVideo5, 2);
  controls.SetEntry(SettingBox::kPowerOffDelay, 3);
  h.lines.Clear();
  ASSERT_TRUE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
  EXPECT_EQ(h.Lines(), (Lines{"Сохранение настроек...OK", "Сохранение ИК-кодов...OK"}));

  // The read goes into fresh objects, so the values compared below can only have come from the
  // adapter.
  MemoryIrControls fresh;
  IrCommands freshIr{fresh.controls};
  MemorySettingsControls freshControls;
  h.lines.Clear();
  ASSERT_TRUE(ReadSettingsFromAdapter(h.session, freshControls, freshIr, h.bar).complete());
  EXPECT_EQ(h.Lines(), (Lines{"Вычитка ИК-кодов...OK", "Считывание настроек устройства...OK"}));
  EXPECT_EQ(fresh.names.items, (std::vector<std::string>{"Нет", "Громче", "Тише"}));
  EXPECT_EQ(fresh.powerOff.selected, 2);
  EXPECT_EQ(fresh.keys.rows[11].data, AssignmentData(1, 2));
  EXPECT_EQ(fresh.keys.rows[11].texts[1], "Тише");
  EXPECT_EQ(freshControls.entries, controls.entries);
}

TEST_F(Sequences, AWrongCrcChangesNoControl) {
  SettingsBytes broken = EncodeSettingsRecord(SettingsRecord{1, 1, 1, 12});
  // The bit is flipped after encoding, so the bytes no longer match the checksum computed for
  // them.
  broken[0] ^= 1;
  // The broken bytes are written and committed directly, since SaveSettingsToAdapter would encode
  // a good record.
  ASSERT_EQ(WriteSettingsRecord(*h.session.link(), broken), kOk);
  ASSERT_EQ(CommitEeprom(*h.session.link()), kOk);
  // A mark that would vanish if the read reset the rows. The adapter holds no IR table here, so
  // the lists are not replaced and the row must stay as it is.
  lists.keys.rows[0].data = 5;
  const auto before = controls.entries;
  EXPECT_EQ(ReadSettingsFromAdapter(h.session, controls, ir, h.bar).record, RecordRead::kEmpty);
  EXPECT_EQ(h.Lines().back(), "Считывание настроек устройства...пусто");
  EXPECT_EQ(controls.entries, before);
  EXPECT_EQ(lists.keys.rows[0].data, 5u);
}

TEST_F(Sequences, TheIrTableIsWrittenEvenWhenTheRecordFailed) {
  // Command 81 is the write of the settings record.
  ASSERT_EQ(h.model.Control("fault status 0x77 command=81", 0), "ok");
  ASSERT_TRUE(Learn("X"));
  const size_t mark = h.Commands().size();
  EXPECT_FALSE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
  // One failed record write, then 32 commands for the table. A commit after the failure would make
  // it 34.
  EXPECT_EQ(SentSince(mark), 1u + 32) << "no commit after the failed record; then the whole table";
  EXPECT_EQ(
      h.Lines(),
      (Lines{"Нажмите кнопку на ПДУ...OK", "Сохранение настроек...", "Ошибка команды: 0x00000077",
             "Переподключите устройство и попробуйте ещё раз", "Сохранение ИК-кодов...OK"}));
}

TEST_F(Sequences, AFailedTableReadLeavesTheTableAndStillReadsTheRecord) {
  ASSERT_TRUE(Learn("Kept"));
  const auto before = std::vector<uint8_t>(ir.table.bytes().begin(), ir.table.bytes().end());
  // The fault passes over five table reads and fails the next, so part of the new table has
  // arrived when the read breaks off. That part must not reach the program's table.
  ASSERT_EQ(h.model.Control("fault status 0x66 skip=5 command=96", 0), "ok");
  ReadSettingsFromAdapter(h.session, controls, ir, h.bar);
  EXPECT_EQ(std::vector<uint8_t>(ir.table.bytes().begin(), ir.table.bytes().end()), before);
  EXPECT_EQ(lists.names.items, (std::vector<std::string>{"Нет", "Kept"}));
  // The record step still ran after the table failed; it reports empty because no record was ever
  // saved to this adapter.
  EXPECT_EQ(h.Lines().back(), "Считывание настроек устройства...пусто");
}

TEST_F(Sequences, AnAdapterWithoutATableKeepsTheProgramsTable) {
  ASSERT_TRUE(Learn("Kept"));
  ReadSettingsFromAdapter(h.session, controls, ir, h.bar);
  EXPECT_EQ(h.Lines().at(1), "Вычитка ИК-кодов...ИК-коды отсутсвуют");
  EXPECT_EQ(IrNameToString(ir.table.Record(0)), "Kept") << "not overwritten by the adapter's bytes";
}

// Uses a scripted USB instead of the model, so that a reply can be cut short.
TEST(ShortRecordReply, ReadsAsEmpty) {
  // The adapter sends only the first 20 bytes of a valid record.
  const SettingsBytes valid = EncodeSettingsRecord(SettingsRecord{1, 1, 1, 12, 1, 1, 5});
  test::ScriptedUsb usb;
  // The table is read before the record, in 32 replies of 1024 bytes, so these must be queued
  // ahead of the short one.
  for (int i = 0; i < 32; ++i)
    usb.QueueReply(test::MakeResponse(0, 0, 0, std::vector<uint8_t>(1024, 0)));
  usb.QueueReply(
      test::MakeResponse(0, 0, 0, std::vector<uint8_t>(valid.begin(), valid.begin() + 20)));
  MemoryLogLines lines;
  EventLog log{lines};
  test::FakeClock clock;
  test::FakePump pump(&clock);
  AdapterSession session{log, clock, pump};
  // The session takes ownership of its USB access, so the prepared script is moved to the heap
  // with its queued replies.
  auto owned = std::make_unique<test::ScriptedUsb>(std::move(usb));
  session.BindUsb(std::move(owned));
  MemoryIrControls lists;
  IrCommands ir{lists.controls};
  MemorySettingsControls controls;
  test::RecordingBar bar;
  EXPECT_EQ(ReadSettingsFromAdapter(session, controls, ir, bar).record, RecordRead::kEmpty);
  EXPECT_EQ(lines.lines().back(), "Считывание настроек устройства...пусто");
}

TEST_F(Sequences, LearningStopsAtThirtyEightCommands) {
  // Only the name list is filled, not the table: the limit is taken from the list. With "Нет" at
  // the top it now has 39 entries.
  for (int i = 0; i < 38; ++i) lists.names.Add("n" + std::to_string(i));
  const size_t mark = h.Commands().size();
  EXPECT_FALSE(Learn("one more"));
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Нет места"});
  // The refusal comes before the capture, so the user is not asked for a press that could not be
  // kept.
  EXPECT_EQ(SentSince(mark), 0u);
}

TEST_F(Sequences, PulseWordsFromTheReply) {
  ASSERT_EQ(h.model.Control("remote pulses 1", 0), "ok");
  ASSERT_TRUE(Learn("one"));
  EXPECT_EQ(ir.table.Record(0).pulseCount, 1u);
  ASSERT_EQ(h.model.Control("remote pulses 200", 0), "ok");
  ASSERT_TRUE(Learn("many"));
  // A single pulse is stored as 1, but 200 are cut to 197, so the stored count can be lower than
  // the number the remote sent.
  EXPECT_EQ(ir.table.Record(1).pulseCount, 197u);
}

TEST_F(Sequences, NoButtonPressed) {
  ASSERT_EQ(h.model.Control("remote never", 0), "ok");
  EXPECT_FALSE(Learn("x"));
  EXPECT_EQ(h.Lines(), Lines{"Нажмите кнопку на ПДУ...Кнопка не нажата"});
  // Only "Нет" is left in the list: a capture without a press adds no name.
  EXPECT_EQ(lists.names.Count(), 1u);
}

TEST_F(Sequences, ANameOfSpacesIsStored) {
  // Spaces are neither trimmed nor taken for an empty name.
  EXPECT_TRUE(Learn("   "));
  EXPECT_EQ(lists.names.items.back(), "   ");
  EXPECT_EQ(IrNameToString(ir.table.Record(0)), "   ");
}

TEST_F(Sequences, LearningResetsThePowerOffChoice) {
  ASSERT_TRUE(Learn("a"));
  // Entry 1 still names "a" after the second learn, yet the choice goes back to 0. Code that
  // learns and then saves must choose the power-off command again.
  lists.powerOff.Select(1);
  ASSERT_TRUE(Learn("b"));
  EXPECT_EQ(lists.powerOff.selected, 0);
}

TEST_F(Sequences, AFrequencyThatIsNoNumberIsRefusedBeforeTheCapture) {
  const size_t mark = h.Commands().size();
  // The text starts with a valid number, so this also shows that the whole string must parse, not
  // just its beginning.
  EXPECT_FALSE(Learn("name", "38 kHz"));
  EXPECT_EQ(SentSince(mark), 0u) << "a button pressed now would be thrown away";
  EXPECT_TRUE(h.Lines().empty());
  EXPECT_EQ(lists.names.Count(), 1u);
  EXPECT_EQ(lists.powerOff.Count(), 1u);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  // The message quotes the refused text, so the user can see what was wrong.
  EXPECT_NE(dialogs.messages[0].find("38 kHz"), std::string::npos);
  EXPECT_EQ(ir.table.Record(0).pulseCount, 0u) << "no record written";
}

TEST_F(Sequences, ReplayUsesTheStoredFrequencyAndTheLedFlag) {
  ASSERT_TRUE(Learn("a", "36000"));
  ASSERT_TRUE(Learn("b", "56000"));
  // List entry 2 is table record 1, because entry 0 is "Нет". The replay must therefore use 56000,
  // not the 36000 of "a".
  lists.names.Select(2);
  ASSERT_TRUE(PlaySelectedIrCommand(h.session, ir, false));
  ASSERT_EQ(h.model.plays().size(), 1u);
  EXPECT_EQ(h.model.plays()[0].frequency, 56000u);
  EXPECT_EQ(h.model.plays()[0].useIrLed, 0u);
  EXPECT_EQ(h.model.plays()[0].pulses.size(), 67u);
  EXPECT_EQ(h.Lines().back(), "Воспроизведение ИК-кода...OK");
}

TEST_F(Sequences, NoneOrNothingSelectedSendsNothing) {
  ASSERT_TRUE(Learn("a"));
  const size_t mark = h.Commands().size();
  // 0 is the "Нет" entry and -1 is no selection; neither has a table record behind it.
  for (int selection : {0, -1}) {
    lists.names.Select(selection);
    EXPECT_FALSE(PlaySelectedIrCommand(h.session, ir, true));
  }
  EXPECT_EQ(SentSince(mark), 0u);
  // The last line is still the one from the learn, so the refused replays logged nothing.
  EXPECT_EQ(h.Lines().back(), "Нажмите кнопку на ПДУ...OK");
}

TEST_F(Sequences, ANameTheTableCannotHoldIsRefusedAndThePressKeptForAnother) {
  struct Case {
    std::string refused;
    std::string problem;  // part of the message
  };
  // The limit counts characters, not UTF-8 bytes: "Семнадцать знаков" has 17 and is refused, while
  // the 16-character name used below is accepted although it takes 31 bytes. The explicit length
  // of 3 keeps the zero byte inside the last name; without it the string would end at "a" and be
  // valid.
  const Case cases[] = {
      {"Громкость 😀", "нельзя сохранить"},
      {"日本", "нельзя сохранить"},
      {"Семнадцать знаков", "длиннее 16"},
      {std::string("a\0b", 3), "нельзя сохранить"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    const size_t before = lists.names.Count();
    // Captured once per case: the refused name and the accepted one below both use this press.
    const auto code = CaptureIrCode(h.session, ir, dialogs, "38000");
    ASSERT_TRUE(code);
    const std::string problem = AddIrCommand(ir, *code, c.refused);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_EQ(lists.names.Count(), before) << "nothing stored";
    EXPECT_EQ(lists.powerOff.Count(), before);
    // The same press under a name the table holds: 16 letters, exactly what a name holds.
    EXPECT_EQ(AddIrCommand(ir, *code, "Шестнадцать букв"), "");
    EXPECT_EQ(lists.names.Count(), before + 1);
    EXPECT_EQ(lists.names.items.back(), "Шестнадцать букв");
    // `before` counts "Нет" as well, so the new command has list entry `before` and record `before
    // - 1`. In the first case that is entry 1 and record 0.
    EXPECT_EQ(IrNameToString(ir.table.Record(before - 1)), lists.names.items.back());
  }
}

TEST_F(Sequences, AValidTableWithoutAValidRecordResetsTheAssignments) {
  // The adapter has commands A and B but its record is damaged (or cannot be read); the
  // rows still hold numbers of the program's old list, which would now name A and B.
  ASSERT_TRUE(Learn("A"));
  ASSERT_TRUE(Learn("B"));
  lists.names.Select(0);
  MemorySettingsControls unused;
  ASSERT_TRUE(SaveSettingsToAdapter(h.session, unused, ir, h.bar, dialogs));
  // Two ways to lose the record while the table stays good: the first round stores damaged bytes,
  // the second makes the record read, command 80, fail with a status.
  for (const char* fault : {"", "fault status 0x55 command=80"}) {
    SCOPED_TRACE(fault);
    if (*fault != '\0') {
      ASSERT_EQ(h.model.Control(fault, 0), "ok");
    } else {
      SettingsBytes broken = EncodeSettingsRecord(SettingsRecord{});
      broken[0] ^= 1;
      ASSERT_EQ(WriteSettingsRecord(*h.session.link(), broken), kOk);
      ASSERT_EQ(CommitEeprom(*h.session.link()), kOk);
    }
    MemoryIrControls shown;
    // This list is longer than the adapter's. After the read, number 3 would point past the end,
    // and number 2, which meant "y", would silently mean "B".
    shown.names.items = {"Нет", "x", "y", "z"};
    shown.powerOff.items = shown.names.items;
    shown.powerOff.Select(3);
    shown.keys.rows[4].data = AssignmentData(3, 2);
    shown.keys.rows[4].texts[0] = "z";
    shown.keys.rows[4].texts[1] = "y";
    IrCommands shownIr{shown.controls};
    const SettingsRead read = ReadSettingsFromAdapter(h.session, controls, shownIr, h.bar);
    EXPECT_TRUE(read.table.listsReplaced);
    // The two rounds may end in different states, so only "not valid" is required here.
    EXPECT_NE(read.record, RecordRead::kValid);
    EXPECT_EQ(shown.names.items, (std::vector<std::string>{"Нет", "A", "B"}));
    EXPECT_EQ(shown.keys.rows[4].data, 0u);
    EXPECT_EQ(shown.keys.rows[4].texts[0], "Нет");
    EXPECT_EQ(shown.keys.rows[4].texts[1], "Нет");
    EXPECT_EQ(shown.powerOff.selected, 0);
    // What a save would now send keeps no stale number.
    const SettingsRecord sent = RecordFromControls(controls, shown.controls);
    EXPECT_EQ(sent.irCodeSet1[4], 0u);
    EXPECT_EQ(sent.irCodeSet2[4], 0u);
    EXPECT_EQ(sent.powerOffIrCode, 0u);
  }
}

// Puts the program in the state of a fresh start while the model keeps a saved command and its
// assignment. A save now would overwrite IR commands the program has never seen.
class SaveBeforeAnyRead : public Sequences {
 protected:
  // The adapter holds commands learnt earlier; this program has just connected.
  void SetUp() override {
    Sequences::SetUp();
    ASSERT_TRUE(Learn("Stored"));
    lists.keys.rows[0].data = AssignmentData(1, 1);
    ASSERT_TRUE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
    // The flag, the lists and the table are cleared separately; together they make `ir` look as if
    // nothing had been read or learnt.
    ir.known = false;
    ResetIrLists(lists.controls);
    ir.table = IrTable();
    h.lines.Clear();
    // Forgets the dialogs of the preparation, so the question counts in the tests begin at zero.
    dialogs = test::ScriptedDialogs();
  }
  // Reads the adapter into lists of its own. The fixture's `ir` and `controls` stay untouched, so
  // checking the adapter does not count as the read that would make a save stop asking.
  std::vector<std::string> AdapterNames() {
    MemoryIrControls read;
    IrCommands readIr{read.controls};
    MemorySettingsControls ignored;
    EXPECT_TRUE(ReadSettingsFromAdapter(h.session, ignored, readIr, h.bar).complete());
    return read.names.items;
  }
};

TEST_F(SaveBeforeAnyRead, AsksAndADeclineWritesNothing) {
  const size_t mark = h.Commands().size();
  dialogs.answers.push_back(false);
  EXPECT_FALSE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
  EXPECT_EQ(dialogs.questions,
            std::vector<std::string>{std::string("ZUNO: ") + kOverwriteIrQuestion});
  // The question comes before the first command, so a decline also leaves the settings record
  // unwritten, not only the IR table.
  EXPECT_EQ(SentSince(mark), 0u);
  EXPECT_TRUE(h.Lines().empty()) << "no OK for a save that did not happen";
  EXPECT_EQ(AdapterNames(), (std::vector<std::string>{"Нет", "Stored"}));
}

TEST_F(SaveBeforeAnyRead, AConfirmedSaveWritesAndIsAskedOnce) {
  dialogs.answers.push_back(true);
  EXPECT_TRUE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
  // No second answer is queued: after one confirmed save the same `ir` must not ask again.
  EXPECT_TRUE(SaveSettingsToAdapter(h.session, controls, ir, h.bar, dialogs));
  EXPECT_EQ(dialogs.questions.size(), 1u);
  // The confirmed save wrote the program's empty table over the adapter's, so "Stored" is gone.
  EXPECT_EQ(AdapterNames(), (std::vector<std::string>{"Нет"}));
}

TEST_F(SaveBeforeAnyRead, NoQuestionAfterARead) {
  EXPECT_EQ(AdapterNames().size(), 2u);
  MemoryIrControls read;
  IrCommands readIr{read.controls};
  // The read must go through the same IrCommands object that is saved below. The one done by
  // AdapterNames belongs to another object and does not count for this one.
  ASSERT_TRUE(ReadSettingsFromAdapter(h.session, controls, readIr, h.bar).complete());
  EXPECT_TRUE(SaveSettingsToAdapter(h.session, controls, readIr, h.bar, dialogs));
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_EQ(AdapterNames(), (std::vector<std::string>{"Нет", "Stored"}));
}

TEST_F(Sequences, LearningAfterClearAllWritesRecordZero) {
  ASSERT_TRUE(Learn("a"));
  ASSERT_TRUE(Learn("b"));
  // The next record number follows the name list: with only "Нет" left, "c" goes to record 0 and
  // replaces "a", although two commands had been learnt before.
  ResetIrLists(lists.controls);
  ASSERT_TRUE(Learn("c", "40000"));
  EXPECT_EQ(IrNameToString(ir.table.Record(0)), "c");
  EXPECT_EQ(ir.table.Record(0).frequency, 40000u);
}

}  // namespace
}  // namespace zuno
