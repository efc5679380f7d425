// The Qt window's Designer forms hold the same controls as the form's layout table, which
// the other window builds from: place, parent, texts, entries and initial state of each.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include "manager/form/form_layout.h"
#include "ui_form_select_code.h"
#include "window_fixture.h"

namespace zuno {
namespace {

using form::ControlKind;
using form::ControlSpec;

// The size is passed along because a string_view need not end in a zero byte; reading the table's
// text up to a terminator could run past it. fromUtf8 takes a signed length, hence the cast.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Gives the table's entries as a QStringList, so that a combo box, a list or the first column of a
// table compares with them in one EXPECT_EQ, order and count included. A control without entries
// gives an empty list.
QStringList Items(const ControlSpec& spec) {
  QStringList items;
  for (std::string_view item : spec.items) items << Q(item);
  return items;
}

class LayoutTable : public test::WindowTest {};

TEST_F(LayoutTable, TheQtFormsHoldEveryControlAsTheTableSays) {
  Open();
  int checked = 0;
  for (const ControlSpec& spec : form::Layout()) {
    if (spec.id == form::ControlId::kFormSelectCode ||
        spec.parent == form::ControlId::kFormSelectCode)
      continue;  // the picker's, below
    SCOPED_TRACE(std::string(spec.name));
    // Qt builds a right-click menu when it opens; its items are actions of the window.
    if (spec.kind == ControlKind::kPopupMenu) continue;
    // The lookup returns a QObject because the table holds both widgets and actions, which share
    // no nearer base. The casts below sort them out, and one control may pass through several of
    // the blocks.
    QObject* control = form->Control(spec.id);
    ASSERT_NE(control, nullptr) << "no such control in the Qt form";
    // Counted before the branches that leave the loop early, so actions, the form itself and the
    // tab pages are in the total too.
    ++checked;
    if (auto* action = qobject_cast<QAction*>(control)) {
      EXPECT_EQ(action->text(), Q(spec.text));
      continue;
    }
    auto* widget = qobject_cast<QWidget*>(control);
    ASSERT_NE(widget, nullptr);
    if (spec.kind == ControlKind::kForm) {
      EXPECT_EQ(widget->windowTitle(), Q(spec.text));
      EXPECT_EQ(widget->size(), QSize(spec.width, spec.height));
      continue;
    }
    // A page's position is not compared. What counts is that the tab widget knows it, as indexOf
    // gives -1 for a stranger, and that its tab carries the text.
    if (spec.kind == ControlKind::kTabSheet) {  // Qt keeps pages in a stack of its own
      auto* pages = qobject_cast<QTabWidget*>(form->Control(spec.parent));
      EXPECT_GE(pages->indexOf(widget), 0);
      EXPECT_EQ(pages->tabText(pages->indexOf(widget)), Q(spec.text));
      continue;
    }
    // The parent as the table names it; a page's panel lies in the page.
    EXPECT_EQ(widget->parentWidget()->objectName(), Q(form::Spec(spec.parent).name));
    // A width of 0 means that the table fixes no size. Then the position alone is compared, and
    // for a panel not even that.
    if (spec.width > 0) {
      EXPECT_EQ(widget->geometry(), QRect(spec.left, spec.top, spec.width, spec.height));
    } else if (spec.kind != ControlKind::kPanel) {
      EXPECT_EQ(widget->pos(), QPoint(spec.left, spec.top));  // a label as large as its text
    }
    EXPECT_EQ(widget->isEnabled(), spec.enabled);
    if (auto* label = qobject_cast<QLabel*>(widget); label && !spec.text.empty()) {
      EXPECT_EQ(label->text(), Q(spec.text));
      // pixelSize() is -1 for a font whose size was set in points. Such a label is taken as 11
      // pixels, so it passes if the table says 11 and fails if it says 13.
      EXPECT_EQ(label->font().pixelSize() > 0 ? label->font().pixelSize() : 11, spec.font.pixels);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text(), Q(spec.text));
      // A plain push button reports false here, so its table entry must not be marked as checked.
      EXPECT_EQ(button->isChecked(), spec.checked);
      EXPECT_EQ(button->font().bold(), spec.font.bold);
    }
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
      EXPECT_EQ(group->title(), Q(spec.text));
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      EXPECT_EQ(edit->text(), Q(spec.text));
    }
    if (auto* pages = qobject_cast<QTabWidget*>(widget)) {
      EXPECT_EQ(pages->currentIndex(), spec.index);
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      QStringList items;
      for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
      EXPECT_EQ(items, Items(spec));
      EXPECT_EQ(combo->currentIndex(), spec.index);
      // Of the kinds that Qt shows as a QComboBox, kComboBox is the one the user can type into;
      // the others must be pick-only.
      EXPECT_EQ(combo->isEditable(), spec.kind == ControlKind::kComboBox);
      if (spec.dropDownCount > 0) {
        EXPECT_EQ(combo->maxVisibleItems(), spec.dropDownCount);
      }
    }
    if (auto* list = qobject_cast<QListWidget*>(widget)) {
      QStringList items;
      for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
      EXPECT_EQ(items, Items(spec));
    }
    if (auto* table = qobject_cast<QTableWidget*>(widget)) {
      // Fatal, because the loop below indexes spec.columns with the widget's column number.
      ASSERT_EQ(table->columnCount(), static_cast<int>(spec.columns.size()));
      for (int c = 0; c < table->columnCount(); ++c) {
        EXPECT_EQ(table->horizontalHeaderItem(c)->text(),
                  Q(spec.columns[static_cast<size_t>(c)].caption));
        EXPECT_EQ(table->columnWidth(c), spec.columns[static_cast<size_t>(c)].width);
      }
      QStringList captions;
      for (int r = 0; r < table->rowCount(); ++r) captions << table->item(r, 0)->text();
      EXPECT_EQ(captions, Items(spec));
    }
  }
  // Guards against a table that lost entries, which the loop alone would pass without a word. The
  // 4 stands for the ids skipped before the counter, so another menu or picker control changes it.
  EXPECT_EQ(checked, static_cast<int>(form::kControlCount) - 4) << "all but the picker and menus";
}

TEST_F(LayoutTable, ThePickerIsTheTablesSizeAndItsEntriesTheTablesHeight) {
  Open();
  const ControlSpec& window = form::Spec(form::ControlId::kFormSelectCode);
  const ControlSpec& list = form::Spec(form::ControlId::kLbCodes);
  EXPECT_EQ(picker->size(), QSize(window.width, window.height));
  EXPECT_EQ(picker->windowTitle(), Q(window.text));
  EXPECT_EQ(picker->ui()->LbCodes->geometry(), QRect(list.left, list.top, list.width, list.height));
  int height = 0;
  // PickIrCode blocks until the picker closes, so the row is measured from a timer set beforehand,
  // while the names are in the list. The reject() then lets the call return.
  QTimer::singleShot(30, picker.get(), [&] {
    height = picker->ui()->LbCodes->visualItemRect(picker->ui()->LbCodes->item(1)).height();
    picker->reject();
  });
  const std::vector<std::string> names = {"Нет", "Громче", "Тише"};
  // A rejected picker gives 0, which is also the entry "Нет".
  EXPECT_EQ(picker->PickIrCode(&names), 0);
  // Still 0 if the timer did not run, so a missed measurement fails here.
  EXPECT_EQ(height, list.itemHeight);
}

}  // namespace
}  // namespace zuno
