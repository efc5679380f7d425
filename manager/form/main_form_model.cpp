#include "manager/form/main_form_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>

#include "manager/app/connect_adapter.h"
#include "manager/ir/assignments.h"
#include "manager/ir/ir_files.h"
#include "manager/ir/ir_learning.h"
#include "manager/ir/ir_table.h"
#include "manager/settings/settings_mapping.h"
#include "manager/update/image_update.h"

namespace zuno::form {
namespace {

// The drop-down lists of the settings record, in SettingBox order.
constexpr std::array<ControlId, kSettingBoxCount> kSettingControls = {
    ControlId::kCbSetting1, ControlId::kCbSetting2, ControlId::kCbSetting3, ControlId::kCbSetting4,
    ControlId::kCbSetting5, ControlId::kCbSetting6, ControlId::kCbSetting7, ControlId::kCbVideo1,
    ControlId::kCbVideo2,   ControlId::kCbVideo3,   ControlId::kCbVideo4,   ControlId::kCbVideo5,
    ControlId::kCbIrType};

std::optional<SettingBox> SettingBoxOf(ControlId id) {
  for (size_t i = 0; i < kSettingControls.size(); ++i) {
    if (kSettingControls[i] == id) return static_cast<SettingBox>(i);
  }
  return std::nullopt;
}

struct ClickHandler {
  ControlId id;
  void (MainFormModel::*handler)();
};

// Every control a click acts on, with its handler; the second button of a pair shares the
// first one's.
constexpr ClickHandler kClickHandlers[] = {
    {ControlId::kBtConnect1, &MainFormModel::BtConnect1Click},
    {ControlId::kBtConnect2, &MainFormModel::BtConnect1Click},
    {ControlId::kBtDisconnect1, &MainFormModel::BtDisconnect1Click},
    {ControlId::kBtDisconnect2, &MainFormModel::BtDisconnect1Click},
    {ControlId::kSbFileName, &MainFormModel::SbFileNameClick},
    {ControlId::kBtUpdate, &MainFormModel::BtUpdateClick},
    {ControlId::kBtCancel, &MainFormModel::BtCancelClick},
    {ControlId::kBtLoad, &MainFormModel::BtLoadClick},
    {ControlId::kBtSave, &MainFormModel::BtSaveClick},
    {ControlId::kBtReadSettings1, &MainFormModel::BtReadSettings1Click},
    {ControlId::kBtReadSettings2, &MainFormModel::BtReadSettings1Click},
    {ControlId::kBtSaveSettings1, &MainFormModel::BtSaveSettings1Click},
    {ControlId::kBtSaveSettings2, &MainFormModel::BtSaveSettings1Click},
    {ControlId::kBtScan, &MainFormModel::BtScanClick},
    {ControlId::kBtPlay, &MainFormModel::BtPlayClick},
    {ControlId::kClear1, &MainFormModel::Clear1Click},
    {ControlId::kN2, &MainFormModel::N2Click},
    {ControlId::kN1, &MainFormModel::N1Click},
    {ControlId::kLbSite, &MainFormModel::LbSiteClick},
    {ControlId::kLbMail, &MainFormModel::LbMailClick},
};

const ClickHandler* ClickHandlerOf(ControlId id) {
  for (const ClickHandler& entry : kClickHandlers) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

bool MainFormModel::HasClickHandler(ControlId id) {
  return ClickHandlerOf(id) != nullptr;
}

bool MainFormModel::Activate(ControlId id) {
  const ClickHandler* entry = ClickHandlerOf(id);
  if (entry == nullptr) return false;
  (this->*(entry->handler))();
  return true;
}

bool MainFormModel::KeyPressed(ControlId id, Key key) {
  if (id == ControlId::kLwKeys && key == Key::kEnter) {
    PickForAssignmentColumn(view_.CurrentColumn(ControlId::kLwKeys));
    return true;
  }
  return false;
}

void MainFormModel::TextEdited(ControlId id, std::string_view text) {
  if (id == ControlId::kEdFile) imageFile_ = std::string(text);
}

// The log's lines as a job sees them: every change goes to the window's text box on the
// window's thread, in the order the job made it. Changes made while earlier ones still wait
// for the window's thread queue up behind them, and the window takes one at a time, each in
// a message of its own: one change can take a text box some milliseconds (under Wine, the
// first line that needs a scroll bar takes 20), and whatever else waits for the window
// (input, a repaint, another program's question) goes between two. However fast a job logs,
// the window's queue holds one message of the log's at a time.
class MainFormModel::PostedLogLines final : public LogLines {
 public:
  PostedLogLines(UiThread& ui, FormView& view) : ui_(ui), view_(view) {}
  bool Empty() const override {
    // What waits is applied first: the answer is about every change made before it.
    return ui_.Call([this] {
      ApplyWaiting(SIZE_MAX);
      return view_.Memo().Empty();
    });
  }
  void AddLine(std::string_view text) override { Change(Kind::kAdd, text); }
  void ExtendLastLine(std::string_view text) override { Change(Kind::kExtend, text); }
  void Append(std::string_view text) override { Change(Kind::kAppend, text); }
  void Clear() override { Change(Kind::kClear, {}); }
  // On the window's thread: every change still waiting, at once (a job's end shows its
  // whole log).
  void Flush() { ApplyWaiting(SIZE_MAX); }

 private:
  static constexpr size_t kChangesPerTurn = 1;
  enum class Kind { kAdd, kExtend, kAppend, kClear };
  struct Waiting {
    Kind kind;
    std::string text;
  };

  void Change(Kind kind, std::string_view text) {
    if (ui_.OnUiThread()) {
      ApplyWaiting(SIZE_MAX);
      Apply({kind, std::string(text)});
      return;
    }
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      waiting_.push_back({kind, std::string(text)});
      post = !posted_;
      posted_ = true;
    }
    if (post) ui_.Post([this] { Turn(); });
  }

  // On the window's thread: a turn's worth of what waits, and another turn for the rest.
  void Turn() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      posted_ = false;
    }
    if (ApplyWaiting(kChangesPerTurn)) {
      bool post = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        post = !posted_;
        posted_ = true;
      }
      if (post) ui_.Post([this] { Turn(); });
    }
  }

  // Applies at most `most` waiting changes in order; true when more wait.
  bool ApplyWaiting(size_t most) const {
    std::deque<Waiting> taken;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const size_t n = std::min(most, waiting_.size());
      taken.assign(std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
      more = !waiting_.empty();
    }
    for (const Waiting& change : taken) Apply(change);
    return more;
  }

  void Apply(const Waiting& change) const {
    LogLines& memo = view_.Memo();
    switch (change.kind) {
      case Kind::kAdd: memo.AddLine(change.text); break;
      case Kind::kExtend: memo.ExtendLastLine(change.text); break;
      case Kind::kAppend: memo.Append(change.text); break;
      case Kind::kClear: memo.Clear(); break;
    }
  }

  UiThread& ui_;
  FormView& view_;
  mutable std::mutex lock_;
  mutable std::deque<Waiting> waiting_;
  bool posted_ = false;  // a turn is queued on the window's thread
};

