/*
 * Drives the real main window with clicks and keys and compares the log, the buttons and the
 * session's busy flag with what each sequence should leave behind. A test first calls Open, with
 * emulator options or another library folder when it needs a failure, and then queues the dialog
 * answers. Click returns when the sequence it started has ended, so whatever must happen in the
 * middle is scheduled with After before the click. Those callbacks run inside the sequence's own
 * event pumping and hand their findings back through local variables, which start at the failing
 * value.
 */
#include <QTest>

#include "manager/session/adapter_connection.h"
#include "manager/update/image_update.h"
#include "testkit/temp_dir.h"
#include "window_fixture.h"

namespace zuno {
namespace {

using test::MemoLines;

// The six buttons that need an open adapter.
std::vector<QPushButton*> AdapterButtons(Ui::TMainForm& ui) {
  return {ui.BtReadSettings1, ui.BtSaveSettings1, ui.BtReadSettings2,
          ui.BtSaveSettings2, ui.BtScan,          ui.BtPlay};
}

class MainWindow : public test::WindowTest {
 protected:
  // Three flags, because the window has three states: (true, false, false) when idle, (false,
  // true, false) while connecting and (false, true, true) once the adapter is open. Connect and
  // Disconnect exist twice, and both copies must agree.
  void ExpectConnectionState(bool connectEnabled, bool disconnectEnabled, bool adapterEnabled) {
    EXPECT_EQ(ui().BtConnect1->isEnabled(), connectEnabled);
    EXPECT_EQ(ui().BtConnect2->isEnabled(), connectEnabled);
    EXPECT_EQ(ui().BtDisconnect1->isEnabled(), disconnectEnabled);
    EXPECT_EQ(ui().BtDisconnect2->isEnabled(), disconnectEnabled);
    for (QPushButton* b : AdapterButtons(ui()))
      EXPECT_EQ(b->isEnabled(), adapterEnabled) << b->objectName().toStdString();
  }
};

TEST_F(MainWindow, StartsAsDesigned) {
  Open();
  EXPECT_EQ(form->windowTitle(), "ZUNO менеджер v1.0");
  EXPECT_EQ(form->size(), QSize(740, 641));
  EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "the user cannot resize it";
  EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(ui().www->currentIndex(), 0);
  EXPECT_EQ(ui().www->tabText(1), "ИК-управление");
  ExpectConnectionState(true, false, false);
  EXPECT_TRUE(ui().BtUpdate->isEnabled());
  EXPECT_FALSE(ui().BtCancel->isEnabled());
  EXPECT_EQ(ui().EdFile->text(), "firmware.bin");
  EXPECT_EQ(ui().LwKeys->rowCount(), 18);
  EXPECT_EQ(ui().LwKeys->columnWidth(0), 135);
  // The first two letters are Latin and the rest is Cyrillic. The same word in Cyrillic throughout
  // looks alike but would not compare equal.
  EXPECT_EQ(ui().Label7->text(), QString("Te") + QString::fromUtf8("х. поддержка:"));
  EXPECT_TRUE(dialogs.messages.empty());
}

TEST_F(MainWindow, ConnectOpensTheAdapterAndDisconnectClosesIt) {
  Open();
  bool sawConnecting = false;
  After(20, [&] {
    // Disconnect is already on while the adapter buttons are still off; that tells this state from
    // the connected one.
    sawConnecting = !ui().BtConnect1->isEnabled() && ui().BtDisconnect2->isEnabled() &&
                    !ui().BtScan->isEnabled();
  });
  // Connects with one pair of buttons and disconnects with the other, which shows that both pairs
  // drive the same connection.
  Click(ui().BtConnect2);
  EXPECT_TRUE(sawConnecting) << "the connecting state while the sequence runs";
  EXPECT_EQ(MemoLines(*form), (QStringList{"Поиск ZUNO ...OK", "Серийный номер: 20260001",
                                           "Версия загрузчика: 1.0", "Версия прошивки: 1.0",
                                           "Посылка загрузчика...OK", "Поиск устройства...OK"}));
  ExpectConnectionState(false, true, true);
  // The flag stays up for as long as the adapter is held, not just while the connect sequence
  // runs.
  EXPECT_TRUE(form->session().busy.raised());

  Click(ui().BtDisconnect1);
  ExpectConnectionState(true, false, false);
  EXPECT_FALSE(form->session().busy.raised());
  EXPECT_EQ(MemoLines(*form).size(), 6) << "Disconnect leaves the log as it was";
}

TEST_F(MainWindow, DisconnectDuringTheLongWaitEndsItAtOnce) {
  // The adapter takes the report but does not come back. (That the wait ends at once, not
  // after its 60 s, is asserted on a simulated clock in the connect sequence's tests.)
  Open({"--reenumerate-ms", "600000"});
  After(300, [&] { QTest::mouseClick(ui().BtDisconnect2, Qt::LeftButton); });
  Click(ui().BtConnect1);
  EXPECT_FALSE(form->session().busy.raised());
  // The versions are logged after the device has come back, so a wait that was cut short leaves
  // the search line alone, with the same ending as when no device is found.
  EXPECT_EQ(MemoLines(*form),
            QStringList{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
  ExpectConnectionState(true, false, false);
}

TEST_F(MainWindow, AMissingRamLoaderEndsTheConnectAfterTheVersions) {
  test::TempDir folder;
  // The folder gets both libraries but no data.bin, so the connect gets as far as the versions and
  // fails on opening the loader file.
  for (const char* lib : {"libzorvo.so", "libzuno-hid.so"}) {
    std::filesystem::create_symlink(std::string(ZUNO_BIN_DIR) + "/" + lib, folder.File(lib));
  }
  Open({}, folder.path());
  Click(ui().BtConnect1);
  const QStringList lines = MemoLines(*form);
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[3], "Версия прошивки: 1.0");
  // The three slashes are part of the expected text. The file system would treat them as one, but
  // the log is compared letter by letter.
  EXPECT_EQ(lines[4],
            QString::fromStdString("Невозможно открыть файл: " + folder.path() + "///data.bin"));
  ExpectConnectionState(true, false, false);
  EXPECT_FALSE(form->session().busy.raised());
}

TEST_F(MainWindow, UpdateThroughTheFileBoxAndTheButton) {
  Open();
  const QString image = QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin";
  dialogs.openFiles.push_back(std::nullopt);  // a cancelled dialog changes nothing
  Click(ui().SbFileName);
  EXPECT_EQ(ui().EdFile->text(), "firmware.bin");
  dialogs.openFiles.push_back(image.toStdString());
  Click(ui().SbFileName);
  EXPECT_EQ(ui().EdFile->text(), image);

  std::vector<std::pair<bool, bool>> states;  // (BtUpdate, BtCancel) while it runs
  // Samples the two buttons about every 5 ms by scheduling itself again, at most 400 times. That
  // covers some 2 s, within which the updating state has to turn up.
  std::function<void()> sample = [&] {
    states.emplace_back(ui().BtUpdate->isEnabled(), ui().BtCancel->isEnabled());
    if (states.size() < 400) After(5, sample);
  };
  // Set before the click, so the first sample is taken inside the update and states.front() shows
  // the search, not the idle window.
  After(0, sample);
  Click(ui().BtUpdate);
  EXPECT_EQ(
      MemoLines(*form),
      (QStringList{"Поиск ZUNO ...OK", "Серийный номер: 20260001", "Версия загрузчика: 1.0",
                   "Версия прошивки: 1.0", "Версия нового загрузчика: 1.1",
                   "Версия новой прошивки: 1.1", "Посылка загрузчика...OK", "Поиск устройства...OK",
                   "Обновление загрузчика...OK", "Обновление EEPROM-а..OK",
                   "Обновление прошивки...OK", "Обновление прошло успешно", "Перезагрузка...OK"}));
  EXPECT_TRUE(ui().BtUpdate->isEnabled());
  EXPECT_FALSE(ui().BtCancel->isEnabled());
  EXPECT_FALSE(form->session().busy.raised());
  EXPECT_EQ(ui().ProgressBarUpdate->value(), 0);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), std::make_pair(false, true)) << "searching";
  // Past the search Cancel goes off as well, so a pair with both buttons disabled must be among
  // the samples.
  EXPECT_NE(std::find(states.begin(), states.end(), std::make_pair(false, false)), states.end())
      << "updating";
  ExpectConnectionState(true, false, false);  // the update leaves the connection buttons alone
}

// "[...]" is a speed button: a click on it leaves the focus where it was, and Tab goes from
// the file name straight to "Обновить".
TEST_F(MainWindow, TheFileButtonTakesNoFocusAndTabPassesItBy) {
  Open();
  form->activateWindow();
  // A widget on a hidden page cannot take the focus, so its tab comes to the front first.
  ui().www->setCurrentWidget(ui().TabSheet3);
  ui().EdFile->setFocus();
  // Window activation arrives through the event loop, so the focus has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([this] { return ui().EdFile->hasFocus(); }));
  // A cancelled dialog leaves the file name as it is, and the click has no effect but a possible
  // change of focus.
  dialogs.openFiles.push_back(std::nullopt);
  Click(ui().SbFileName);
  EXPECT_TRUE(ui().EdFile->hasFocus()) << "the click left the focus on the file name";
  QTest::keyClick(ui().EdFile, Qt::Key_Tab);
  EXPECT_TRUE(ui().BtUpdate->hasFocus()) << "Tab passed the speed button by";
}

TEST_F(MainWindow, AnUnconfirmedRebootIsNoPlainSuccess) {
  // The emulator answers command 8 with status 0x99, and the log must then end in the line about
  // the unconfirmed reboot.
  Open({"--fault", "status 0x99 command=8"});
  ui().EdFile->setText(QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  Click(ui().BtUpdate);
  const QStringList lines = MemoLines(*form);
  ASSERT_GE(lines.size(), 3);
  // The advice and the word "Ошибка" share one log line with no space between them.
  EXPECT_EQ(lines[lines.size() - 2],
            "Переподключите устройство и попробуйте ещё раз" + QString("Ошибка"));
  EXPECT_EQ(lines.back(), kRebootNotConfirmedLine);
}

TEST_F(MainWindow, CancelDuringTheSearchStopsIt) {
  Open({"--reenumerate-ms", "600000"});
  bool stateAfterCancel = false;
  After(300, [&] {
    QTest::mouseClick(ui().BtCancel, Qt::LeftButton);
    // Read in the same callback as the click, before the update has returned, so it is the Cancel
    // handler itself that must reset the buttons.
    stateAfterCancel = ui().BtUpdate->isEnabled() && !ui().BtCancel->isEnabled();
  });
  Click(ui().BtUpdate);
  EXPECT_TRUE(stateAfterCancel) << "Cancel goes straight to the idle buttons";
  EXPECT_EQ(MemoLines(*form),
            QStringList{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
  EXPECT_FALSE(form->session().busy.raised());
}

TEST_F(MainWindow, BothLibrariesMissing) {
  test::TempDir empty;
  Open({}, empty.path());
  EXPECT_EQ(dialogs.messages,
            (std::vector<std::string>{"Ошибка!!! Отсутсвует библиотека HID.DLL",
                                      "Ошибка!!! Отсутсвует библиотека Zorvo.dll"}));
  EXPECT_EQ(dialogs.details, (std::vector<std::string>{empty.path() + "/libzuno-hid.so",
                                                       empty.path() + "/libzorvo.so"}))
      << "each box names the file it looked for";
  // Without the libraries Update is off, but Connect stays on and ends like a search that found
  // nothing.
  EXPECT_FALSE(ui().BtUpdate->isEnabled());
  ExpectConnectionState(true, false, false);
  Click(ui().BtConnect1);
  EXPECT_EQ(MemoLines(*form),
            QStringList{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
  ExpectConnectionState(true, false, false);
}

TEST_F(MainWindow, LogAppendGoesOnFromWhatTheUserTyped) {
  Open();
  form->log().LogLine("Поиск ZUNO ...");
  ui().Memo->setFocus();
  // The typed text goes after the dots, and the append must then follow it at the end of the line
  // instead of replacing it.
  ui().Memo->moveCursor(QTextCursor::End);
  QTest::keyClicks(ui().Memo, "abc");
  form->log().LogAppend("OK");
  EXPECT_EQ(MemoLines(*form), QStringList{"Поиск ZUNO ...abcOK"});
}

TEST_F(MainWindow, ClearEmptiesTheLogAndTheNextAppendStartsALine) {
  Open();
  form->log().LogLine("one");
  form->log().LogLine("two");
  ui().Clear1->trigger();
  EXPECT_TRUE(ui().Memo->toPlainText().isEmpty());
  form->log().LogAppend("OK");
  EXPECT_EQ(MemoLines(*form), QStringList{"OK"});
  form->log().LogLine("A");
  form->log().LogAppend("B");
  form->log().LogAppend("C");
  // "OK" came after the clear and had no line to join, so it began one. LogLine("A") starts the
  // second line, and the two appends make it "ABC".
  EXPECT_EQ(MemoLines(*form), (QStringList{"OK", "ABC"}));
}

TEST_F(MainWindow, LinksTurnBlueUnderTheMouseAndBack) {
  Open();
  const QColor normal = QApplication::palette().color(QPalette::WindowText);
  for (QLabel* link : {ui().LbSite, ui().LbMail}) {
    // Repeated so that a colour which is not fully restored on leaving shows up in a later round.
    for (int i = 0; i < 3; ++i) {
      QEvent enter(QEvent::Enter);
      QApplication::sendEvent(link, &enter);
      EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 0, 255));
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(link, &leave);
      EXPECT_EQ(link->palette().color(QPalette::WindowText), normal);
    }
  }
}

TEST_F(MainWindow, ASecondSequenceCannotStartWhileOneRuns) {
  Open({"--reenumerate-ms", "600000"});
  bool updateStarted = true;
  After(200, [&] {
    // Update clicked during the connect's search: refused, nothing changes.
    QTest::mouseClick(ui().BtUpdate, Qt::LeftButton);
    // Cancel is enabled while an update searches, so it tells whether the click got one started.
    updateStarted = ui().BtCancel->isEnabled();
    // Ends the connect, which would otherwise go on waiting for an adapter that stays away for 600
    // s.
    QTest::mouseClick(ui().BtDisconnect1, Qt::LeftButton);
  });
  Click(ui().BtConnect1);
  EXPECT_FALSE(updateStarted);
  EXPECT_EQ(MemoLines(*form),
            QStringList{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
}

}  // namespace
}  // namespace zuno
