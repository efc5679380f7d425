// Adapter jobs run off the window's thread: the window stays live, Disconnect and Cancel
// win, a close never leaves a write unseen, and a failure inside a job is shown.
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

#include "window_fixture.h"

namespace zuno {
namespace {

using test::MemoLines;

class WindowJobs : public test::WindowTest {
 protected:
  void Connect() {
    Click(ui().BtConnect1);
    ASSERT_TRUE(ui().BtScan->isEnabled()) << MemoLines(*form).join('\n').toStdString();
  }
  // Packets the adapter saw since the last call (the record's lines after its summary).
  size_t PacketsSinceMark() {
    const QStringList lines =
        QString::fromStdString(emulator->Control("record")).split('\n', Qt::SkipEmptyParts);
    emulator->Control("record clear");
    return lines.isEmpty() ? 0 : static_cast<size_t>(lines.size() - 1);
  }
  // Answers every message box as soon as it is up, keeping its text.
  void AnswerBoxes() {
    QObject::connect(&boxWatch, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
          boxText = box->text();
          box->accept();
        }
      }
    });
    boxWatch.start(20);
  }
  QTimer boxWatch;
  QString boxText;
};

TEST_F(WindowJobs, LearningShowsItsPromptAndKeepsTheWindowLive) {
  Open();
  Connect();
  emulator->Control("remote delay 1500");
  dialogs.typed.push_back(std::string("Громче"));
  bool promptShownDuringCapture = false;
  bool painted = false;
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  After(700, [&] {
    promptShownDuringCapture = form->job() == TMainForm::Job::kLearn &&
                               MemoLines(*form).contains("Нажмите кнопку на ПДУ...");
    // A rendering taken now shows the log as it stands mid-capture.
    painted = !ui().Memo->grab().isNull();
  });
  Click(ui().BtScan);
  ticker.stop();
  EXPECT_TRUE(promptShownDuringCapture);
  EXPECT_TRUE(painted);
  EXPECT_GE(ticks, 100) << "the window handled its timers all through the 1.5 s capture";
  EXPECT_EQ(MemoLines(*form).back(), "Нажмите кнопку на ПДУ...OK");
}

TEST_F(WindowJobs, ButtonsThatWouldStartAnotherJobAreDisabledWhileOneRuns) {
  Open();
  Connect();
  ui().EdFile->setText(QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  std::vector<std::pair<std::string, bool>> during;
  After(150, [&] {
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui().BtConnect1, ui().BtConnect2, ui().BtReadSettings1, ui().BtReadSettings2,
             ui().BtSaveSettings1, ui().BtScan, ui().BtPlay, ui().BtLoad, ui().BtSave, ui().EdFile,
             ui().SbFileName, ui().CbUpdate})
      during.emplace_back(w->objectName().toStdString(), w->isEnabled());
    // A click on a disabled button does nothing, not even later.
    QTest::mouseClick(ui().BtReadSettings1, Qt::LeftButton);
  });
  Click(ui().BtUpdate);
  ASSERT_FALSE(during.empty());
  for (const auto& [name, enabled] : during) EXPECT_FALSE(enabled) << name;
  EXPECT_FALSE(MemoLines(*form).contains("Вычитка ИК-кодов..."));
  // Afterwards they come back, in the disconnected state the restarted adapter leaves.
  EXPECT_FALSE(ui().BtReadSettings1->isEnabled());
  EXPECT_TRUE(ui().BtConnect1->isEnabled());
  EXPECT_TRUE(ui().BtLoad->isEnabled());
  EXPECT_TRUE(ui().EdFile->isEnabled());
  EXPECT_TRUE(ui().CbUpdate->isEnabled());
}

TEST_F(WindowJobs, TheFileNameCannotChangeUnderASearch) {
  Open({"--reenumerate-ms", "600000"});
  bool editable = true;
  After(200, [&] {
    editable = ui().EdFile->isEnabled() || ui().CbUpdate->isEnabled();
    QTest::mouseClick(ui().BtCancel, Qt::LeftButton);
  });
  Click(ui().BtUpdate);
  EXPECT_FALSE(editable) << "the update reads the file name and check box when clicked";
}

TEST_F(WindowJobs, ADisconnectDuringTheConnectWinsOverAConnectThatFinishes) {
  Open();
  // Disconnect once the adapter was found, while the connect goes on to its RAM loader:
  // the connect still ends well, but the window stays disconnected.
  bool clicked = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!clicked && MemoLines(*form).contains("Серийный номер: 20260001")) {
      clicked = true;
      QTest::mouseClick(ui().BtDisconnect1, Qt::LeftButton);
    }
  });
  watch.start(1);
  Click(ui().BtConnect1);
  watch.stop();
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(ui().BtConnect1->isEnabled());
  EXPECT_FALSE(ui().BtDisconnect1->isEnabled());
  EXPECT_FALSE(ui().BtScan->isEnabled()) << "no adapter buttons over the disconnected state";
  EXPECT_FALSE(ui().BtReadSettings1->isEnabled());
  EXPECT_EQ(form->job(), TMainForm::Job::kNone);
}