// A progress bar (or two that move together) as a job drives it. It keeps the position it
// was given last, so reading it needs no trip to the window, and a job goes on from where
// the bar stands. A new position while the last still waits for the window's thread only
// replaces it: the window shows the newest position once, not every step it missed.
class MainFormModel::PostedProgress final : public ProgressBar {
 public:
  PostedProgress(UiThread& ui, FormView& view, std::vector<ControlId> bars)
      : ui_(ui), view_(view), bars_(std::move(bars)) {}
  void SetMaximum(uint32_t maximum) override {
    maximum_ = maximum;
    Show();
  }
  void SetPosition(uint32_t position) override {
    position_ = position;
    Show();
  }
  uint32_t Position() const override { return position_; }

 private:
  void Show() {
    if (ui_.OnUiThread()) {
      ShowNewest();
      return;
    }
    if (!posted_.exchange(true)) ui_.Post([this] { ShowNewest(); });
  }
  // On the window's thread. The flag drops first: a position given after the read below is
  // shown by a turn of its own.
  void ShowNewest() {
    posted_ = false;
    const uint32_t maximum = maximum_.load();
    const uint32_t position = position_.load();
    for (ControlId bar : bars_) view_.ShowProgress(bar, maximum, position);
  }
  UiThread& ui_;
  FormView& view_;
  std::vector<ControlId> bars_;
  std::atomic<uint32_t> maximum_{100};
  std::atomic<uint32_t> position_{0};
  std::atomic<bool> posted_{false};
};

