// Renders each tab of the main window offscreen into PNG files in the build folder, for
// reviewers to look at, and checks the pictures are not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableWidget>

#include "frontends/qt/form_select_code.h"
#include "frontends/qt/main_form.h"
#include "platform/posix/dl_library_loader.h"
#include "testkit/scripted_dialogs.h"
#include "ui_form_select_code.h"
#include "ui_main_form.h"

namespace zuno {
namespace {

TEST(RenderTabs, EachTabToAPngFile) {
  test::ScriptedDialogs dialogs;
  DlLibraryLoader loader;
  TMainForm form(dialogs, loader, ZUNO_BIN_DIR);
  form.FormCreate();
  form.show();
  const QStringList names = {"settings", "ir", "update", "about"};
  for (int i = 0; i < form.ui()->www->count(); ++i) {
    form.ui()->www->setCurrentIndex(i);
    QApplication::processEvents();
    const QImage image = form.grab().toImage();
    EXPECT_EQ(image.size(), QSize(740, 641));
    const QString path =
        QString(ZUNO_RENDER_DIR) + "/tab-" + QString::number(i + 1) + "-" + names[i] + ".png";
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    // Something is drawn: more than a handful of colours.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
      for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 4) << path.toStdString();
  }
}

// Every text of the window fits its control as laid out: no combo entry is cut at the
// arrow, no assignment cell is elided, and each row of the assignment list is as high as
// its text.
TEST(RenderTabs, EveryTextFitsItsControl) {
  test::ScriptedDialogs dialogs;
  DlLibraryLoader loader;
  TMainForm form(dialogs, loader, ZUNO_BIN_DIR);
  form.FormCreate();
  form.show();
  QApplication::processEvents();
  std::vector<std::string> clipped;
  for (QComboBox* combo : form.findChildren<QComboBox*>()) {
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    const int room =
        combo->style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
            .width();
    for (int i = 0; i < combo->count(); ++i) {
      const int needed = combo->fontMetrics().horizontalAdvance(combo->itemText(i));
      if (needed > room)
        clipped.push_back(combo->objectName().toStdString() + ": " +
                          combo->itemText(i).toStdString() + " (" + std::to_string(needed) +
                          " px in " + std::to_string(room) + ")");
    }
  }
  QTableWidget* keys = form.ui()->LwKeys;
  const QFontMetrics metrics(keys->font());
  for (int row = 0; row < keys->rowCount(); ++row) {
    EXPECT_GE(keys->rowHeight(row), metrics.height()) << "row " << row << " cuts its text";
    EXPECT_LE(keys->rowHeight(row), metrics.height() + 4) << "row " << row << " wastes room";
    for (int column = 0; column < keys->columnCount(); ++column) {
      const QTableWidgetItem* item = keys->item(row, column);
      if (item == nullptr) continue;
      // The cell's text area: the column less the item view's margins on both sides.
      const int room =
          keys->columnWidth(column) -
          2 * (keys->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, keys) + 1);
      if (metrics.horizontalAdvance(item->text()) > room)
        clipped.push_back("LwKeys " + std::to_string(row) + "," + std::to_string(column) + ": " +
                          item->text().toStdString());
    }
  }
  EXPECT_TRUE(clipped.empty()) << [&] {
    std::string all;
    for (const auto& c : clipped) all += c + "\n";
    return all;
  }();
}

// The update tab's warning is drawn as centred lines, whatever typeface wraps it.
TEST(RenderTabs, TheWarningLinesAreCentred) {
  test::ScriptedDialogs dialogs;
  DlLibraryLoader loader;
  TMainForm form(dialogs, loader, ZUNO_BIN_DIR);
  form.FormCreate();
  form.ui()->www->setCurrentIndex(2);
  form.show();
  QApplication::processEvents();
  QLabel* label = form.ui()->Label21;
  EXPECT_TRUE(label->text().startsWith("                             Внимание!"))
      << "the text itself stays as it is";
  const QImage image = label->grab().toImage();
  const int band = QFontMetrics(label->font()).height();
  int lines = 0;
  for (int top = 0; top + band <= image.height(); top += band) {
    int left = image.width(), right = -1;
    for (int y = top; y < top + band; ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qGray(image.pixel(x, y)) < 100) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    if (right < 0) continue;
    ++lines;
    EXPECT_NEAR((left + right) / 2.0, image.width() / 2.0, 4.0) << "line " << lines;
  }
  EXPECT_EQ(lines, 5);
}

// The dialogs the program shows, rendered next to the tabs for reviewers: captions exactly
// as given, Qt's own buttons in Russian.
TEST(RenderTabs, EachDialogToAPngFile) {
  test::ScriptedDialogs dialogs;
  DlLibraryLoader loader;
  TMainForm form(dialogs, loader, ZUNO_BIN_DIR);
  form.FormCreate();
  TFormSelectCode picker(&form);
  picker.ui()->LbCodes->addItems({"Нет", "Громче", "Тише"});
  picker.show();
  QApplication::processEvents();
  EXPECT_TRUE(picker.grab().save(QString(ZUNO_RENDER_DIR) + "/dialog-picker.png"));
  EXPECT_EQ(picker.windowTitle(), QString::fromUtf8("Выбор ИК-команды"));
  picker.hide();

  QMessageBox question(QMessageBox::Question, "ZUNO",
                       QString::fromUtf8("Добавить к текущему списку?"),
                       QMessageBox::Ok | QMessageBox::Cancel);
  question.show();
  QApplication::processEvents();
  EXPECT_TRUE(question.grab().save(QString(ZUNO_RENDER_DIR) + "/dialog-question.png"));
  EXPECT_EQ(question.windowTitle(), "ZUNO");
  EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), QString::fromUtf8("Отмена"));
  question.hide();

  QInputDialog input;
  input.setWindowTitle(QString::fromUtf8("Введитя имя"));
  input.setLabelText(QString::fromUtf8("Имя: "));
  input.show();
  QApplication::processEvents();
  EXPECT_TRUE(input.grab().save(QString(ZUNO_RENDER_DIR) + "/dialog-name.png"));
  input.hide();
}

}  // namespace
}  // namespace zuno
