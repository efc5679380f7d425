// The window's controls as an adapter job on the worker thread sees them: every call is
// carried out on the window's thread, in the order the job made it. Writes are posted and
// the job goes on; reads and questions wait for their answer. Called on the window's
// thread itself, each goes straight through.
#pragma once

#include <QObject>
#include <QThread>
#include <exception>
#include <functional>
#include <type_traits>

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/base/seams.h"
#include "manager/ircodes/ir_controls.h"
#include "manager/settings/settings_controls.h"

namespace zuno {

class GuiThread {
 public:
  // `context` lives on the window's thread; every call goes through its event queue.
  explicit GuiThread(QObject* context) : context_(context) {}

  bool onGuiThread() const { return QThread::currentThread() == context_->thread(); }

  // Carries `work` out on the window's thread and waits for it. What it throws is thrown
  // again here, on the job's thread, never into the window's event loop.
  template <typename Work>
  auto Call(Work work) const -> decltype(work()) {
    using R = decltype(work());
    if (onGuiThread()) return work();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      QMetaObject::invokeMethod(
          context_,
          [&failure, &work] {
            try {
              work();
            } catch (...) {
              failure = std::current_exception();
            }
          },
          Qt::BlockingQueuedConnection);
      if (failure) std::rethrow_exception(failure);
    } else {
      R result{};
      QMetaObject::invokeMethod(
          context_,
          [&result, &failure, &work] {
            try {
              result = work();
            } catch (...) {
              failure = std::current_exception();
            }
          },
          Qt::BlockingQueuedConnection);
      if (failure) std::rethrow_exception(failure);
      return result;
    }
  }

  // Carries `work` out on the window's thread, after everything asked before it.
  void Post(std::function<void()> work) const {
    if (onGuiThread()) {
      work();
    } else {
      QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }
  }

 private:
  QObject* context_;
};

class GuiLogLines final : public LogLines {
 public:
  GuiLogLines(const GuiThread& gui, LogLines& lines) : gui_(gui), lines_(lines) {}
  bool Empty() const override {
    return gui_.Call([this] { return lines_.Empty(); });
  }
  void AddLine(std::string_view text) override {
    gui_.Post([this, t = std::string(text)] { lines_.AddLine(t); });
  }
  void ExtendLastLine(std::string_view text) override {
    gui_.Post([this, t = std::string(text)] { lines_.ExtendLastLine(t); });
  }
  void Clear() override {
    gui_.Post([this] { lines_.Clear(); });
  }

 private:
  const GuiThread& gui_;
  LogLines& lines_;
};

// Keeps the position the job set last, so that reading it needs no trip to the window.
class GuiProgressBar final : public ProgressBar {
 public:
  GuiProgressBar(const GuiThread& gui, ProgressBar& bar) : gui_(gui), bar_(bar) {}
  void SetMaximum(uint32_t maximum) override {
    gui_.Post([this, maximum] { bar_.SetMaximum(maximum); });
  }
  void SetPosition(uint32_t position) override {
    position_ = position;
    gui_.Post([this, position] { bar_.SetPosition(position); });
  }
  uint32_t Position() const override { return position_; }
  // Before a job starts: the job goes on from where the bar stands.
  void Sync() { position_ = bar_.Position(); }

 private:
  const GuiThread& gui_;
  ProgressBar& bar_;
  uint32_t position_ = 0;
};

class GuiStringList final : public StringList {
 public:
  GuiStringList(const GuiThread& gui, StringList& list) : gui_(gui), list_(list) {}
  size_t Count() const override {
    return gui_.Call([this] { return list_.Count(); });
  }
  std::string At(size_t index) const override {
    return gui_.Call([this, index] { return list_.At(index); });
  }
  void Clear() override {
    gui_.Post([this] { list_.Clear(); });
  }
  void Add(std::string_view text) override {
    gui_.Post([this, t = std::string(text)] { list_.Add(t); });
  }
  void Delete(size_t index) override {
    gui_.Post([this, index] { list_.Delete(index); });
  }
  int Selected() const override {
    return gui_.Call([this] { return list_.Selected(); });
  }
  void Select(int index) override {
    gui_.Post([this, index] { list_.Select(index); });
  }

 private:
  const GuiThread& gui_;
  StringList& list_;
};

class GuiAssignmentList final : public AssignmentList {
 public:
  GuiAssignmentList(const GuiThread& gui, AssignmentList& list) : gui_(gui), list_(list) {}
  size_t Rows() const override {
    return gui_.Call([this] { return list_.Rows(); });
  }
  std::string Caption(size_t row) const override {
    return gui_.Call([this, row] { return list_.Caption(row); });
  }
  uint32_t Data(size_t row) const override {
    return gui_.Call([this, row] { return list_.Data(row); });
  }
  void SetData(size_t row, uint32_t data) override {
    gui_.Post([this, row, data] { list_.SetData(row, data); });
  }
  std::string Text(size_t row, int set) const override {
    return gui_.Call([this, row, set] { return list_.Text(row, set); });
  }
  void SetText(size_t row, int set, std::string_view text) override {
    gui_.Post([this, row, set, t = std::string(text)] { list_.SetText(row, set, t); });
  }
  void BeginUpdate() override {
    gui_.Post([this] { list_.BeginUpdate(); });
  }
  void EndUpdate() override {
    gui_.Post([this] { list_.EndUpdate(); });
  }

 private:
  const GuiThread& gui_;
  AssignmentList& list_;
};

class GuiSettingsControls final : public SettingsControls {
 public:
  GuiSettingsControls(const GuiThread& gui, SettingsControls& controls)
      : gui_(gui), controls_(controls) {}
  int Entry(SettingBox box) const override {
    return gui_.Call([this, box] { return controls_.Entry(box); });
  }
  void SetEntry(SettingBox box, int entry) override {
    gui_.Post([this, box, entry] { controls_.SetEntry(box, entry); });
  }
  std::string EntryText(SettingBox box) const override {
    return gui_.Call([this, box] { return controls_.EntryText(box); });
  }
  void SetEnabled(SettingBox box, bool enabled) override {
    gui_.Post([this, box, enabled] { controls_.SetEnabled(box, enabled); });
  }

 private:
  const GuiThread& gui_;
  SettingsControls& controls_;
};

class GuiDialogs final : public Dialogs {
 public:
  GuiDialogs(const GuiThread& gui, Dialogs& dialogs) : gui_(gui), dialogs_(dialogs) {}
  void Message(std::string_view text) override {
    gui_.Call([this, t = std::string(text)] { dialogs_.Message(t); });
  }
  void ErrorMessage(std::string_view text, std::string_view detail) override {
    gui_.Call(
        [this, t = std::string(text), d = std::string(detail)] { dialogs_.ErrorMessage(t, d); });
  }
  bool AskOkCancel(std::string_view text, std::string_view caption) override {
    return gui_.Call([this, t = std::string(text), c = std::string(caption)] {
      return dialogs_.AskOkCancel(t, c);
    });
  }
  std::optional<std::string> OpenFile() override {
    return gui_.Call([this] { return dialogs_.OpenFile(); });
  }
  std::optional<std::string> SaveFile() override {
    return gui_.Call([this] { return dialogs_.SaveFile(); });
  }
  std::string InputBox(std::string_view caption, std::string_view prompt, std::string_view initial,
                       size_t maxLength) override {
    return gui_.Call([this, c = std::string(caption), p = std::string(prompt),
                      i = std::string(initial),
                      maxLength] { return dialogs_.InputBox(c, p, i, maxLength); });
  }

 private:
  const GuiThread& gui_;
  Dialogs& dialogs_;
};

}  // namespace zuno