// The core's dialogs as a job sees them: each is shown on the window's thread, and the job
// waits for its answer.
class MainFormModel::PostedDialogs final : public Dialogs {
 public:
  PostedDialogs(UiThread& ui, Dialogs& dialogs) : ui_(ui), dialogs_(dialogs) {}
  void Message(std::string_view text) override {
    ui_.Call([this, t = std::string(text)] { dialogs_.Message(t); });
  }
  void ErrorMessage(std::string_view text, std::string_view detail) override {
    ui_.Call(
        [this, t = std::string(text), d = std::string(detail)] { dialogs_.ErrorMessage(t, d); });
  }
  bool AskOkCancel(std::string_view text, std::string_view caption) override {
    return ui_.Call([this, t = std::string(text), c = std::string(caption)] {
      return dialogs_.AskOkCancel(t, c);
    });
  }
  std::optional<std::string> OpenFile() override {
    return ui_.Call([this] { return dialogs_.OpenFile(); });
  }
  std::optional<std::string> SaveFile() override {
    return ui_.Call([this] { return dialogs_.SaveFile(); });
  }
  std::string InputBox(std::string_view caption, std::string_view prompt, std::string_view initial,
                       size_t maxLength) override {
    return ui_.Call([this, c = std::string(caption), p = std::string(prompt),
                     i = std::string(initial),
                     maxLength] { return dialogs_.InputBox(c, p, i, maxLength); });
  }

 private:
  UiThread& ui_;
  Dialogs& dialogs_;
};

MainFormModel::MainFormModel(FormView& view, Dialogs& dialogs, std::string programFolder,
                             FormPlatform platform)
    : view_(view),
      dialogs_(dialogs),
      programFolder_(std::move(programFolder)),
      ui_(platform.ui),
      jobs_(platform.jobs),
      pump_(platform.pump),
      lines_(std::make_unique<PostedLogLines>(ui_, view_)),
      log_(*lines_),
      session_(log_, platform.clock, platform.pump),
      updateBar_(std::make_unique<PostedProgress>(
          ui_, view_, std::vector<ControlId>{ControlId::kProgressBarUpdate})),
      memoryBars_(std::make_unique<PostedProgress>(
          ui_, view_, std::vector<ControlId>{ControlId::kProgress1, ControlId::kProgress2})),
      jobDialogs_(std::make_unique<PostedDialogs>(ui_, dialogs_)) {
  catalogue_.SetObserver(
      [this](IrCatalogue::Part part) { ui_.Run([this, part] { ShowCatalogue(part); }); });
  settings_.SetObserver([this](SettingBox box) {
    ui_.Run([this, box] {
      ShowSetting(box);
      Refresh();
    });
  });
}

MainFormModel::~MainFormModel() = default;

void MainFormModel::FormCreate(AdapterLibraries& libraries) {
  // Both always run, the HID one first; nothing but "Обновить" is disabled.
  if (auto hid = libraries.BindHid()) {
    session_.BindHid(std::move(hid));
  } else {
    dialogs_.ErrorMessage("Ошибка!!! Отсутсвует библиотека HID.DLL", libraries.HidLocation());
    state_.updateUnavailable = true;
  }
  if (auto usb = libraries.BindUsb()) {
    session_.BindUsb(std::move(usb));
  } else {
    dialogs_.ErrorMessage("Ошибка!!! Отсутсвует библиотека Zorvo.dll", libraries.UsbLocation());
    state_.updateUnavailable = true;
  }
  Refresh();
}

void MainFormModel::Refresh() {
  const ControlStates states = controlStates();
  if (shown_ && *shown_ == states) return;
  shown_ = states;
  view_.ApplyStates(states);
}

void MainFormModel::ShowCatalogue(IrCatalogue::Part part) {
  const IrCatalogue::Snapshot s = catalogue_.Take();
  switch (part) {
    case IrCatalogue::Part::kNames:
      view_.ShowList(ControlId::kLbIrCodesNames, s.names, s.namesSelected);
      break;
    case IrCatalogue::Part::kPowerOff:
      view_.ShowList(ControlId::kCbIrCmdPowerOff, s.powerOff, s.powerOffSelected);
      break;
    case IrCatalogue::Part::kAssignments: view_.ShowAssignments(s.rows); break;
  }
}

void MainFormModel::ShowSetting(SettingBox box) {
  view_.ShowEntry(kSettingControls[static_cast<size_t>(box)], settings_.Entry(box));
}