TEST_F(WindowJobs, ClosingDuringAnUpdateWaitsForItThenCloses) {
  Open();
  ui().EdFile->setText(QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  bool visibleAfterClose = false;
  After(400, [&] {
    AnswerBoxes();
    form->close();
    visibleAfterClose = form->isVisible();
  });
  Click(ui().BtUpdate);
  EXPECT_TRUE(visibleAfterClose) << "the window stays while the adapter is written";
  EXPECT_TRUE(boxText.contains(QString::fromUtf8("закроется само"))) << boxText.toStdString();
  EXPECT_TRUE(MemoLines(*form).contains("Перезагрузка...OK")) << "the update ran to its end";
  EXPECT_TRUE(test::ProcessUntil([&] { return !form->isVisible(); }, 5000))
      << "and then the window closed itself";
}

TEST_F(WindowJobs, ClosingDuringASearchStopsItAndSendsNothingMore) {
  Open({"--reenumerate-ms", "600000"});
  After(200, [&] { form->close(); });
  Click(ui().BtConnect1);
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->session().busy.raised());
  PacketsSinceMark();
  QTest::qWait(300);
  EXPECT_EQ(PacketsSinceMark(), 0u) << "nothing was sent after the close";
}

TEST_F(WindowJobs, ClosingDuringALearnHidesTheWindowAndSendsNothingMore) {
  Open();
  Connect();
  emulator->Control("remote never");
  dialogs.typed.push_back(std::string("Громче"));
  bool hidden = false;
  QSignalSpy closed(form.get(), &TMainForm::closed);
  After(300, [&] {
    form->close();
    hidden = !form->isVisible();
  });
  PacketsSinceMark();
  Click(ui().BtScan);
  EXPECT_TRUE(hidden) << "the window went away at once";
  EXPECT_TRUE(test::ProcessUntil([&] { return closed.count() == 1; }, 3000))
      << "and told the application once the capture had ended";
  const size_t during = PacketsSinceMark();
  QTest::qWait(300);
  EXPECT_EQ(PacketsSinceMark(), 0u) << "nothing after the capture ended";
  EXPECT_GE(during, 2u);
}

// The name question fails inside the learn job; the failure crosses back to the job's
// boundary and is shown.
TEST_F(WindowJobs, AFailureInsideAJobIsShownAndTheWindowGoesOn) {
  Open();
  Connect();
  emulator->Control("remote delay 50");
  dialogs.throwOnInput = true;
  AnswerBoxes();
  Click(ui().BtScan);
  EXPECT_TRUE(boxText.contains("scripted failure")) << boxText.toStdString();
  EXPECT_EQ(form->job(), TMainForm::Job::kNone);
  EXPECT_TRUE(ui().BtScan->isEnabled()) << "the window goes on";
  dialogs.throwOnInput = false;
  dialogs.typed.push_back(std::string("Громче"));
  Click(ui().BtScan);
  EXPECT_TRUE(MemoLines(*form).contains("Нажмите кнопку на ПДУ...OK")) << "and the next job runs";
}

TEST_F(WindowJobs, AFailureInAHandlerIsShownAndTheProgramGoesOn) {
  Open();
  AnswerBoxes();
  QTimer::singleShot(0, form.get(), [] { throw std::runtime_error("handler failure"); });
  EXPECT_TRUE(test::ProcessUntil([&] { return boxText.contains("handler failure"); }, 3000));
  Click(ui().BtConnect1);
  EXPECT_TRUE(ui().BtScan->isEnabled()) << "the program went on";
}

TEST_F(WindowJobs, AfterAnUpdateTheWindowNoLongerLooksConnected) {
  Open();
  Connect();
  ui().EdFile->setText(QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  Click(ui().BtUpdate);
  ASSERT_TRUE(MemoLines(*form).contains("Перезагрузка...OK"));
  EXPECT_TRUE(ui().BtConnect1->isEnabled());
  EXPECT_FALSE(ui().BtDisconnect1->isEnabled());
  EXPECT_FALSE(ui().BtReadSettings1->isEnabled()) << "the adapter restarted: nothing is open";
  EXPECT_FALSE(ui().BtScan->isEnabled());
}

// Through the driver the adapter leaves and comes back at each update's restart: the window
// must open the device that is there now, not the handle of the one that left.
TEST_F(WindowJobs, TwoUpdatesAndAConnectInOneWindowThroughTheDriver) {
  ASSERT_EQ(setenv("ZUNO_USB_PATH", "driver", 1), 0);
  Open();
  Connect();
  ui().EdFile->setText(QString(ZUNO_SAMPLES_DIR) + "/update-newer.bin");
  ui().CbUpdate->setChecked(false);  // the second update writes the same version again
  for (int round = 1; round <= 2; ++round) {
    Click(ui().BtUpdate);
    ASSERT_TRUE(MemoLines(*form).contains("Перезагрузка...OK"))
        << round << ": " << MemoLines(*form).join('\n').toStdString();
    // As a user would, the next click comes once the restarted adapter is back.
    ASSERT_TRUE(test::ProcessUntil(
        [this] { return emulator->Control("status").find("presence hid") != std::string::npos; }));
  }
  Connect();
  const QString memo = MemoLines(*form).join('\n');
  EXPECT_FALSE(memo.contains("Ошибка команды")) << memo.toStdString();
  EXPECT_FALSE(memo.contains("Переподключите устройство")) << memo.toStdString();
  unsetenv("ZUNO_USB_PATH");
}

}  // namespace
}  // namespace zuno
