// Renders each tab of the main window offscreen into PNG files in the build folder, for
// reviewers to look at, and checks the pictures are not blank.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTabWidget>

#include "manager/window/main_form.h"
#include "platform/process/dl_library_loader.h"
#include "testkit/scripted_dialogs.h"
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

}  // namespace
}  // namespace zuno
