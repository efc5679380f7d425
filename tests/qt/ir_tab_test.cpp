// The IR tab's assignment list, names list menu and pink rows, on the real widgets.
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "manager/ir/ir_table.h"
#include "testkit/ir_files.h"
#include "ui_form_select_code.h"
#include "window_fixture.h"

namespace zuno {
namespace {

// Starts each test with five commands. Entry 0 of the names list is "Нет", so A to E are entries 1
// to 5 and the list counts 6.
class IrTab : public test::WindowTest {
 protected:
  void SetUp() override {
    Open();
    const auto file = test::IrFileWith({"A", "B", "C", "D", "E"});
    ASSERT_TRUE(LoadIrTable(form->ir().table, file, false, form->irControls()));
    // The tab must be shown and laid out before the tests ask the list for cell positions.
    ui().www->setCurrentIndex(1);
    QApplication::processEvents();
  }
  // Double-clicks the list at (x, row's middle) and answers the picker with `entry`
  // (-1: closes it without a choice). Returns whether the picker opened.
  bool DoubleClick(int x, int row, int entry) {
    bool opened = false;
    QTimer answer;  // stopped when this returns, so it never answers a later picker
    answer.setSingleShot(true);
    QObject::connect(&answer, &QTimer::timeout, [&, entry] {
      // If the click opened no picker there is nothing to answer, and opened stays false.
      opened = picker->isVisible();
      if (!opened) return;
      if (entry < 0) {
        picker->reject();
      } else {
        picker->ui()->LbCodes->setCurrentRow(entry);
        picker->LbCodesDblClick();
      }
    });
    // Started before the double-click, because that call runs the picker and the answer has to
    // arrive while it is open.
    answer.start(30);
    ui().LwKeys->selectRow(row);
    const QRect cell = ui().LwKeys->visualRect(ui().LwKeys->model()->index(row, 0));
    form->LwKeysDblClick(QPoint(x, cell.center().y()));
    QApplication::processEvents();
    return opened;
  }
  // Column 0 holds both assignments of a row in one number: column 1's entry in the low 16 bits,
  // column 2's in the high 16. A with C is (3 << 16) | 1.
  uint32_t Data(int row) { return ui().LwKeys->item(row, 0)->data(Qt::UserRole).toUInt(); }
  QString Text(int row, int column) { return ui().LwKeys->item(row, column)->text(); }
};

TEST_F(IrTab, TheColumnHitTest) {
  EXPECT_FALSE(DoubleClick(135, 2, 1)) << "x = 135 is still the caption column";
  EXPECT_TRUE(DoubleClick(136, 2, 1));
  EXPECT_EQ(Text(2, 1), "A");
  EXPECT_EQ(Data(2), 1u);
  // Column 2 changes the high half alone, so the A picked just before must still be in the low
  // half.
  EXPECT_TRUE(DoubleClick(300, 2, 3));
  EXPECT_EQ(Text(2, 2), "C");
  EXPECT_EQ(Data(2), (3u << 16) | 1u);
  EXPECT_FALSE(DoubleClick(370, 2, 1)) << "beyond the last column";
}

TEST_F(IrTab, EnterOnACellOpensThePickerAndEnterInThePickerPicks) {
  ui().LwKeys->setFocus();
  ui().LwKeys->setCurrentCell(3, 2);
  bool opened = false;
  QTimer answer;
  answer.setSingleShot(true);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    opened = picker->isVisible();
    if (!opened) return;
    picker->ui()->LbCodes->setCurrentRow(2);  // "B"
    QTest::keyClick(picker->ui()->LbCodes, Qt::Key_Return);
  });
  answer.start(30);
  // The picker opens inside this key press, which is why the timer that answers it is already
  // running.
  QTest::keyClick(ui().LwKeys, Qt::Key_Return);
  EXPECT_TRUE(opened);
  EXPECT_EQ(Text(3, 2), "B");
  EXPECT_EQ(Data(3), 2u << 16);
  // On the controls' own column Enter opens nothing.
  ui().LwKeys->setCurrentCell(3, 0);
  // Key_Enter is the keypad's key, so both Enter keys get used. The timer has already fired, so
  // nothing would close a picker opened here.
  QTest::keyClick(ui().LwKeys, Qt::Key_Enter);
  EXPECT_FALSE(picker->isVisible());
}

