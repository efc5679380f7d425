/*
 * Tests loading, merging, saving and storing IR commands in a table of at most 40 records. A table
 * begins with a 16-byte header, with the magic at 0, the code count at 4 and the record size at 8,
 * followed by records of 816 bytes. Some tests go through the logic of the Load and Save buttons,
 * with dialogs answered in advance and files kept in a temporary folder; others call LoadIrTable
 * or StoreIrCode directly. The name lists, the key rows and the table are separate state, so the
 * tests check which of them a load changes and which it leaves alone.
 */
#include "manager/ir/ir_table.h"

#include <gtest/gtest.h>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"
#include "manager/ir/ir_commands.h"
#include "manager/ir/ir_files.h"
#include "testkit/ir_files.h"
#include "testkit/scripted_dialogs.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using test::IrFileWith;
using test::Numbered;

// Lists show the none entry at position 0, so expected names need it in front.
Names WithNone(Names names) {
  names.insert(names.begin(), kNoIrCommand);
  return names;
}

class IrTableTest : public ::testing::Test {
 protected:
  // Loads a file through the Load button's logic, answering the merge question with `ok`.
  void LoadFile(const Bytes& bytes, bool ok = true) {
    test::WriteFile(dir.File("codes.ir"), bytes);
    dialogs.openFiles.push_back(dir.File("codes.ir"));
    // A count of 2 is the none entry plus one command. An answer queued without a question would
    // be left over for a later one.
    if (lists.names.Count() >= 2)
      dialogs.answers.push_back(ok);  // only asked when the list holds commands
    LoadIrCodesFromFile(*ir, dialogs, log);
  }
  Bytes Saved() {
    dialogs.saveFiles.push_back(dir.File("saved.ir"));
    SaveIrCodesToFile(*ir, dialogs, log);
    return test::ReadFile(dir.File("saved.ir"));
  }

  test::TempDir dir;
  MemoryIrControls lists;
  // Built from lists.controls, so lists has to be declared earlier. The table pointer below leads
  // into this object and is valid only as long as it lives.
  std::unique_ptr<IrCommands> ir = std::make_unique<IrCommands>(lists.controls);
  IrTable* table = &ir->table;
  test::ScriptedDialogs dialogs;
  MemoryLogLines lines;
  EventLog log{lines};
};

TEST_F(IrTableTest, SavingWithoutCommandsWritesTheSixteenByteFileThatHoldsNoCodes) {
  const Bytes saved = Saved();
  ASSERT_EQ(saved.size(), 16u);
  EXPECT_EQ(LoadLe32(&saved[0]), kIrTableMagic);
  EXPECT_EQ(LoadLe32(&saved[4]), 0u);
  EXPECT_EQ(LoadLe32(&saved[8]), 816u);
  EXPECT_EQ(LoadLe32(&saved[12]), 0u);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Сохранение...OK"});
  LoadFile(saved);
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Файл не содержит ИК-коды"});
}

TEST_F(IrTableTest, FortyRecordsLoadFortyNames) {
  const Bytes file = IrFileWith(Numbered("K", 40));
  // A full table: 16 + 40 * 816 = 32656.
  ASSERT_EQ(file.size(), 32656u);
  LoadFile(file);
  EXPECT_EQ(lists.names.items, WithNone(Numbered("K", 40)));
  EXPECT_EQ(lists.powerOff.items, lists.names.items);
  EXPECT_EQ(lists.powerOff.selected, 0);
  EXPECT_EQ(lines.lines().back(), "Коды загружено OK");
}

TEST_F(IrTableTest, BrokenFilesAreRefusedAndTheTableAndListsStayAsTheyWere) {
  LoadFile(IrFileWith({"A", "B"}));
  const Bytes before(table->bytes().begin(), table->bytes().end());

  // The broken files are, in turn: a count one above the capacity, the last byte gone, a changed
  // byte in the first record, a wrong magic, and fewer bytes than a header.
  Bytes tooMany = IrFileWith(Numbered("K", 40));
  StoreLe32(&tooMany[4], 41);
  Bytes shortFile = IrFileWith({"A", "B", "C"});
  shortFile.resize(shortFile.size() - 1);
  Bytes badCrc = IrFileWith({"A", "B", "C"});
  badCrc[100] ^= 1;
  Bytes noMagic = IrFileWith({"A"});
  noMagic[0] = 'X';
  for (const Bytes& broken : {tooMany, shortFile, badCrc, noMagic, Bytes(10, 0)}) {
    dialogs.messages.clear();
    // The first Cancel resets the lists, so they then hold only the none entry and the remaining
    // files load without a question. What is compared after the loop is the table's bytes.
    LoadFile(broken, /*merge=*/false);  // Cancel: replace
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Файл не содержит ИК-коды"});
  }
  EXPECT_EQ(Bytes(table->bytes().begin(), table->bytes().end()), before)
      << "the file's bytes did not stay";
}

