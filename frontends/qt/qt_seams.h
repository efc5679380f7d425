// The core's seams for the Qt window: the event log over the Memo text box, progress bars,
// the clock and the dialogs.
#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QWidget>
#include <algorithm>

#include "manager/base/dialogs.h"
#include "manager/base/event_log.h"
#include "manager/base/seams.h"

namespace zuno {

// The log's lines are the Memo's lines; what the user typed into the last line is part of
// it, and LogAppend extends it.
class MemoLogLines final : public LogLines {
 public:
  explicit MemoLogLines(QPlainTextEdit* memo) : memo_(memo) {}
  bool Empty() const override;
  void AddLine(std::string_view text) override;
  void ExtendLastLine(std::string_view text) override;
  void Clear() override;

 private:
  QPlainTextEdit* memo_;
};

// Keeps its own position: a bar ignores values beyond its maximum, and the callers add to
// the position they set last.
class QtProgressBar final : public ProgressBar {
 public:
  explicit QtProgressBar(QProgressBar* bar) : bars_{bar, nullptr} {}
  QtProgressBar(QProgressBar* first, QProgressBar* second) : bars_{first, second} {}
  void SetMaximum(uint32_t maximum) override;
  void SetPosition(uint32_t position) override;
  uint32_t Position() const override { return position_; }

 private:
  QProgressBar* bars_[2];
  uint32_t position_ = 0;
};

class QtClock final : public Clock {
 public:
  QtClock() { timer_.start(); }
  uint32_t TickCount() override { return static_cast<uint32_t>(timer_.elapsed()); }
  void Sleep(uint32_t ms) override;

 private:
  QElapsedTimer timer_;
};

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* owner = nullptr) : owner_(owner) {}
  void setOwner(QWidget* owner) { owner_ = owner; }
  void Message(std::string_view text) override;
  void ErrorMessage(std::string_view text, std::string_view detail) override;
  bool AskOkCancel(std::string_view text, std::string_view caption) override;
  std::optional<std::string> OpenFile() override;
  std::optional<std::string> SaveFile() override;
  std::string InputBox(std::string_view caption, std::string_view prompt, std::string_view initial,
                       size_t maxLength) override;

 private:
  QWidget* owner_;
};

inline QString ToQt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace zuno