TEST_F(IrTab, PickingNoneClearsOneHalfAndClosingThePickerChangesNothing) {
  ASSERT_TRUE(DoubleClick(150, 4, 2));
  ASSERT_TRUE(DoubleClick(260, 4, 5));
  ASSERT_TRUE(DoubleClick(150, 4, -1));
  EXPECT_EQ(Data(4), (5u << 16) | 2u) << "closed without a choice";
  // Entry 0 is "Нет". Choosing it zeroes the low half and leaves E, entry 5, in the high one.
  ASSERT_TRUE(DoubleClick(150, 4, 0));
  EXPECT_EQ(Text(4, 1), "Нет");
  EXPECT_EQ(Data(4), 5u << 16);
  EXPECT_EQ(Text(4, 2), "E");
}

TEST_F(IrTab, DeletingCOfAToE) {
  // The rows cover each case: C in the first column, C in the second, and a row with two commands
  // that stand after C.
  ASSERT_TRUE(DoubleClick(150, 0, 3));  // C
  ASSERT_TRUE(DoubleClick(260, 1, 3));  // C
  ASSERT_TRUE(DoubleClick(150, 2, 4));  // D
  ASSERT_TRUE(DoubleClick(260, 2, 5));  // E
  ui().CbIrCmdPowerOff->setCurrentIndex(3);
  ui().LbIrCodesNames->setCurrentRow(3);
  ui().N2->trigger();
  QStringList names;
  for (int i = 0; i < ui().LbIrCodesNames->count(); ++i)
    names << ui().LbIrCodesNames->item(i)->text();
  EXPECT_EQ(names, (QStringList{"Нет", "A", "B", "D", "E"}));
  EXPECT_EQ(ui().CbIrCmdPowerOff->count(), 5);
  EXPECT_EQ(ui().CbIrCmdPowerOff->currentIndex(), 0) << "the deleted power-off command is reset";
  EXPECT_EQ(Text(0, 1), "Нет");
  EXPECT_EQ(Data(0), 0u);
  EXPECT_EQ(Text(1, 2), "Нет");
  // D and E were entries 4 and 5 and moved up by one when C went, so the stored numbers must drop
  // to 3 and 4 while the texts stay the same.
  EXPECT_EQ(Data(2), (4u << 16) | 3u);
  EXPECT_EQ(Text(2, 1), "D");
  EXPECT_EQ(Text(2, 2), "E");
  // The table has no record for "Нет", so list entry n is record n - 1: D is entry 3 and record 2.
  EXPECT_EQ(IrNameToString(form->ir().table.Record(2)), "D");
}

TEST_F(IrTab, AfterADeleteNothingIsSelected) {
  // A second "Удалить" must not take the command that moved up into the deleted one's place.
  ui().LbIrCodesNames->setCurrentRow(2);
  ui().N2->trigger();
  EXPECT_EQ(ui().LbIrCodesNames->currentRow(), -1);
  EXPECT_TRUE(ui().LbIrCodesNames->selectedItems().isEmpty());
  ui().N2->trigger();
  EXPECT_EQ(ui().LbIrCodesNames->count(), 5) << "the second delete took nothing";
  EXPECT_EQ(ui().LbIrCodesNames->item(2)->text(), "C");
}

TEST_F(IrTab, ThePickerOpensCentredOnTheWindowInItsFont) {
  // Moved away from its first position, so that a picker placed without regard to the window would
  // not pass.
  form->move(40, 30);
  QApplication::processEvents();
  QRect pickerFrame;
  QFont pickerFont;
  QTimer answer;
  answer.setSingleShot(true);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    // Taken while the picker is open, before reject() closes it.
    pickerFrame = picker->frameGeometry();
    pickerFont = picker->ui()->LbCodes->font();
    picker->reject();
  });
  answer.start(30);
  ui().LwKeys->selectRow(1);
  const QRect cell = ui().LwKeys->visualRect(ui().LwKeys->model()->index(1, 0));
  form->LwKeysDblClick(QPoint(200, cell.center().y()));
  ASSERT_TRUE(pickerFrame.isValid()) << "the picker did not open";
  const QPoint offset = pickerFrame.center() - form->frameGeometry().center();
  // Two pixels are allowed because the centre of a frame is rounded to whole pixels.
  EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
  EXPECT_EQ(pickerFont.family().toStdString(), form->font().family().toStdString());
  EXPECT_EQ(pickerFont.pixelSize(), 11);
}