bool MainFormModel::StartJob(Job job, std::function<void()> work, std::function<void()> finish) {
  if (state_.job != Job::kNone) return false;
  state_.job = job;
  state_.updatePhase = UpdatePhase::kSearching;
  state_.disconnectedDuringJob = false;
  state_.cancelledDuringJob = false;
  // The job-starting controls go off before the job takes its first step.
  Refresh();
  const bool started =
      jobs_.Start(std::move(work), [this, finish = std::move(finish)](const std::string& failure) {
        lines_->Flush();
        if (!failure.empty()) view_.ShowFailure(failure);
        if (finish) finish();
        state_.job = Job::kNone;
        Refresh();
        // After the boxes and updates the job left queued, not inside them.
        if (state_.closePending) ui_.Post([this] { view_.Close(); });
      });
  if (!started) {
    state_.job = Job::kNone;
    Refresh();
  }
  return started;
}

void MainFormModel::StopJob() {
  session_.busy.Lower();
  if (state_.job != Job::kNone) pump_.Wake();
}

void MainFormModel::BtConnect1Click() {
  if (state_.job != Job::kNone) return;  // another job is talking to the adapter
  const Connection before = state_.connection;
  state_.connection = Connection::kConnecting;
  auto result = std::make_shared<std::optional<Result>>();
  const bool started = StartJob(
      Job::kConnect,
      [this, result] {
        *result = ConnectAdapter(session_, RamLoaderPath(programFolder_), *updateBar_);
      },
      [this, result] {
        // A Disconnect (or a close) during the connect has set the buttons already, and wins.
        if (state_.disconnectedDuringJob || state_.closePending) return;
        // A connect that failed, or whose job failed, leaves the window closed.
        state_.connection = *result == kOk ? Connection::kOpen : Connection::kClosed;
      });
  if (!started) state_.connection = before;
  Refresh();
}

void MainFormModel::BtDisconnect1Click() {
  // Sends nothing: the adapter keeps running the RAM loader and the device stays open.
  StopJob();
  if (state_.job != Job::kNone) state_.disconnectedDuringJob = true;
  state_.connection = Connection::kClosed;
  Refresh();
}

void MainFormModel::SbFileNameClick() {
  if (state_.job != Job::kNone) return;  // the update has read the name already
  if (const auto file = dialogs_.OpenFile()) {
    imageFile_ = *file;
    view_.SetText(ControlId::kEdFile, imageFile_);
  }
}

void MainFormModel::BtUpdateClick() {
  if (state_.job != Job::kNone || state_.updateUnavailable) return;
  // Read now: the file name and the check box stay disabled until the update has ended.
  const std::string file = imageFile_;
  const bool skipIfNotNewer = view_.Checked(ControlId::kCbUpdate);
  StartJob(
      Job::kUpdate,
      [this, file, skipIfNotNewer] {
        OpenAdapterHooks hooks;
        hooks.deviceOpened = [this] {
          ui_.Run([this] {
            state_.updatePhase = UpdatePhase::kWriting;
            Refresh();
          });
        };
        // The result is not used: the procedure reports everything in the log.
        static_cast<void>(UpdateAdapter(session_, file, skipIfNotNewer, *updateBar_, hooks));
      },
      [this] {
        // The adapter the update reached has restarted (or was left in boot mode): a
        // connection made before is gone, so the window no longer shows one.
        if (state_.updatePhase == UpdatePhase::kWriting) state_.connection = Connection::kClosed;
      });
}

void MainFormModel::BtCancelClick() {
  // Sends nothing; a wait in progress ends at once.
  StopJob();
  if (state_.job != Job::kNone) state_.cancelledDuringJob = true;
  Refresh();
}

void MainFormModel::Clear1Click() {
  log_.LogClear();
}

void MainFormModel::LbSiteClick() {
  view_.OpenSite(kSiteUrl);
}

void MainFormModel::LbMailClick() {
  view_.OpenMail(kSupportMail);
}

void MainFormModel::BtLoadClick() {
  if (state_.job != Job::kNone) return;  // a job is using the table
  LoadIrCodesFromFile(ir_, dialogs_, log_);
}

void MainFormModel::BtSaveClick() {
  if (state_.job != Job::kNone) return;
  SaveIrCodesToFile(ir_, dialogs_, log_);
}

void MainFormModel::N2Click() {
  if (state_.job != Job::kNone) return;
  DeleteSelectedIrCommand(ir_.table, ir_.lists);
}

void MainFormModel::N1Click() {
  if (state_.job != Job::kNone) return;
  ResetIrLists(ir_.lists);
  ir_.known = true;  // an empty list is now what the user wants to save
}

