// The IR tab's lists as the core sees them, over the window's widgets.
#pragma once

#include <QComboBox>
#include <QListWidget>
#include <QTableWidget>

#include "manager/ircodes/ir_controls.h"

namespace zuno {

// The widget is borrowed, not owned: it must outlive this adapter, which never deletes it.
class ListWidgetStrings final : public StringList {
 public:
  explicit ListWidgetStrings(QListWidget* list) : list_(list) {}
  size_t Count() const override { return static_cast<size_t>(list_->count()); }
  std::string At(size_t index) const override;
  void Clear() override { list_->clear(); }
  void Add(std::string_view text) override;
  // takeItem detaches the item and gives up its ownership, so it must be deleted here. For a row
  // outside the list it returns null, and the delete does nothing.
  void Delete(size_t index) override { delete list_->takeItem(static_cast<int>(index)); }
  int Selected() const override { return list_->currentRow(); }
  void Select(int index) override {
    // The current row and the highlighted selection are separate states in Qt. A negative index
    // means no choice, so the highlight is cleared as well.
    list_->setCurrentRow(index);
    if (index < 0) list_->clearSelection();
  }

 private:
  QListWidget* list_;
};

class ComboStrings final : public StringList {
 public:
  explicit ComboStrings(QComboBox* box) : box_(box) {}
  size_t Count() const override { return static_cast<size_t>(box_->count()); }
  std::string At(size_t index) const override;
  void Clear() override { box_->clear(); }
  void Add(std::string_view text) override;
  void Delete(size_t index) override { box_->removeItem(static_cast<int>(index)); }
  int Selected() const override { return box_->currentIndex(); }
  // An index of -1 leaves the box with no current entry, and Selected() then returns -1.
  void Select(int index) override { box_->setCurrentIndex(index); }

 private:
  QComboBox* box_;
};

// Row data lives in the caption cell's user role; the two sets' texts in columns 1 and 2.
class TableAssignments final : public AssignmentList {
 public:
  explicit TableAssignments(QTableWidget* table) : table_(table) {}
  size_t Rows() const override { return static_cast<size_t>(table_->rowCount()); }
  std::string Caption(size_t row) const override;
  uint32_t Data(size_t row) const override;
  void SetData(size_t row, uint32_t data) override;
  std::string Text(size_t row, int set) const override;
  void SetText(size_t row, int set, std::string_view text) override;
  // Stops repainting while many rows change. This is a switch, not a counter: after two
  // BeginUpdate calls, a single EndUpdate already turns painting on again.
  void BeginUpdate() override { table_->setUpdatesEnabled(false); }
  void EndUpdate() override { table_->setUpdatesEnabled(true); }

 private:
  // Const, yet it may add an empty item to the table, so callers need not test for null.
  QTableWidgetItem* Cell(size_t row, int column) const;
  QTableWidget* table_;
};

}  // namespace zuno
