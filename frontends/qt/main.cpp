// ZUNO_Updater: the desktop program.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <exception>

#include "frontends/qt/application.h"
#include "frontends/qt/form_select_code.h"
#include "frontends/qt/main_form.h"
#include "platform/posix/dl_library_loader.h"
#include "platform/program_folder.h"

int main(int argc, char** argv) {
  zuno::Application app(argc, argv);

  try {
    // The form takes the dialogs and the loader by reference, so both are declared first and
    // destroyed last; the picker, declared after the form, goes before it.
    zuno::QtDialogs dialogs;
    zuno::DlLibraryLoader loader;
    zuno::TMainForm mainForm(dialogs, loader, zuno::ProgramFolder());
    dialogs.setOwner(&mainForm);
    mainForm.FormCreate();                            // before the window is shown
    zuno::TFormSelectCode formSelectCode(&mainForm);  // created hidden after the main window
    mainForm.SetPicker(&formSelectCode);

    const QRect desktop = QGuiApplication::primaryScreen()->availableGeometry();
    // The fixed size set in the constructor makes width() and height() right before the window is
    // shown: an area of 1920 by 1040 at 0,0 has its centre at 959,519, so an 800 by 600 window
    // goes to 559,219.
    mainForm.move(desktop.center() - QPoint(mainForm.width() / 2, mainForm.height() / 2));
    mainForm.show();
    QObject::connect(&mainForm, &zuno::TMainForm::closed, &app, &QApplication::quit);
    QApplication::exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, QString::fromUtf8(zuno::kProgramTitle),
                          QString::fromUtf8(e.what()));
  } catch (...) {
    QMessageBox::critical(nullptr, QString::fromUtf8(zuno::kProgramTitle), QString());
  }
  return 0;
}
