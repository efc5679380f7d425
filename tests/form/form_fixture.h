// The form model with a recording view, a queue for the window's thread, jobs that run in
// place (their end queued like a worker's) and the in-process adapter model on a simulated
// clock: no window, no emulator process, no timers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

#include "emulator/model/section_marks.h"
#include "manager/form/main_form_model.h"
#include "manager/update/image_file.h"
#include "testkit/model_harness.h"
#include "testkit/scripted_dialogs.h"
#include "testkit/temp_dir.h"

namespace zuno::test {

// Everything runs on the test's thread; what the model posts waits in a queue until Drain.
// While a job's work runs, the model sees it as another thread (onUi false), as a worker
// is: what the job shows is posted, not shown at once.
class QueueUi final : public form::UiThread {
 public:
  bool OnUiThread() const override { return onUi; }
  void Post(std::function<void()> work) override { queue.push_back(std::move(work)); }
  void Drain() {
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  std::deque<std::function<void()>> queue;
  bool onUi = true;

 protected:
  // A worker's call runs on the window's thread at once, as a sent message does.
  void CallAndWait(const std::function<void()>& work) override {
    const bool was = onUi;
    onUi = true;
    work();
    onUi = was;
  }
};

// Runs a job in place when it starts; its end is queued, as a worker's would be.
class InPlaceJobs final : public form::JobRunner {
 public:
  explicit InPlaceJobs(QueueUi& ui) : ui_(ui) {}
  bool Start(std::function<void()> work, std::function<void(const std::string&)> done) override {
    if (running) return false;
    running = true;
    std::string failure;
    ui_.onUi = false;
    try {
      work();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ui_.onUi = true;
    running = false;
    ui_.Post([done = std::move(done), failure] { done(failure); });
    return true;
  }
  bool running = false;

 private:
  QueueUi& ui_;
};

// The job's pump on the simulated clock; `onWait` plays a click that comes during a wait.
class SimJobPump final : public form::JobPump {
 public:
  explicit SimJobPump(emu::Micros& now) : now_(now) {}
  void WaitForEvents(uint32_t ms) override {
    now_ += emu::Micros{ms} * 1000;
    if (onWait) {
      auto once = std::move(onWait);
      onWait = nullptr;
      once();
    }
  }
  void Wake() override { ++wakes; }
  std::function<void()> onWait;
  int wakes = 0;

 private:
  emu::Micros& now_;
};

class NoHidDevices final : public HidBackend {
 public:
  std::vector<std::string> ListInterfaces() override { return {}; }
  std::unique_ptr<HidDevice> OpenForWrite(const std::string&) override { return nullptr; }
};

class ModelLibraries final : public form::AdapterLibraries {
 public:
  ModelLibraries(emu::AdapterModel& model, emu::Micros& now) : model_(model), now_(now) {}
  std::unique_ptr<HidAccess> BindHid() override {
    if (!hidPresent) return nullptr;
    if (!adapterPlugged)
      return std::make_unique<BackendHidAccess>(std::make_unique<NoHidDevices>());
    return std::make_unique<BackendHidAccess>(std::make_unique<ModelHidBackend>(model_, now_));
  }
  std::unique_ptr<UsbAccess> BindUsb() override {
    if (!usbPresent) return nullptr;
    return std::make_unique<ModelUsb>(model_, now_);
  }
  std::string HidLocation() const override { return "/opt/zuno/libzuno-hid.so"; }
  std::string UsbLocation() const override { return "/opt/zuno/libzorvo.so"; }
  bool hidPresent = true;
  bool usbPresent = true;
  bool adapterPlugged = true;

 private:
  emu::AdapterModel& model_;
  emu::Micros& now_;
};

class RecordingView final : public form::FormView {
 public:
  void ApplyStates(const form::ControlStates& s) override { states.push_back(s); }
  std::string Text(form::ControlId id) const override {
    const auto t = texts.find(id);
    if (t != texts.end()) return t->second;
    const form::ControlSpec& spec = form::Spec(id);  // as the window starts
    return spec.index >= 0 ? std::string(spec.items[static_cast<size_t>(spec.index)])
                           : std::string(spec.text);
  }
  bool Checked(form::ControlId id) const override {
    const auto c = checks.find(id);
    return c != checks.end() ? c->second : form::Spec(id).checked;
  }
  int SelectedRow(form::ControlId) const override { return selectedRow; }
  int CurrentColumn(form::ControlId) const override { return currentColumn; }
  void SetText(form::ControlId id, std::string_view text) override { texts[id] = text; }
  void ShowEntry(form::ControlId id, int entry) override { entries[id] = entry; }
  void ShowList(form::ControlId id, const std::vector<std::string>& items, int selected) override {
    lists[id] = {items, selected};
  }
  void ShowAssignments(const form::AssignmentRows& r) override { rows = r; }
  void ShowProgress(form::ControlId id, uint32_t maximum, uint32_t position) override {
    progress[id] = {maximum, position};
    ++progressShown;
  }
  LogLines& Memo() override { return memo; }
  int PickIrCode(const std::vector<std::string>& names) override {
    pickerNames = names;
    ++pickerOpened;
    return pick;
  }
  void OpenSite(std::string_view url) override { opened.emplace_back(url); }
  void OpenMail(std::string_view address) override { opened.emplace_back(address); }
  void ShowNotice(std::string_view text) override { notices.emplace_back(text); }
  void ShowFailure(std::string_view what) override { failures.emplace_back(what); }
  void Hide() override { hidden = true; }
  void Close() override { ++closes; }

  bool Enabled(form::ControlId id) const { return states.back().Enabled(id); }
  const std::vector<std::string>& Lines() const { return memo.lines(); }

  std::vector<form::ControlStates> states;
  std::map<form::ControlId, std::string> texts;
  std::map<form::ControlId, bool> checks;
  std::map<form::ControlId, int> entries;
  std::map<form::ControlId, std::pair<std::vector<std::string>, int>> lists;
  std::map<form::ControlId, std::pair<uint32_t, uint32_t>> progress;
  int progressShown = 0;
  form::AssignmentRows rows;
  MemoryLogLines memo;
  int selectedRow = -1;
  int currentColumn = -1;
  int pick = 0;
  int pickerOpened = 0;
  std::vector<std::string> pickerNames;
  std::vector<std::string> opened, notices, failures;
  bool hidden = false;
  int closes = 0;
};

class FormTest : public ::testing::Test {
 protected:
  FormTest() {
    WriteFile("data.bin",
              BuildImage({emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 6144)}));
  }
  void Create() {
    form.FormCreate(libraries);
    ui.Drain();
  }
  // A handler's click and the end of the job it started.
  void Click(void (form::MainFormModel::*handler)()) {
    (form.*handler)();
    ui.Drain();
  }
  void Connect() {
    Click(&form::MainFormModel::BtConnect1Click);
    ASSERT_EQ(form.state().connection, form::Connection::kOpen) << Joined();
  }
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir.File(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string Joined() const {
    std::string all;
    for (const auto& line : view.Lines()) all += line + "\n";
    return all;
  }

  TempDir dir;
  emu::Micros now = 0;
  emu::AdapterModel adapter{emu::ModelOptions{}, emu::AdapterState{}};
  ModelLibraries libraries{adapter, now};
  RecordingView view;
  ScriptedDialogs dialogs;
  QueueUi ui;
  InPlaceJobs jobs{ui};
  SimJobPump pump{now};
  SimClock clock{now};
  form::MainFormModel form{view, dialogs, dir.path(), {ui, jobs, pump, clock}};
};

}  // namespace zuno::test
