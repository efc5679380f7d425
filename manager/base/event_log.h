// The event log: three operations over an ordered list of text lines. Where the lines
// live (the window's text box, a terminal, a test's vector) is behind LogLines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuno {

class LogLines {
 public:
  virtual ~LogLines() = default;
  virtual bool Empty() const = 0;
  virtual void AddLine(std::string_view text) = 0;
  // Appends text to the last line, which exists, with no separator.
  virtual void ExtendLastLine(std::string_view text) = 0;
  virtual void Clear() = 0;
  // Appends to the last line, or starts the first one on an empty log. One operation, so
  // that lines kept on another thread answer it in one trip.
  virtual void Append(std::string_view text) {
    if (Empty()) {
      AddLine(text);
    } else {
      ExtendLastLine(text);
    }
  }
};

class EventLog {
 public:
  explicit EventLog(LogLines& lines) : lines_(lines) {}

  // Adds the text as a new last line.
  void LogLine(std::string_view text) { lines_.AddLine(text); }
  // Appends to the last line; on an empty log it starts the first line.
  void LogAppend(std::string_view text) { lines_.Append(text); }
  void LogClear() { lines_.Clear(); }

 private:
  LogLines& lines_;
};

// Lines kept in memory: for tests, and for front ends that show the log afterwards.
class MemoryLogLines final : public LogLines {
 public:
  bool Empty() const override { return lines_.empty(); }
  void AddLine(std::string_view text) override { lines_.emplace_back(text); }
  void ExtendLastLine(std::string_view text) override { lines_.back().append(text); }
  void Clear() override { lines_.clear(); }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace zuno
