// The program as the desktop sees it: its built-in icon, exact captions, Qt's dialogs in
// Russian.
#include "frontends/qt/application.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "frontends/qt/qt_seams.h"
#include "window_fixture.h"

namespace zuno {
namespace {

TEST(Application, HasItsIconBuiltIn) {
  const QIcon icon = QApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(48, 48)));
  EXPECT_EQ(QGuiApplication::desktopFileName(), "zuno-updater");
}

TEST(Application, NoDisplayNameIsAppendedToCaptions) {
  // With a display name set, the platform appends it to every other window's caption.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QGuiApplication::applicationName());
  QtDialogs dialogs;
  QString caption;
  // Queued before Message(), which blocks until its box is closed. The timer fires in the box's
  // own event loop, reads the caption while the box is still visible and then accepts it; without
  // this the test would hang.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
        caption = box->windowTitle();
        box->accept();
      }
    }
  });
  dialogs.Message("Ошибка!!! Отсутсвует библиотека HID.DLL");
  EXPECT_EQ(caption, QString::fromUtf8(kProgramTitle));
}

TEST(Application, QtsOwnButtonsAreRussian) {
  // Standard buttons get their text from Qt, not from this program, so the Russian caption shows
  // that Qt's own translation is in effect.
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("Отмена"));
}

class OneLook : public test::WindowTest {};

TEST_F(OneLook, BoxesAndMenusTakeTheWindowsTypefaceAndTheFileButtonIsAButton) {
  Open();
  // The form's font is compared with the application's, because boxes and menus are separate from
  // the form and take the application's font.
  EXPECT_EQ(QApplication::font().family(), form->font().family());
  EXPECT_EQ(QApplication::font().pointSize(), form->font().pointSize());
  EXPECT_FALSE(ui().SbFileName->autoRaise()) << "drawn as a button";
  EXPECT_EQ(ui().SbFileName->focusPolicy(), Qt::NoFocus) << "a speed button takes no focus";
}

}  // namespace
}  // namespace zuno
