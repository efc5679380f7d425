/*
 * Checks how key assignments follow changes to the command list. Each test starts from a table and
 * lists loaded with A to E, so list position 0 is the "Нет" entry and positions 1 to 5 are the
 * commands, while table records count from 0. A key row packs two list positions into one data
 * value and shows their names as texts, so deleting a command has to renumber rows, list
 * selections and records together.
 */
#include "manager/ir/assignments.h"

#include <gtest/gtest.h>

#include "testkit/ir_files.h"

namespace zuno {
namespace {

class Assignments : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = test::IrFileWith({"A", "B", "C", "D", "E"});
    ASSERT_TRUE(LoadIrTable(*table, file, false, lists.controls));
  }
  std::unique_ptr<IrTable> table = std::make_unique<IrTable>();
  MemoryIrControls lists;
};

TEST_F(Assignments, PickingNoneClearsOneHalfOnly) {
  // Arguments are row, half and list position: half 0 of row 4 gets position 2, which is B.
  AssignIrCommand(lists.controls, 4, 0, 2);
  AssignIrCommand(lists.controls, 4, 1, 5);
  EXPECT_EQ(lists.keys.rows[4].data, AssignmentData(2, 5));
  EXPECT_EQ(lists.keys.rows[4].texts[0], "B");
  AssignIrCommand(lists.controls, 4, 0, 0);
  EXPECT_EQ(lists.keys.rows[4].data, AssignmentData(0, 5));
  EXPECT_EQ(lists.keys.rows[4].texts[0], "Нет");
  EXPECT_EQ(lists.keys.rows[4].texts[1], "E");
  AssignIrCommand(lists.controls, 4, 1, 6);  // beyond the list: nothing
  EXPECT_EQ(lists.keys.rows[4].data, AssignmentData(0, 5));
}

TEST_F(Assignments, DeletingCOfAToE) {
  AssignIrCommand(lists.controls, 0, 0, 3);  // C
  AssignIrCommand(lists.controls, 1, 1, 3);  // C
  AssignIrCommand(lists.controls, 2, 0, 4);  // D
  AssignIrCommand(lists.controls, 2, 1, 5);  // E
  AssignIrCommand(lists.controls, 3, 0, 2);  // B
  // Position 3 is C. Halves holding 3 fall to 0, higher positions drop by one (4 to 3, 5 to 4),
  // and B at 2 lies below the gap and stays.
  lists.names.Select(3);
  DeleteSelectedIrCommand(*table, lists.controls);
  EXPECT_EQ(lists.names.items, (std::vector<std::string>{"Нет", "A", "B", "D", "E"}));
  EXPECT_EQ(lists.powerOff.items, lists.names.items);
  EXPECT_EQ(lists.keys.rows[0].data, 0u);
  EXPECT_EQ(lists.keys.rows[0].texts[0], "Нет");
  EXPECT_EQ(lists.keys.rows[1].texts[1], "Нет");
  EXPECT_EQ(lists.keys.rows[2].data, AssignmentData(3, 4));
  EXPECT_EQ(lists.keys.rows[2].texts[0], "D") << "texts kept";
  EXPECT_EQ(lists.keys.rows[2].texts[1], "E");
  EXPECT_EQ(lists.keys.rows[3].data, AssignmentData(2, 0));
  // List position 3 belongs to record 2, so D, formerly record 3 with frequency 36003, must now be
  // found there.
  EXPECT_EQ(IrNameToString(table->Record(2)), "D") << "the records moved down";
  EXPECT_EQ(table->Record(2).frequency, 36003u);
  EXPECT_EQ(IrNameToString(table->Record(3)), "E");
}

TEST_F(Assignments, DeletingThePowerOffCommandResetsItAndOthersFollow) {
  lists.powerOff.Select(2);
  lists.names.Select(2);
  DeleteSelectedIrCommand(*table, lists.controls);
  EXPECT_EQ(lists.powerOff.selected, 0);

  // With B gone the list is Нет, A, C, D, E. Deleting A then shifts D to 2, so the selection has
  // to move with it.
  lists.powerOff.Select(3);  // D, now at 3
  lists.names.Select(1);
  DeleteSelectedIrCommand(*table, lists.controls);
  EXPECT_EQ(lists.powerOff.At(static_cast<size_t>(lists.powerOff.Selected())), "D")
      << "stays on its command";
}

TEST_F(Assignments, DeletingNoneOrNothingDoesNothing) {
  // The none entry, no selection, and a position past the six items.
  for (int selection : {0, -1, 9}) {
    lists.names.Select(selection);
    DeleteSelectedIrCommand(*table, lists.controls);
    EXPECT_EQ(lists.names.items.size(), 6u);
  }
}

TEST_F(Assignments, ClearAllResetsListsAndRowsButKeepsTheTable) {
  AssignIrCommand(lists.controls, 17, 1, 1);
  ResetIrLists(lists.controls);
  EXPECT_EQ(lists.names.items, std::vector<std::string>{"Нет"});
  EXPECT_EQ(lists.powerOff.items, std::vector<std::string>{"Нет"});
  for (const auto& row : lists.keys.rows) {
    EXPECT_EQ(row.data, 0u);
    EXPECT_EQ(row.texts[0], "Нет");
    EXPECT_EQ(row.texts[1], "Нет");
  }
  EXPECT_EQ(table->Header().codeCount, 5u);
}

}  // namespace
}  // namespace zuno