TEST_F(IrTab, TheNameBoxTakesNoMoreThanATableNameHolds) {
  QtDialogs real(form.get());
  QString title;
  QTimer typist;
  typist.setSingleShot(true);
  QObject::connect(&typist, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    title = box->windowTitle();
    // Typed key by key, as a keyboard with Cyrillic letters would.
    for (const QChar letter : QString::fromUtf8("Абвгдеёжзийклмнопрст")) {
      // The line edit inserts the event's text, so the key code doesn't matter. Twenty letters are
      // sent and 16 stay: the limit counts characters, not UTF-8 bytes, which would be two for
      // each of these letters.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(letter));
      QApplication::sendEvent(box->findChild<QLineEdit*>(), &press);
    }
    box->accept();
  });
  typist.start(30);
  EXPECT_EQ(real.InputBox("Введитя имя", "Имя: ", "", 16), "Абвгдеёжзийклмно");
  EXPECT_EQ(title.toStdString(), "Введитя имя");
}

TEST_F(IrTab, DeletingWithNoneSelectedDoesNothing) {
  ui().LbIrCodesNames->setCurrentRow(0);
  ui().N2->trigger();
  EXPECT_EQ(ui().LbIrCodesNames->count(), 6);
}

TEST_F(IrTab, ClearAll) {
  // One row gets an assignment first, so the loop below has something that must have been cleared.
  ASSERT_TRUE(DoubleClick(150, 7, 2));
  ui().N1->trigger();
  EXPECT_EQ(ui().LbIrCodesNames->count(), 1);
  EXPECT_EQ(ui().CbIrCmdPowerOff->count(), 1);
  for (int row = 0; row < 18; ++row) {
    EXPECT_EQ(Data(row), 0u);
    EXPECT_EQ(Text(row, 1), "Нет");
    EXPECT_EQ(Text(row, 2), "Нет");
  }
}

TEST_F(IrTab, MapGuideAndAudioRowsArePink) {
  // A selected or current row could be painted over its background, so both are cleared before the
  // picture is taken.
  ui().LwKeys->clearSelection();
  ui().LwKeys->setCurrentItem(nullptr);
  // Brings the last rows into view, since a grab of the viewport holds just what is visible.
  // visualRect gives positions in that same viewport.
  ui().LwKeys->scrollToBottom();
  QApplication::processEvents();
  const QImage image = ui().LwKeys->viewport()->grab().toImage();
  auto colourOf = [&](int row) {
    const QRect cell = ui().LwKeys->visualRect(ui().LwKeys->model()->index(row, 0));
    // Right of the caption's text, where only the background shows.
    return QColor(image.pixel(cell.right() - 4, cell.center().y()));
  };
  EXPECT_EQ(colourOf(11), QColor(246, 176, 184));
  EXPECT_EQ(colourOf(14), QColor(246, 176, 184));
  EXPECT_NE(colourOf(12), QColor(246, 176, 184));
  EXPECT_NE(colourOf(17), QColor(246, 176, 184));
}

TEST_F(IrTab, LoadAndSaveThroughTheButtons) {
  test::TempDir dir;
  test::WriteFile(dir.File("more.ir"), test::IrFileWith({"F", "G"}));
  dialogs.openFiles.push_back(dir.File("more.ir"));
  dialogs.answers.push_back(true);  // add to the current list
  Click(ui().BtLoad);
  EXPECT_EQ(ui().LbIrCodesNames->count(), 8);
  EXPECT_EQ(test::MemoLines(*form).back(), "Коды загружено OK");
  dialogs.saveFiles.push_back(dir.File("all.ir"));
  Click(ui().BtSave);
  EXPECT_EQ(test::MemoLines(*form).back(), "Сохранение...OK");
  // Six entries and two more make 8, of which "Нет" is not saved. The file is 16 bytes plus 7
  // records of 816, 5728 in total.
  EXPECT_EQ(test::ReadFile(dir.File("all.ir")).size(), 16u + 7 * 816);
}

}  // namespace
}  // namespace zuno
