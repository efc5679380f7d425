// The IR tab's handlers: IR code files, the assignment list and the names list's menu.
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "manager/ircodes/assignments.h"
#include "manager/ircodes/ir_files.h"
#include "manager/window/form_select_code.h"
#include "manager/window/main_form.h"
#include "ui_main_form.h"

namespace zuno {
namespace {

// Lets the window's per-row hook set the brush before a row is drawn; the default drawing
// then draws with it.
class RowDrawHook final : public QStyledItemDelegate {
 public:
  explicit RowDrawHook(TMainForm* form) : QStyledItemDelegate(form), form_(form) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    form_->LwKeysCustomDrawItem(index.row(), option);
  }

 private:
  TMainForm* form_;
};

}  // namespace

void TMainForm::SetUpIrTab() {
  ui_->LwKeys->setItemDelegate(new RowDrawHook(this));
  ui_->LwKeys->viewport()->installEventFilter(this);
  ui_->LwKeys->installEventFilter(this);  // Enter on a cell picks, as a double click does
  connect(ui_->BtLoad, &QPushButton::clicked, this, &TMainForm::BtLoadClick);
  connect(ui_->BtSave, &QPushButton::clicked, this, &TMainForm::BtSaveClick);
  connect(ui_->N2, &QAction::triggered, this, &TMainForm::N2Click);
  connect(ui_->N1, &QAction::triggered, this, &TMainForm::N1Click);
  connect(ui_->LbIrCodesNames, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) {
            QMenu menu(this);
            menu.addAction(ui_->N2);
            menu.addAction(ui_->N1);
            menu.exec(ui_->LbIrCodesNames->mapToGlobal(at));
          });
}

void TMainForm::BtLoadClick() {
  SequenceScope sequence(guard_);
  if (!sequence) return;  // a sequence is using the table
  if (LoadIrCodesFromFile(manager_.irTable, irControls_, dialogs_, log_))
    manager_.irTableKnown = true;
}

void TMainForm::BtSaveClick() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  SaveIrCodesToFile(manager_.irTable, irControls_, dialogs_, log_);
}

void TMainForm::N2Click() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  DeleteSelectedIrCommand(manager_.irTable, irControls_);
}

void TMainForm::N1Click() {
  SequenceScope sequence(guard_);
  if (!sequence) return;
  ResetIrLists(irControls_);
  manager_.irTableKnown = true;  // an empty list is now what the user wants to save
}

void TMainForm::LwKeysDblClick(QPoint at) {
  QTableWidget* keys = ui_->LwKeys;
  if (keys->rowAt(at.y()) < 0) return;
  const auto column = AssignmentColumnAt(at.x() + keys->horizontalScrollBar()->value());
  if (!column) return;
  PickForAssignmentColumn(*column);
}

void TMainForm::PickForAssignmentColumn(int column) {
  if (column == 0 || picker_ == nullptr) return;  // the controls' own column takes none
  const int picked = picker_->PickIrCode(&namesList_);
  if (picked == 0) return;
  const int row = ui_->LwKeys->currentRow();
  if (row < 0) return;
  AssignIrCommand(irControls_, static_cast<size_t>(row), column - 1,
                  static_cast<uint32_t>(picked - 1));
}

void TMainForm::LwKeysCustomDrawItem(int row, QStyleOptionViewItem* option) {
  if (row < 0 || !IsPinkRow(keysList_.Caption(static_cast<size_t>(row)))) return;
  const QColor pink(kPinkRowColour & 0xFF, (kPinkRowColour >> 8) & 0xFF,
                    (kPinkRowColour >> 16) & 0xFF);
  option->backgroundBrush = pink;
}

}  // namespace zuno
