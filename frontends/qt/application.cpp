#include "frontends/qt/application.h"

#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <exception>

#include "frontends/qt/qt_seams.h"

// The icons are built into the window's library; a static library's resources are only
// linked in when named.
static void InitWindowResources() {
  Q_INIT_RESOURCE(resources);
}

namespace zuno {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  InitWindowResources();
  QApplication::setApplicationName("ZUNO_Updater");
  // Matches the desktop entry, so that a desktop groups the window under it.
  QGuiApplication::setDesktopFileName("zuno-updater");
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addFile(QString(":/icons/zuno-updater-%1.png").arg(size), QSize(size, size));
  QApplication::setWindowIcon(icon);
  // Qt's own dialogs (file dialogs, buttons of boxes) in Russian, where Debian's
  // translations are installed.
  if (qtbase_.load("qtbase_ru", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtbase_);
}

Application::~Application() {
  // What the last windows handed to deleteLater goes now, not with the process.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ShowFailure(QWidget* owner, const QString& what) {
  QMessageBox::critical(owner, QString::fromUtf8(kProgramTitle), ToQt(form::kFailurePrefix) + what);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowFailure(nullptr, QString::fromUtf8(e.what()));
  } catch (...) {
    ShowFailure(nullptr, QString());
  }
  return false;
}

}  // namespace zuno