TEST_F(IrTableTest, AnEmptyImageLoadsNothing) {
  // An empty span has no data pointer to copy from.
  EXPECT_FALSE(LoadIrTable(*table, std::span<const uint8_t>(), false, lists.controls));
  EXPECT_FALSE(LoadIrTable(*table, std::span<const uint8_t>(), true, lists.controls));
}

TEST_F(IrTableTest, AFailedReplacingLoadKeepsThePreviousTableBehindItsLists) {
  LoadFile(IrFileWith({"A", "B"}));
  const Bytes before(table->bytes().begin(), table->bytes().end());
  Bytes broken = IrFileWith({"X", "Y", "Z"});
  broken[200] ^= 1;
  // Called directly, without the question whose Cancel resets the lists, so the names as well as
  // the bytes must survive the failure.
  EXPECT_FALSE(LoadIrTable(*table, broken, false, lists.controls));
  EXPECT_EQ(Bytes(table->bytes().begin(), table->bytes().end()), before);
  EXPECT_EQ(lists.names.items, WithNone({"A", "B"}));
}

TEST_F(IrTableTest, AFileLongerThanATableIsReadUpToATable) {
  Bytes file = IrFileWith({"A", "B"});
  // The two records end at 16 + 2 * 816 = 1648. The filler after them must neither count as
  // records nor upset the checksum.
  file.resize(40000, 0xEE);
  LoadFile(file);
  EXPECT_EQ(lists.names.items, WithNone({"A", "B"}));
}

TEST_F(IrTableTest, AHugeFileIsReadOnlyAsFarAsNeeded) {
  const Bytes head = IrFileWith({"A"});
  test::WriteFile(dir.File("huge.ir"), head);
  {
    // Opening with in as well as out keeps the existing content, so the table at the front of the
    // file stays.
    std::ofstream out(dir.File("huge.ir"), std::ios::binary | std::ios::in | std::ios::out);
    // The length becomes 2^32 + 8. Cut to 32 bits it would read as 8, less than a header.
    out.seekp((std::streamoff{1} << 32) + 7);  // a sparse file of 4 GiB
    out.put(1);
  }
  dialogs.openFiles.push_back(dir.File("huge.ir"));
  LoadIrCodesFromFile(*ir, dialogs, log);
  EXPECT_EQ(lists.names.items, WithNone({"A"}));
}

TEST_F(IrTableTest, ARecordSizeOtherThan816Loads) {
  Bytes file = IrFileWith({"A"});
  // The header is changed without computing a new checksum and the file still loads, so this field
  // does not decide where records lie or whether they are accepted.
  StoreLe32(&file[8], 4);
  LoadFile(file);
  EXPECT_EQ(lists.names.items, WithNone({"A"}));
}

TEST_F(IrTableTest, MergingFortyIntoTenAppendsThirty) {
  LoadFile(IrFileWith(Numbered("A", 10)));
  LoadFile(IrFileWith(Numbered("B", 40)), /*merge=*/true);
  // Ten of the 40 places are taken, so B1 to B30 fit and B31 to B40 are dropped. With the none
  // entry that makes 41 items.
  ASSERT_EQ(lists.names.items.size(), 41u);
  EXPECT_EQ(lists.names.items[10], "A10");
  EXPECT_EQ(lists.names.items[11], "B1");
  EXPECT_EQ(lists.names.items[40], "B30");
  EXPECT_EQ(table->Header().codeCount, 40u);
  // Frequencies in these files start at 36000 for the first record, so 36000 at index 10 can only
  // come from B1.
  EXPECT_EQ(table->Record(10).frequency, 36000u) << "B1's record follows A10's";
  EXPECT_EQ(dialogs.questions, (std::vector<std::string>{"ZUNO: Добавить к текущему списку?"}));
}

TEST_F(IrTableTest, MergingIntoAFullTableAppendsNoneAndStillSaysOk) {
  LoadFile(IrFileWith(Numbered("A", 40)));
  lines.Clear();
  LoadFile(IrFileWith({"B"}), true);
  EXPECT_EQ(lists.names.items.size(), 41u);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Коды загружено OK"});
}

TEST_F(IrTableTest, CancelOnTheMergeQuestionResetsListsAndAssignmentsFirst) {
  LoadFile(IrFileWith({"A", "B"}));
  lists.keys.rows[3].data = AssignmentData(1, 2);
  lists.keys.rows[3].texts[0] = "A";
  // The reset comes before the file is examined, so it stands although the load then fails.
  LoadFile(Bytes{1, 2, 3}, /*merge=*/false);  // declined, and the file is no table
  EXPECT_EQ(lists.names.items, WithNone({}));
  EXPECT_EQ(lists.keys.rows[3].data, 0u);
  EXPECT_EQ(lists.keys.rows[3].texts[0], "Нет");
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Файл не содержит ИК-коды"});
}