void MainFormModel::LwKeysDblClick(int row, int column) {
  if (row < 0) return;
  PickForAssignmentColumn(column);
}

void MainFormModel::PickForAssignmentColumn(int column) {
  if (column != 1 && column != 2) return;  // the controls' own column takes none
  if (state_.job != Job::kNone) return;    // a read would overwrite the pick
  const int picked = view_.PickIrCode(catalogue_.Take().names);
  if (picked <= 0) return;
  const int row = view_.SelectedRow(ControlId::kLwKeys);
  if (row < 0) return;
  AssignIrCommand(catalogue_.controls(), static_cast<size_t>(row), column - 1,
                  static_cast<uint32_t>(picked - 1));
}

std::optional<Rgb> MainFormModel::LwKeysCustomDrawItem(int row) const {
  return RowBackgroundOf(ControlId::kLwKeys, row);
}

void MainFormModel::BtReadSettings1Click() {
  if (state_.connection != Connection::kOpen) return;
  StartJob(Job::kReadSettings, [this] {
    static_cast<void>(ReadSettingsFromAdapter(session_, settings_, ir_, *memoryBars_));
  });
}

void MainFormModel::BtSaveSettings1Click() {
  if (state_.connection != Connection::kOpen) return;
  StartJob(Job::kSaveSettings, [this] {
    static_cast<void>(SaveSettingsToAdapter(session_, settings_, ir_, *memoryBars_, *jobDialogs_));
  });
}

void MainFormModel::CbSetting7Change() {
  VideoInputCountChanged(settings_);
}

void MainFormModel::BtScanClick() {
  if (state_.connection != Connection::kOpen) return;
  const std::string frequency = view_.Text(ControlId::kCbFreq);
  StartJob(Job::kLearn, [this, frequency] {
    // The press first, then its name: a name the table cannot hold is asked for again, and
    // no name at all drops the press.
    const auto code = CaptureIrCode(session_, ir_, *jobDialogs_, frequency);
    if (!code) return;
    for (std::string typed;;) {
      const std::string name = jobDialogs_->InputBox("Введитя имя", "Имя: ", typed, kIrNameSize);
      if (name.empty()) return;
      const std::string problem = AddIrCommand(ir_, *code, name);
      if (problem.empty()) return;
      jobDialogs_->Message(problem);
      typed = name;
    }
  });
}

void MainFormModel::BtPlayClick() {
  if (state_.connection != Connection::kOpen) return;
  const bool irLed = view_.Checked(ControlId::kCbUseIrLed);
  StartJob(Job::kPlay,
           [this, irLed] { static_cast<void>(PlaySelectedIrCommand(session_, ir_, irLed)); });
}

void MainFormModel::EntryPicked(ControlId id, int entry) {
  if (id == ControlId::kLbIrCodesNames) {
    catalogue_.TakeSelection(IrCatalogue::Part::kNames, entry);
  } else if (id == ControlId::kCbIrCmdPowerOff) {
    catalogue_.TakeSelection(IrCatalogue::Part::kPowerOff, entry);
  } else if (const auto box = SettingBoxOf(id)) {
    settings_.TakePick(*box, entry);
    if (id == ControlId::kCbSetting7) CbSetting7Change();
  }
}

bool MainFormModel::FormCloseQuery() {
  if (state_.job == Job::kNone) {
    session_.busy.Lower();
    return true;
  }
  if (state_.closePending) return false;
  state_.closePending = true;
  if (WriteInProgress()) {
    // Stopping a write half-way would leave the adapter with half its memory: the window
    // stays until the write has ended, then closes itself.
    view_.ShowNotice(kCloseDuringWriteNotice);
    return false;
  }
  // A search (a connect's or an update's: nothing is written yet, and an adapter found
  // after the close must not be updated), a read, a learn or a play: stopped at its next
  // step, as Cancel stops it; nothing more is sent.
  StopJob();
  view_.Hide();
  return false;
}

bool MainFormModel::WriteInProgress() const {
  return state_.job == Job::kSaveSettings ||
         (state_.job == Job::kUpdate && state_.updatePhase == UpdatePhase::kWriting);
}

std::optional<std::string_view> MainFormModel::SessionEndQuery() {
  if (WriteInProgress()) return kSessionEndDuringWriteReason;
  if (state_.job != Job::kNone) StopJob();
  return std::nullopt;
}

}  // namespace zuno::form
