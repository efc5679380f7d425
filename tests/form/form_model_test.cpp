// The main window's behaviour as the form model holds it: the layout table, the state
// tables of the connection, the update and the jobs, and the handlers' effects on a
// recording view, against the in-process adapter model.
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "form_fixture.h"
#include "manager/ir/assignments.h"
#include "manager/ir/ir_table.h"
#include "manager/settings/settings_mapping.h"
#include "testkit/update_image.h"

namespace zuno {
namespace {

using form::ControlId;
using form::MainFormModel;
using test::FormTest;
using Lines = std::vector<std::string>;

// IndexOf must give back the position a control has in the table, so the table's order is the
// identifiers' order. The set of names catches a name used twice, and IdByName must lead from the
// name back to the same identifier.
TEST(FormLayout, HoldsEveryControlOnceInIdentifierOrderWithItsParentFirst) {
  std::set<std::string_view> names;
  std::set<ControlId> seen;
  ASSERT_EQ(form::Layout().size(), form::kControlCount);
  for (size_t i = 0; i < form::Layout().size(); ++i) {
    const form::ControlSpec& c = form::Layout()[i];
    EXPECT_EQ(form::IndexOf(c.id), i) << c.name;
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    EXPECT_EQ(form::IdByName(c.name), c.id) << c.name;
    // kEnd as parent marks a control that has none. A control joins `seen` at the end of its turn,
    // so one that names itself or a later control as its parent fails here.
    if (c.parent != ControlId::kEnd) {
      EXPECT_TRUE(seen.count(c.parent)) << c.name;
    }
    seen.insert(c.id);
    // Identifiers stay clear of a combo box's inner edit (1001) on Windows.
    EXPECT_GT(static_cast<int>(c.id), 1001);
  }
}

// Places are gathered per tab sheet and sorted, then compared with 0, 1, 2 and so on. A gap and a
// repeat both fail: {0, 2} at index 1, {0, 1, 1} at index 2.
TEST(FormLayout, TabOrderRunsWithoutGapsOnEveryPage) {
  std::map<ControlId, std::vector<int>> orders;  // page -> places
  for (const form::ControlSpec& c : form::Layout()) {
    // A negative place means the control is not reached by Tab, so it takes no part in the count.
    if (c.tabOrder < 0) continue;
    // The climb starts at the parent and stops at the nearest tab sheet, so controls inside nested
    // containers share one run of places with the rest of their page. A control with a place
    // therefore needs a tab sheet above it.
    ControlId page = c.parent;
    while (form::Spec(page).kind != form::ControlKind::kTabSheet) page = form::Spec(page).parent;
    orders[page].push_back(c.tabOrder);
  }
  // A page enters the map only through a control with a place, so a page without any is absent
  // rather than present with an empty list.
  ASSERT_EQ(orders.size(), 3u) << "the About tab takes no focus";
  for (auto& [page, places] : orders) {
    std::sort(places.begin(), places.end());
    for (size_t i = 0; i < places.size(); ++i)
      EXPECT_EQ(places[i], static_cast<int>(i)) << form::Spec(page).name;
  }
}

// A run of several spaces ends a line, while a single space stays inside it as an ordinary gap
// between words. Editing the warning's text must keep both kinds apart.
TEST(FormLayout, TheWarningsRunsOfSpacesAreItsLineBreaks) {
  EXPECT_EQ(form::CentredLines(form::Spec(ControlId::kLabel21).text),
            (Lines{"Внимание!", "Во избежание поломок и выхода вашего устройства",
                   "из строя проверьте надежность соединения",
                   "USB-кабеля с адаптером, а также подключение",
                   "вашего ПК к блоку бесперебойного питания!"}));
  // Runs at either end add no empty lines, and a text of nothing but spaces gives no line at all.
  EXPECT_EQ(form::CentredLines("  a b  "), Lines{"a b"});
  EXPECT_TRUE(form::CentredLines("   ").empty());
}

// Which of the window's key controls are enabled in each state.
struct StateCase {
  const char* name;
  form::FormState state;
  // One flag stands for a group of controls that must agree: `connect` for the buttons of both
  // tabs, `adapter` for four buttons that need an open connection, `fileName` for the file's box
  // and buttons, the check box and two menu items.
  bool connect, disconnect, adapter, update, cancel, fileName;
};

// ComputeControlStates is given just the state and the settings, so each row can be checked
// without a window, a job or an adapter. A new field in FormState that affects the controls
// deserves a row here.
TEST(FormState, EveryControlFollowsTheOneState) {
  using form::Connection;
  using form::Job;
  using form::UpdatePhase;
  // The states are filled by position: job, connection, update phase, then the flags for a
  // disconnect, a cancel and missing libraries. What a row leaves out keeps its default. The flags
  // share one type, so changing their order in FormState would still compile but give these rows
  // another meaning.
  const StateCase cases[] = {
      {"closed", {}, true, false, false, true, false, true},
      {"connecting",
       {Job::kConnect, Connection::kConnecting},
       false,
       true,
       false,
       false,
       false,
       false},
      {"open", {Job::kNone, Connection::kOpen}, false, true, true, true, false, true},
      {"reading", {Job::kReadSettings, Connection::kOpen}, false, true, false, false, false, false},
      {"searching", {Job::kUpdate}, false, false, false, false, true, false},
      {"writing",
       {Job::kUpdate, Connection::kClosed, UpdatePhase::kWriting},
       false,
       false,
       false,
       false,
       false,
       false},
      {"search cancelled",
       {Job::kUpdate, Connection::kClosed, UpdatePhase::kSearching, false, true},
       false,
       false,
       false,
       true,
       false,
       false},
      {"connect disconnected",
       {Job::kConnect, Connection::kClosed, UpdatePhase::kSearching, true},
       true,
       false,
       false,
       false,
       false,
       false},
      {"libraries missing",
       {Job::kNone, Connection::kClosed, UpdatePhase::kSearching, false, false, true},
       true,
       false,
       false,
       false,
       false,
       true},
  };
  SettingsValues settings;
  for (const StateCase& c : cases) {
    const form::ControlStates s = form::ComputeControlStates(c.state, settings);
    EXPECT_EQ(s.Enabled(ControlId::kBtConnect1), c.connect) << c.name;
    EXPECT_EQ(s.Enabled(ControlId::kBtConnect2), c.connect) << c.name;
    EXPECT_EQ(s.Enabled(ControlId::kBtDisconnect2), c.disconnect) << c.name;
    for (ControlId id : {ControlId::kBtReadSettings1, ControlId::kBtSaveSettings2,
                         ControlId::kBtScan, ControlId::kBtPlay})
      EXPECT_EQ(s.Enabled(id), c.adapter) << c.name << " " << form::Spec(id).name;
    EXPECT_EQ(s.Enabled(ControlId::kBtUpdate), c.update) << c.name;
    EXPECT_EQ(s.Enabled(ControlId::kBtCancel), c.cancel) << c.name;
    for (ControlId id : {ControlId::kEdFile, ControlId::kSbFileName, ControlId::kCbUpdate,
                         ControlId::kBtLoad, ControlId::kN1, ControlId::kN2})
      EXPECT_EQ(s.Enabled(id), c.fileName) << c.name << " " << form::Spec(id).name;
  }
}

TEST(FormState, TheVideoBoxesFollowTheNumberOfInputs) {
  SettingsValues settings;
  // The settings are captured by reference, so each call computes the states anew from what they
  // hold at that moment.
  const auto enabled = [&] {
    const form::ControlStates s = form::ComputeControlStates({}, settings);
    return std::vector<bool>{s.Enabled(ControlId::kCbVideo1), s.Enabled(ControlId::kCbVideo2),
                             s.Enabled(ControlId::kCbVideo3), s.Enabled(ControlId::kCbVideo4),
                             s.Enabled(ControlId::kCbVideo5)};
  };
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false, false, false}));
  // The pick is an entry's index, not a number of inputs: the list starts at two inputs, so entry
  // 2 means 2 + 2 = 4 and the fifth box stays disabled.
  settings.TakePick(SettingBox::kVideoInputCount, 2);
  VideoInputCountChanged(settings);
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(FormTest, AConnectGoesFromConnectingToOpen) {
  Create();
  form::ControlStates during;
  // The hook runs inside the job's first wait, which is where a test on a single thread can look
  // at the window while the job is under way. The pump drops the hook before calling it, so it
  // runs once.
  pump.onWait = [&] { during = view.states.back(); };
  // Called directly and not through Click, which would drain the queue and so run the job's end
  // before the next check could see the job still set.
  form.BtConnect1Click();
  EXPECT_EQ(form.job(), form::Job::kConnect) << "the job's end waits on the window's queue";
  EXPECT_FALSE(during.Enabled(ControlId::kBtConnect1));
  EXPECT_TRUE(during.Enabled(ControlId::kBtDisconnect1));
  EXPECT_FALSE(during.Enabled(ControlId::kBtReadSettings1));
  EXPECT_FALSE(during.Enabled(ControlId::kBtUpdate)) << "one job at a time";
  ui.Drain();
  EXPECT_EQ(form.job(), form::Job::kNone);
  EXPECT_EQ(view.Lines(),
            (Lines{"Поиск ZUNO ...OK", "Серийный номер: 20260001", "Версия загрузчика: 1.0",
                   "Версия прошивки: 1.0", "Посылка загрузчика...OK", "Поиск устройства...OK"}));
  EXPECT_FALSE(view.Enabled(ControlId::kBtConnect2));
  EXPECT_TRUE(view.Enabled(ControlId::kBtDisconnect2));
  EXPECT_TRUE(view.Enabled(ControlId::kBtScan));
  EXPECT_TRUE(form.session().busy.raised()) << "raised until Disconnect";
  Click(&MainFormModel::BtDisconnect1Click);
  EXPECT_TRUE(view.Enabled(ControlId::kBtConnect1));
  EXPECT_FALSE(view.Enabled(ControlId::kBtPlay));
  EXPECT_FALSE(form.session().busy.raised());
  EXPECT_EQ(view.Lines().size(), 6u) << "Disconnect leaves the log as it was";
}