TEST_F(IrTableTest, AMergeKeepsCommandsLearntSinceTheLastLoad) {
  LoadFile(IrFileWith({"A", "B"}));
  // A command learnt since: in the list and in record 2, but not in the header.
  lists.names.Add("Learnt");
  lists.powerOff.Add("Learnt");
  const std::vector<uint32_t> pulses(20, 7);
  // StoreIrCode fills record 2 but leaves the header's count at 2. The merge therefore has to
  // append after the three commands in the list; going by the header, C would overwrite Learnt.
  StoreIrCode(*table, 2, pulses, 20, "Learnt", 40000);
  LoadFile(IrFileWith({"C"}), true);
  EXPECT_EQ(lists.names.items, WithNone({"A", "B", "Learnt", "C"}));
  EXPECT_EQ(table->Record(2).frequency, 40000u);
}

TEST_F(IrTableTest, AMergeWorksForATableThatNeverHadAHeader) {
  lists.names.Add("Learnt");
  const std::vector<uint32_t> pulses(5, 9);
  StoreIrCode(*table, 0, pulses, 5, "Learnt", 38000);
  // One listed command is enough to bring up the merge question. The new count is 1 + 2 = 3, taken
  // from the list because there is no header to add to.
  LoadFile(IrFileWith({"C", "D"}), true);
  EXPECT_EQ(lists.names.items, WithNone({"Learnt", "C", "D"}));
  EXPECT_EQ(table->Header().codeCount, 3u);
}

TEST_F(IrTableTest, NamesAreStoredInTheCodePageAndCutToSixteenBytes) {
  // The cut to 16 applies after conversion: the first name is 16 bytes in the code page but 31 in
  // UTF-8, so cutting earlier would lose letters.
  const std::vector<uint32_t> pulses(3, 1);
  StoreIrCode(*table, 0, pulses, 3, "Громкость больше", 38000);      // 16 characters, 16 bytes
  StoreIrCode(*table, 1, pulses, 3, "ABCDEFGHIJKLMNOPQRST", 38000);  // 20 characters
  StoreIrCode(*table, 2, pulses, 3, "Вкл", 38000);
  // A full name leaves no room for a terminating zero, so reading it back has to stop after 16
  // bytes.
  EXPECT_EQ(IrNameToString(table->Record(0)), "Громкость больше");
  EXPECT_EQ(IrNameToString(table->Record(1)), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(IrNameToString(table->Record(2)), "Вкл");
  // Record 2 starts at 16 + 816 * 2, and the name is the first thing in a record.
  EXPECT_EQ(table->bytes()[16 + 816 * 2], 0xC2) << "'В' in Windows-1251";
  EXPECT_EQ(table->Record(0).frequency, 38000u) << "the frequency never joins a full name";
}

TEST_F(IrTableTest, TwoHundredPulseWordsStoreOneHundredNinetySeven) {
  std::vector<uint32_t> pulses(200);
  for (uint32_t i = 0; i < 200; ++i) pulses[i] = i + 1;
  StoreIrCode(*table, 5, pulses, 200, "X", 56000);
  const IrCodeRecord r = table->Record(5);
  // Of the 816 bytes, 24 come before the pulses and 4 hold the CRC at the end. That leaves 788
  // bytes, or 197 words, so the last three pulses are dropped.
  EXPECT_EQ(r.pulseCount, 197u);
  EXPECT_EQ(r.pulses[196], 197u);
  const uint8_t* record = table->bytes().data() + 16 + 5 * 816;
  // The CRC covers just the words that were stored, not the 200 handed in.
  EXPECT_EQ(r.pulseCrc, Crc32Update(0, record + 24, 197 * 4));
  EXPECT_EQ(LoadLe32(record + 812), r.pulseCrc);
  EXPECT_EQ(table->Header().magic, 0u) << "the header is not touched";
}

TEST_F(IrTableTest, ReadingTheTableItselfAfterAnAdapterRead) {
  const Bytes file = IrFileWith({"A", "B", "C"});
  // The image already lies in the table here, so source and target of the load are the same bytes,
  // and the load must not clear or overwrite them before it has read them.
  std::copy(file.begin(), file.end(), table->bytes().begin());
  EXPECT_TRUE(LoadIrTable(*table, table->bytes(), false, lists.controls));
  EXPECT_EQ(lists.names.items, WithNone({"A", "B", "C"}));
}

TEST_F(IrTableTest, SaveFailureIsLogged) {
  // The folder does not exist, so the file cannot be created.
  dialogs.saveFiles.push_back(dir.File("no/such/folder/x.ir"));
  SaveIrCodesToFile(*ir, dialogs, log);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Сохранение...Ошибка"});
  dialogs.saveFiles.push_back(std::nullopt);
  SaveIrCodesToFile(*ir, dialogs, log);
  EXPECT_EQ(lines.lines().size(), 1u) << "a cancelled dialog saves nothing";
}

TEST_F(IrTableTest, AFileThatCannotBeOpenedSaysSo) {
  dialogs.openFiles.push_back(dir.File("missing.ir"));
  LoadIrCodesFromFile(*ir, dialogs, log);
  EXPECT_EQ(dialogs.messages,
            std::vector<std::string>{"Невозможно открыть файл: " + dir.File("missing.ir")});
}

}  // namespace
}  // namespace zuno
