/*
 * Carries out the list operations of the IR tab directly on the Qt widgets and caches nothing, so
 * each read sees what the widget holds now. Text leaves a widget as UTF-8. The table methods reach
 * their items through Cell, so even a read may create one.
 */
#include "manager/window/qt_ir_controls.h"

#include "manager/window/qt_seams.h"

namespace zuno {

std::string ListWidgetStrings::At(size_t index) const {
  // item() gives null for a row outside the list, which reads as an empty string.
  const QListWidgetItem* item = list_->item(static_cast<int>(index));
  return item != nullptr ? item->text().toStdString() : std::string();
}

void ListWidgetStrings::Add(std::string_view text) {
  list_->addItem(ToQt(text));
}

std::string ComboStrings::At(size_t index) const {
  return box_->itemText(static_cast<int>(index)).toStdString();
}

void ComboStrings::Add(std::string_view text) {
  box_->addItem(ToQt(text));
}

QTableWidgetItem* TableAssignments::Cell(size_t row, int column) const {
  QTableWidgetItem* item = table_->item(static_cast<int>(row), column);
  // A cell never filled has no item. setItem hands the new one to the table, which then owns it.
  if (item == nullptr) {
    item = new QTableWidgetItem;
    table_->setItem(static_cast<int>(row), column, item);
  }
  return item;
}

std::string TableAssignments::Caption(size_t row) const {
  return Cell(row, 0)->text().toStdString();
}

uint32_t TableAssignments::Data(size_t row) const {
  return Cell(row, 0)->data(Qt::UserRole).toUInt();
}

void TableAssignments::SetData(size_t row, uint32_t data) {
  Cell(row, 0)->setData(Qt::UserRole, data);
}

std::string TableAssignments::Text(size_t row, int set) const {
  // Column 0 is the caption, so set 0 is column 1 and set 1 is column 2.
  return Cell(row, set + 1)->text().toStdString();
}

void TableAssignments::SetText(size_t row, int set, std::string_view text) {
  Cell(row, set + 1)->setText(ToQt(text));
}

}  // namespace zuno