TEST_F(FormTest, AConnectThatFindsNoAdapterLeavesTheWindowClosed) {
  // The library still binds but lists no interfaces, so this is the path of a search that finds
  // nothing, not that of a missing library.
  libraries.adapterPlugged = false;
  Create();
  Click(&MainFormModel::BtConnect1Click);
  EXPECT_EQ(view.Lines(), Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
  EXPECT_EQ(form.state().connection, form::Connection::kClosed);
  EXPECT_TRUE(view.Enabled(ControlId::kBtConnect1));
  EXPECT_FALSE(view.Enabled(ControlId::kBtDisconnect1));
  EXPECT_FALSE(form.session().busy.raised());
}

TEST_F(FormTest, ADisconnectDuringTheConnectWinsAtOnceAndAfterwards) {
  Create();
  form::ControlStates afterDisconnect;
  // The states are copied before the hook returns, that is before the job goes on. They show what
  // the click itself did, not what the end of the job did later.
  pump.onWait = [&] {
    form.BtDisconnect1Click();
    afterDisconnect = view.states.back();
  };
  Click(&MainFormModel::BtConnect1Click);
  EXPECT_TRUE(afterDisconnect.Enabled(ControlId::kBtConnect1)) << "at once, while the job ends";
  EXPECT_FALSE(afterDisconnect.Enabled(ControlId::kBtDisconnect1));
  // The hook already runs inside the simulated wait, so nothing here can be seen to end early. The
  // pump's count is the evidence that the click called Wake.
  EXPECT_GE(pump.wakes, 1) << "the job's wait was woken";
  EXPECT_EQ(form.state().connection, form::Connection::kClosed);
  EXPECT_FALSE(view.Enabled(ControlId::kBtScan));
  EXPECT_FALSE(form.session().busy.raised());
}

TEST_F(FormTest, AnUpdateGoesFromSearchingToWritingAndLeavesTheWindowDisconnected) {
  Create();
  // The update does not need this connection, as it searches for itself. It is made so that the
  // test can see it gone afterwards.
  Connect();
  // The model takes the file name from the edit event, so setting the view's text alone would
  // leave the old name in use.
  form.TextEdited(ControlId::kEdFile, test::WriteUpdateImageWith1MibFirmware(dir));
  view.checks[ControlId::kCbUpdate] = false;
  // States shown by the creation and the connect are left out, so index 0 below is the first state
  // of the update.
  const size_t before = view.states.size();
  Click(&MainFormModel::BtUpdateClick);
  // The states the window was shown, in order: searching (Cancel on), then writing.
  std::vector<bool> cancel;
  for (size_t i = before; i < view.states.size(); ++i)
    cancel.push_back(view.states[i].Enabled(ControlId::kBtCancel));
  // Three at least: searching, writing, and the one shown when the job has ended. The assertion
  // also guards the indexing that follows.
  ASSERT_GE(cancel.size(), 3u);
  EXPECT_TRUE(cancel[0]) << "searching";
  EXPECT_FALSE(cancel[1]) << "the device is open: Cancel no longer stops anything";
  EXPECT_FALSE(view.Enabled(ControlId::kBtCancel));
  EXPECT_TRUE(view.Enabled(ControlId::kBtUpdate));
  EXPECT_NE(std::find(view.Lines().begin(), view.Lines().end(), "Перезагрузка...OK"),
            view.Lines().end())
      << Joined();
  EXPECT_EQ(form.state().connection, form::Connection::kClosed)
      << "the adapter restarted: the connection made before is gone";
  EXPECT_TRUE(view.Enabled(ControlId::kBtConnect1));
  EXPECT_FALSE(form.session().busy.raised());
  EXPECT_EQ(view.progress[ControlId::kProgressBarUpdate].second, 0u) << "the bar goes back";
}

// What a job shows while it runs reaches the window a message at a time, whatever the job's
// pace: a newer position of the bar replaces one still waiting, the log's changes come one
// a turn and in order, and the job's end is seen with the whole log there.
TEST_F(FormTest, AJobsProgressAndLogReachTheWindowAMessageAtATime) {
  Create();
  Connect();
  form.TextEdited(ControlId::kEdFile, test::WriteUpdateImageWith1MibFirmware(dir));
  view.checks[ControlId::kCbUpdate] = false;
  const size_t linesBefore = view.Lines().size();
  // The view counts each ShowProgress call, so the difference at the end is the number of
  // positions that really reached the window during the update.
  const int shownBefore = view.progressShown;
  form.BtUpdateClick();  // the job ran in place: what it showed waits for the window
  EXPECT_LT(ui.queue.size(), 10u) << "the bar moved hundreds of times, the log changed ~20";
  EXPECT_LE(view.Lines().size(), linesBefore + 1) << "nothing of the job's log shown yet";
  // The first turn shows at most one change of the log.
  auto first = std::move(ui.queue.front());
  // The entry leaves the queue before it runs, as in Drain, because the work may post its own
  // successor.
  ui.queue.pop_front();
  first();
  // The connect had left six lines, so a size of one or none means that the old log has been
  // cleared by now and that no more than one new line has arrived with it.
  EXPECT_LE(view.Lines().size(), 1u) << Joined();
  ui.Drain();
  const std::vector<std::string> expected{"Поиск ZUNO ...OK", "Обновление прошло успешно",
                                          "Перезагрузка...OK"};
  // Each search starts where the last one matched, so the lines must come in this order, though
  // others may stand between them. Once a line is missing, `at` is the end and the lines after it
  // fail too.
  auto at = view.Lines().begin();
  for (const std::string& line : expected) {
    at = std::find(at, view.Lines().end(), line);
    EXPECT_NE(at, view.Lines().end()) << "\"" << line << "\" in order in:\n" << Joined();
  }
  EXPECT_EQ(view.Lines().back(), "Перезагрузка...OK") << "the whole log at the job's end";
  // Positions that were replaced while waiting never reach the view. A limit this low would break
  // if each step of the bar were posted on its own.
  EXPECT_LE(view.progressShown - shownBefore, 4) << "the newest position, not every step";
  EXPECT_EQ(view.progress[ControlId::kProgressBarUpdate].second, 0u);
}

TEST_F(FormTest, CancelDuringTheSearchGivesUpdateBackAtOnce) {
  Create();
  form::ControlStates afterCancel;
  pump.onWait = [&] {
    form.BtCancelClick();
    afterCancel = view.states.back();
  };
  // No file is set and none is needed, since the cancel comes before the image matters.
  Click(&MainFormModel::BtUpdateClick);
  EXPECT_TRUE(afterCancel.Enabled(ControlId::kBtUpdate));
  EXPECT_FALSE(afterCancel.Enabled(ControlId::kBtCancel));
  EXPECT_FALSE(afterCancel.Enabled(ControlId::kEdFile)) << "the update still ends";
  // The adapter is plugged in here. A cancelled search ends with the same line as one that found
  // nothing, and the update goes no further.
  EXPECT_EQ(view.Lines(), Lines{"Поиск ZUNO ...устройство не найдено, проверьте подключение"});
  EXPECT_FALSE(form.session().busy.raised());
}

TEST_F(FormTest, AClickOnAJobStarterDuringAJobStartsNothing) {
  Create();
  // The handlers are called directly, past the disabled buttons, so each one has to refuse by
  // itself while a job is running.
  pump.onWait = [&] {
    form.BtUpdateClick();
    form.BtReadSettings1Click();
    form.N1Click();
    // An answer is laid ready for the file dialog. Had the dialog opened, it would have used the
    // answer up, so finding it still in the list shows that no dialog came.
    dialogs.openFiles.push_back(std::string("/nonexistent"));
    form.BtLoadClick();
  };
  Click(&MainFormModel::BtConnect1Click);
  EXPECT_EQ(view.Lines().front(), "Поиск ZUNO ...OK") << "the log was not cleared by an update";
  EXPECT_EQ(dialogs.openFiles.size(), 1u) << "no file dialog during the job";
  EXPECT_EQ(form.state().connection, form::Connection::kOpen);
}

TEST_F(FormTest, CloseDuringAWriteIsRefusedAndTheWindowClosesAfterIt) {
  Create();
  form.TextEdited(ControlId::kEdFile, test::WriteUpdateImageWith1MibFirmware(dir));
  view.checks[ControlId::kCbUpdate] = false;
  bool allowed = true;
  // The close comes at the first wait once the adapter is open and being written (the
  // wait for it to come back running the update loader); the window's thread has taken
  // what the job told it by then.
  std::function<void()> closeWhenWriting = [&] {
    // The job's work counts as another thread, so its change of phase is posted. Without this
    // drain the state would still say searching and the hook would miss the write.
    ui.Drain();
    if (form.state().updatePhase == form::UpdatePhase::kWriting) {
      allowed = form.FormCloseQuery();
    } else {
      // The pump clears the hook before calling it, so it has to be set again for the next wait.
      // It refers to itself by name, and that local outlives the job because the job runs in
      // place.
      pump.onWait = closeWhenWriting;
    }
  };
  pump.onWait = closeWhenWriting;
  // Not through Click: the job's end must stay queued so that the checks below see the window
  // after the refused close but before the write is reported as ended.
  form.BtUpdateClick();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(view.notices, Lines{std::string(form::kCloseDuringWriteNotice)});
  EXPECT_FALSE(view.hidden) << "the window stays in sight while the adapter is written";
  EXPECT_EQ(view.closes, 0);
  ui.Drain();
  // The refused close was remembered. It is carried out when the job's end runs from the queue,
  // and once only.
  EXPECT_EQ(view.closes, 1) << "closed once the write ended";
  EXPECT_NE(std::find(view.Lines().begin(), view.Lines().end(), "Перезагрузка...OK"),
            view.Lines().end())
      << "the update ran to its end";
  EXPECT_TRUE(form.FormCloseQuery());
}

// The session ends (a shut-down, a log-off) while the update writes: the system is told
// why to wait, the write goes on to its end, and the window does not close.
TEST_F(FormTest, ASessionEndDuringAWriteIsAskedToWaitWithTheReason) {
  Create();
  form.TextEdited(ControlId::kEdFile, test::WriteUpdateImageWith1MibFirmware(dir));
  view.checks[ControlId::kCbUpdate] = false;
  std::optional<std::string_view> reason;
  // An empty reason is also a valid answer, so this flag tells "asked and allowed" from "never
  // asked".
  bool asked = false;
  std::function<void()> askWhenWriting = [&] {
    ui.Drain();
    if (form.state().updatePhase == form::UpdatePhase::kWriting) {
      reason = form.SessionEndQuery();
      asked = true;
    } else {
      pump.onWait = askWhenWriting;
    }
  };
  pump.onWait = askWhenWriting;
  form.BtUpdateClick();
  ASSERT_TRUE(asked);
  EXPECT_EQ(reason, form::kSessionEndDuringWriteReason);
  EXPECT_TRUE(view.notices.empty()) << "the system shows the reason; no box stands in its way";
  ui.Drain();
  // Here the question leaves nothing behind: a refused FormCloseQuery closes the window after the
  // write, a session end that was told to wait does not.
  EXPECT_EQ(view.closes, 0);
  EXPECT_NE(std::find(view.Lines().begin(), view.Lines().end(), "Перезагрузка...OK"),
            view.Lines().end())
      << "the update ran to its end";
  EXPECT_EQ(form.SessionEndQuery(), std::nullopt) << "nothing is written any more";
}

// Anything but a write lets the session end, stopped as Cancel stops it: the adapter found
// after the question gets nothing.
TEST_F(FormTest, ASessionEndDuringASearchStopsItAndMayEnd) {
  Create();
  // Starts with a text so that the empty answer expected below can only come from the question
  // having been asked.
  std::optional<std::string_view> reason = "not asked";
  size_t sentAtQuestion = 0;
  pump.onWait = [&] {
    reason = form.SessionEndQuery();
    // The record holds what reached the adapter. An equal size after the job has ended means that
    // not one more request was sent after the question.
    sentAtQuestion = adapter.record().size();
  };
  form.BtConnect1Click();
  EXPECT_EQ(reason, std::nullopt);
  // Checked before the drain: the busy mark falls with the stop itself and does not wait for the
  // job's end to pass through the queue.
  EXPECT_FALSE(form.session().busy.raised());
  ui.Drain();
  EXPECT_EQ(adapter.record().size(), sentAtQuestion);
  EXPECT_EQ(form.job(), form::Job::kNone);
  EXPECT_EQ(form.SessionEndQuery(), std::nullopt);
}

TEST_F(FormTest, CloseDuringAnUpdatesSearchActsAsCancelAndWritesNothing) {
  Create();
  form.TextEdited(ControlId::kEdFile, test::WriteUpdateImageWith1MibFirmware(dir));
  view.checks[ControlId::kCbUpdate] = false;
  bool allowed = true;
  size_t sentAtClose = 0;
  pump.onWait = [&] {
    ui.Drain();
    // A failed assertion leaves just this lambda, not the test. `allowed` then keeps its starting
    // value, true, and the check after the click fails as well.
    ASSERT_EQ(form.state().updatePhase, form::UpdatePhase::kSearching);
    allowed = form.FormCloseQuery();
    sentAtClose = adapter.record().size();
  };
  form.BtUpdateClick();
  // Refused although nothing is written: the job still has to end. The window hides at once
  // instead, and the real close follows from the queue.
  EXPECT_FALSE(allowed) << "the window closes once the search has ended";
  EXPECT_TRUE(view.notices.empty()) << "nothing is being written";
  EXPECT_TRUE(view.hidden);
  EXPECT_FALSE(form.session().busy.raised());
  ui.Drain();
  EXPECT_EQ(view.closes, 1);
  EXPECT_EQ(adapter.record().size(), sentAtClose) << "the adapter that came back got nothing";
  EXPECT_EQ(std::find(view.Lines().begin(), view.Lines().end(), "Перезагрузка...OK"),
            view.Lines().end());
}

TEST_F(FormTest, CloseDuringASearchStopsItHidesTheWindowAndSendsNothingMore) {
  Create();
  size_t sentAtClose = 0;
  // The same close as during an update's search, here against a connect: the job is stopped, the
  // window hidden without a notice, and the close left to the job's end.
  pump.onWait = [&] {
    EXPECT_FALSE(form.FormCloseQuery());
    sentAtClose = adapter.record().size();
  };
  form.BtConnect1Click();
  EXPECT_TRUE(view.hidden);
  EXPECT_TRUE(view.notices.empty());
  EXPECT_FALSE(form.session().busy.raised());
  ui.Drain();
  EXPECT_EQ(view.closes, 1);
  EXPECT_EQ(adapter.record().size(), sentAtClose) << "nothing reached the adapter after the close";
}

TEST_F(FormTest, AFailureInsideAJobIsShownAndTheWindowGoesOn) {
  Create();
  Connect();
  // The dialog throws inside the job's work. The runner catches the exception and hands its text
  // to the job's end, which shows it as a failure.
  dialogs.throwOnInput = true;
  Click(&MainFormModel::BtScanClick);
  EXPECT_EQ(view.failures, Lines{"scripted failure"}) << Joined();
  EXPECT_EQ(form.job(), form::Job::kNone);
  EXPECT_TRUE(view.Enabled(ControlId::kBtScan));
  // The second learn proves that the failure left no job behind and that the connection still
  // works. Entry 0 of the list is \"Нет\", so the first learned code is entry 1.
  dialogs.throwOnInput = false;
  dialogs.typed.push_back(std::string("Громче"));
  Click(&MainFormModel::BtScanClick);
  EXPECT_EQ(view.lists[ControlId::kLbIrCodesNames].first, (Lines{"Нет", "Громче"}));
}

// A round trip: learn two codes, assign them, save, clear the window, then read back. Whatever the
// core did not take from the picks would be lost on the way through the adapter.
TEST_F(FormTest, TheListsShowWhatTheCoreHoldsAndTheJobsWriteWhatItHolds) {
  Create();
  Connect();
  for (const char* name : {"A", "B"}) {
    dialogs.typed.push_back(std::string(name));
    Click(&MainFormModel::BtScanClick);
  }
  EXPECT_EQ(view.lists[ControlId::kCbIrCmdPowerOff], (std::pair<Lines, int>{{"Нет", "A", "B"}, 0}));
  // The user's picks reach the core, not only the widgets.
  form.EntryPicked(ControlId::kCbIrCmdPowerOff, 2);
  // Entry 3 of the input count means 3 + 2 = 5 inputs, which is what enables the fifth video box.
  form.EntryPicked(ControlId::kCbSetting7, 3);
  EXPECT_TRUE(view.Enabled(ControlId::kCbVideo5)) << "five inputs";
  view.selectedRow = 4;
  // The picker's result counts from 1, as 0 means closed without a choice. Its first line is
  // \"Нет\", so 2 is \"A\" and 3 is \"B\".
  view.pick = 3;  // "B"
  // Column 0 holds the row's caption, so column 1 is the first assignment and appears as texts[0].
  form.LwKeysDblClick(4, 1);
  EXPECT_EQ(view.rows[4].texts[0], "B");
  Click(&MainFormModel::BtSaveSettings1Click);
  // Cleared here, then read back from the adapter.
  Click(&MainFormModel::N1Click);
  EXPECT_EQ(view.lists[ControlId::kLbIrCodesNames].first, Lines{"Нет"});
  EXPECT_EQ(view.rows[4].texts[0], "Нет");
  // Moved away from the saved value first, so that the 3 expected after the read must come from
  // the adapter.
  form.EntryPicked(ControlId::kCbSetting7, 0);
  Click(&MainFormModel::BtReadSettings1Click);
  EXPECT_EQ(view.lists[ControlId::kLbIrCodesNames].first, (Lines{"Нет", "A", "B"})) << Joined();
  EXPECT_EQ(view.lists[ControlId::kCbIrCmdPowerOff].second, 2);
  EXPECT_EQ(view.entries[ControlId::kCbSetting7], 3);
  EXPECT_EQ(view.rows[4].texts[0], "B");
  // The row's data packs both assignments. The first is code number 2, \"B\", and the second is 0
  // for none, so the whole value is simply 2.
  EXPECT_EQ(view.rows[4].data, 2u);
  EXPECT_TRUE(view.Enabled(ControlId::kCbVideo5));
}

// The boundaries fall at 136, 253 and 370, so the columns are 136, 117 and 117 wide. A boundary
// belongs to the column on its right: 252 is still column 1, 253 is column 2. From 370 on there is
// no column.
TEST(FormLayout, TheAssignmentListsColumnHitTestByRunningWidths) {
  const std::vector<std::pair<int, std::optional<int>>> cases = {
      {0, 0}, {135, 0}, {136, 1}, {252, 1}, {253, 2}, {369, 2}, {370, std::nullopt}};
  for (const auto& [x, column] : cases)
    EXPECT_EQ(form::ColumnAt(ControlId::kLwKeys, x), column) << "x = " << x;
}

struct DoubleClickCase {
  // `x` is a position across the list, turned into a column by ColumnAt, and row -1 stands for a
  // click on no row.
  int row, x;
  bool opensPicker;
};

TEST_F(FormTest, ADoubleClickOpensThePickerOnlyOnAnAssignmentCell) {
  Create();
  // The selection stays on row 2 throughout, so the refusal in the last case comes from the row
  // that was passed in, not from an empty selection.
  view.selectedRow = 2;
  const DoubleClickCase cases[] = {
      {2, 135, false}, {2, 136, true}, {2, 369, true}, {2, 370, false}, {-1, 200, false}};
  for (const DoubleClickCase& c : cases) {
    const int before = view.pickerOpened;
    // A click to the right of the last column has no column, which the handler is told as -1. The
    // caption column arrives as 0, and neither opens the picker.
    form.LwKeysDblClick(c.row, form::ColumnAt(ControlId::kLwKeys, c.x).value_or(-1));
    EXPECT_EQ(view.pickerOpened - before, c.opensPicker ? 1 : 0) << c.row << " " << c.x;
  }
  // A closed picker (0) changes nothing; picking "Нет" clears that half only.
  view.pick = 0;
  form.LwKeysDblClick(2, 1);
  EXPECT_EQ(form.catalogue().controls().keys.Data(2), 0u);
}

TEST_F(FormTest, EnterOnTheAssignmentListPicksForTheFocusedCellsColumn) {
  Create();
  Connect();
  for (const char* name : {"A", "B"}) {
    dialogs.typed.push_back(std::string(name));
    Click(&MainFormModel::BtScanClick);
  }
  view.selectedRow = 3;
  view.pick = 3;  // "B"
  // A key has no position to test, so the column comes from the focused cell, and the row from the
  // selection.
  view.currentColumn = 2;
  EXPECT_TRUE(form.KeyPressed(ControlId::kLwKeys, form::Key::kEnter));
  EXPECT_EQ(view.rows[3].texts[1], "B");
  // Column 2 fills the second assignment and leaves the first at 0, hence the pair (0, 2).
  EXPECT_EQ(view.rows[3].data, AssignmentData(0, 2));
  // The caption column takes no command.
  view.currentColumn = 0;
  const int opened = view.pickerOpened;
  // True although no picker opens: the list keeps Enter for itself, so the key does not go on to
  // the window's own handling.
  EXPECT_TRUE(form.KeyPressed(ControlId::kLwKeys, form::Key::kEnter));
  EXPECT_EQ(view.pickerOpened, opened);
  // Enter elsewhere is the window's own.
  EXPECT_FALSE(form.KeyPressed(ControlId::kLbIrCodesNames, form::Key::kEnter));
}

TEST_F(FormTest, EveryButtonMenuItemAndLinkOfTheLayoutActivatesAHandler) {
  Create();
  // Each kind that a user clicks has a handler in the one table; the picker's list and the
  // check boxes do not.
  for (const form::ControlSpec& c : form::Layout()) {
    // The comparison works both ways: a clickable control without a handler fails, and so does a
    // handler given to a control of another kind.
    const bool clickable =
        c.kind == form::ControlKind::kButton || c.kind == form::ControlKind::kSpeedButton ||
        c.kind == form::ControlKind::kMenuItem || c.kind == form::ControlKind::kLink;
    EXPECT_EQ(MainFormModel::HasClickHandler(c.id), clickable) << c.name;
  }
  EXPECT_FALSE(form.Activate(ControlId::kCbUpdate));
}

TEST_F(FormTest, PairedButtonsOfTheTwoTabsShareOneHandler) {
  Create();
  form.Activate(ControlId::kBtConnect2);
  ui.Drain();
  EXPECT_EQ(form.state().connection, form::Connection::kOpen) << Joined();
  form.Activate(ControlId::kBtDisconnect2);
  ui.Drain();
  EXPECT_EQ(form.state().connection, form::Connection::kClosed);
  Connect();
  // Taken after the connect, whose own traffic is also on the record, so that any growth comes
  // from the read.
  const size_t sent = adapter.record().size();
  form.Activate(ControlId::kBtReadSettings2);
  ui.Drain();
  EXPECT_GT(adapter.record().size(), sent) << "the IR tab's read button reads";
}

TEST_F(FormTest, TheUpdateTakesTheFileNameTheUserTypedOrChose) {
  Create();
  EXPECT_EQ(form.imageFile(), "firmware.bin") << "the layout's text at start";
  dialogs.openFiles.push_back("/media/usb/new.bin");
  // The chosen name must reach two places: the model, which the update uses, and the edit box,
  // which the user sees.
  form.Activate(ControlId::kSbFileName);
  EXPECT_EQ(form.imageFile(), "/media/usb/new.bin");
  EXPECT_EQ(view.texts[ControlId::kEdFile], "/media/usb/new.bin");
  // The window's text is not read back: what the user typed last counts.
  form.TextEdited(ControlId::kEdFile, dir.File("missing.bin"));
  // The view and the model now disagree on purpose. The log naming missing.bin shows which of the
  // two the update used.
  view.texts[ControlId::kEdFile] = "stale";
  Click(&MainFormModel::BtUpdateClick);
  EXPECT_NE(Joined().find("missing.bin"), std::string::npos) << Joined();
}

TEST_F(FormTest, PlayWithNothingSelectedLogsAndSendsNothing) {
  Create();
  Connect();
  const size_t lines = view.Lines().size();
  const size_t sent = adapter.record().size();
  // The recording view reports row -1 unless told otherwise, so the handler finds no code to play
  // even though the connection is open.
  Click(&MainFormModel::BtPlayClick);
  EXPECT_EQ(view.Lines().size(), lines);
  EXPECT_EQ(adapter.record().size(), sent);
}

TEST_F(FormTest, MissingLibrariesAreNamedInOrderAndDisableOnlyUpdate) {
  // Both flags are set before Create, because the libraries are bound and the messages shown while
  // the form is being created.
  libraries.hidPresent = false;
  libraries.usbPresent = false;
  Create();
  EXPECT_EQ(dialogs.messages, (Lines{"Ошибка!!! Отсутсвует библиотека HID.DLL",
                                     "Ошибка!!! Отсутсвует библиотека Zorvo.dll"}));
  EXPECT_EQ(dialogs.details, (Lines{"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"}));
  EXPECT_FALSE(view.Enabled(ControlId::kBtUpdate));
  EXPECT_TRUE(view.Enabled(ControlId::kBtConnect1));
  // The handler is called past its disabled button and has to refuse by itself. The empty log
  // shows that no search was begun.
  Click(&MainFormModel::BtUpdateClick);
  EXPECT_TRUE(view.Lines().empty());
}

TEST_F(FormTest, ALearnAsksForTheNameAfterThePressAndAgainForOneTheTableCannotHold) {
  Create();
  Connect();
  // This name has 10 + 1 + 6 = 17 characters, one too many. The limit counts characters, not
  // bytes: in UTF-8 the accepted name below is far longer than 16 bytes.
  dialogs.typed.push_back("Семнадцать знаков");
  dialogs.typed.push_back("Шестнадцать букв");  // 16 letters: exactly what a name holds
  Click(&MainFormModel::BtScanClick);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].find("длиннее 16"), std::string::npos) << dialogs.messages[0];
  // Each prompt is recorded as title, label and starting text, so the second entry shows the
  // refused name offered again for correction.
  EXPECT_EQ(dialogs.inputs, (Lines{"Введитя имя|Имя: |", "Введитя имя|Имя: |Семнадцать знаков"}))
      << "asked again with what was typed";
  EXPECT_EQ(dialogs.inputLimits, (std::vector<size_t>{16, 16}));
  EXPECT_EQ(view.lists[ControlId::kLbIrCodesNames].first, (Lines{"Нет", "Шестнадцать букв"}));
  // \"Нет\" exists in the lists but not in the table, so entry 1 of a list is record 0 here.
  EXPECT_EQ(IrNameToString(form.ir().table.Record(0)), "Шестнадцать букв");
}

