// The real main window against the emulator, with dialogs answered from a script.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "frontends/qt/form_select_code.h"
#include "frontends/qt/main_form.h"
#include "platform/posix/dl_library_loader.h"
#include "testkit/emulator_process.h"
#include "testkit/scripted_dialogs.h"
#include "ui_main_form.h"

namespace zuno::test {

inline QStringList MemoLines(const TMainForm& form) {
  const QString text = form.ui()->Memo->toPlainText();
  return text.isEmpty() ? QStringList() : text.split('\n');
}

// Handles events until `done` or the time is over.
inline bool ProcessUntil(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

class WindowTest : public ::testing::Test {
 protected:
  // Starts the emulator on the process's socket and builds the window with the libraries
  // of `folder` (the build's own by default).
  void Open(std::vector<std::string> emulatorOptions = {}, std::string folder = ZUNO_BIN_DIR) {
    emulatorOptions.insert(emulatorOptions.begin(),
                           {"--reenumerate-ms", "50", "--restart-ms", "50"});
    emulator = std::make_unique<EmulatorProcess>(emulatorOptions, std::getenv("ZUNO_EMULATOR"));
    ASSERT_TRUE(emulator->Start());
    form = std::make_unique<TMainForm>(dialogs, loader, folder);
    form->FormCreate();
    picker = std::make_unique<TFormSelectCode>(form.get());
    form->SetPicker(picker.get());
    form->show();
    QApplication::processEvents();
  }

  Ui::TMainForm& ui() { return *form->ui(); }

  // Clicks as a user does, then handles events until the job the click started (if any)
  // has ended: a handler returns at once and its job ends later.
  void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    WaitForJob();
  }
  void WaitForJob() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return form->job() == TMainForm::Job::kNone; }, 120000))
        << "the job ended";
  }

  // Runs `action` after `ms` of the event loop (inside whatever handler then runs). Bound
  // to the window: nothing is left to fire once the test's window is gone.
  void After(int ms, std::function<void()> action) {
    QTimer::singleShot(ms, form.get(), std::move(action));
  }

  ScriptedDialogs dialogs;
  DlLibraryLoader loader;
  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TFormSelectCode> picker;
};

}  // namespace zuno::test
