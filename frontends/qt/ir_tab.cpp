// The IR tab's wiring: the assignment list's per-row drawing and double clicks, the names
// list's menu and selection.
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "frontends/qt/main_form.h"
#include "ui_main_form.h"

namespace zuno {
namespace {

// Lets the model's per-row hook set the brush before a row is drawn; the default drawing
// then draws with it.
class RowDrawHook final : public QStyledItemDelegate {
 public:
  RowDrawHook(QObject* parent, const form::MainFormModel& model)
      : QStyledItemDelegate(parent), model_(model) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (const auto colour = model_.LwKeysCustomDrawItem(index.row()))
      option->backgroundBrush = QColor(colour->red, colour->green, colour->blue);
  }

 private:
  const form::MainFormModel& model_;
};

}  // namespace

void TMainForm::SetUpIrTab() {
  form::MainFormModel* m = &model_;
  ui_->LwKeys->setItemDelegate(new RowDrawHook(this, model_));
  ui_->LwKeys->viewport()->installEventFilter(this);
  ui_->LwKeys->installEventFilter(this);  // Enter on a cell picks, as a double click does
  connect(ui_->LbIrCodesNames, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) {
            QMenu menu(this);
            menu.addAction(ui_->N2);
            menu.addAction(ui_->N1);
            menu.exec(ui_->LbIrCodesNames->mapToGlobal(at));
          });
  connect(ui_->LbIrCodesNames, &QListWidget::currentRowChanged, this,
          [m](int row) { m->EntryPicked(form::ControlId::kLbIrCodesNames, row); });
  connect(ui_->CbIrCmdPowerOff, &QComboBox::currentIndexChanged, this,
          [m](int entry) { m->EntryPicked(form::ControlId::kCbIrCmdPowerOff, entry); });
}

}  // namespace zuno