TEST_F(FormTest, NoNameDropsThePressAndNoPressAsksForNoName) {
  Create();
  Connect();
  dialogs.typed.push_back("→");  // refused, then the box is cancelled
  dialogs.typed.push_back("");
  Click(&MainFormModel::BtScanClick);
  EXPECT_EQ(form.catalogue().Take().names, Lines{"Нет"});
  EXPECT_EQ(form.catalogue().Take().powerOff, Lines{"Нет"});
  EXPECT_EQ(form.ir().Count(), 0u);
  // The press itself was received, so the log says OK. Only the code is dropped for want of a
  // name, and neither the table nor the lists keep a trace of it.
  EXPECT_EQ(view.Lines().back(), "Нажмите кнопку на ПДУ...OK");
  const size_t asked = dialogs.inputs.size();
  // From here on the adapter model reports no press. The assertion makes sure the model accepted
  // the command, as otherwise the next learn would not test this case.
  ASSERT_EQ(adapter.Control("remote never", 0), "ok");
  Click(&MainFormModel::BtScanClick);
  EXPECT_EQ(view.Lines().back(), "Нажмите кнопку на ПДУ...Кнопка не нажата");
  EXPECT_EQ(dialogs.inputs.size(), asked) << "no name is asked for";
}

TEST_F(FormTest, TwoRowsAreDrawnPink) {
  Create();
  for (int row = 0; row < 18; ++row) {
    const bool pink = row == 11 || row == 14;
    // A row without a colour of its own must return nothing, not a default colour. The loop covers
    // rows 0 to 17.
    EXPECT_EQ(form.LwKeysCustomDrawItem(row),
              pink ? std::optional<form::Rgb>(form::Rgb{246, 176, 184}) : std::nullopt)
        << row;
  }
}

TEST_F(FormTest, TheLinksGoToTheShell) {
  Create();
  form.LbSiteClick();
  form.LbMailClick();
  // The view keeps sites and mail addresses in one list, so this checks the order of the calls as
  // well as their texts.
  EXPECT_EQ(view.opened, (Lines{std::string(form::kSiteUrl), std::string(form::kSupportMail)}));
}

}  // namespace
}  // namespace zuno
