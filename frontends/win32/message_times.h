// Where the window's thread spends its time, message by message, when the environment's
// ZUNO_MESSAGE_TIMES names a file: each message the loop dispatches and each one the main
// window handles (sent ones included, which the loop never sees) is timed, and at exit the
// file gets, per kind (what handled it, the window's class, the message), the count, the
// total and the longest, and the twenty longest single ones with their times since the
// start. Nothing is timed without it. A window answers another thread's message only
// between two of its own: the longest of them is its longest answer.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zuno::win32 {

class MessageTimes {
 public:
  static MessageTimes& Instance() {
    static MessageTimes times;
    return times;
  }
  bool Enabled() const { return !file_.empty(); }

  // Times one message from its construction to its destruction.
  class Scope {
   public:
    Scope(const char* what, HWND window, UINT message)
        : what_(what), window_(window), message_(message) {
      if (Instance().Enabled()) ::QueryPerformanceCounter(&start_);
    }
    ~Scope() {
      if (!Instance().Enabled()) return;
      LARGE_INTEGER end;
      ::QueryPerformanceCounter(&end);
      Instance().Record(what_, window_, message_, start_, end);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const char* what_;
    HWND window_;
    UINT message_;
    LARGE_INTEGER start_{};
  };

  ~MessageTimes() { Write(); }
  MessageTimes(const MessageTimes&) = delete;
  MessageTimes& operator=(const MessageTimes&) = delete;

 private:
  MessageTimes() {
    char path[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableA("ZUNO_MESSAGE_TIMES", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    file_ = path;
    ::QueryPerformanceFrequency(&frequency_);
    ::QueryPerformanceCounter(&origin_);
  }

  struct Kind {
    unsigned count = 0;
    double total = 0;
    double longest = 0;
  };
  struct Single {
    double ms;
    double at;
    std::string kind;
  };

  double Ms(LONGLONG ticks) const {
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency_.QuadPart);
  }

  void Record(const char* what, HWND window, UINT message, LARGE_INTEGER start, LARGE_INTEGER end) {
    char cls[64] = {};
    if (window == nullptr || ::GetClassNameA(window, cls, sizeof cls) == 0) cls[0] = '-';
    char name[160];
    std::snprintf(name, sizeof name, "%s %s 0x%04X", what, cls, message);
    const double ms = Ms(end.QuadPart - start.QuadPart);
    Kind& kind = kinds_[name];
    ++kind.count;
    kind.total += ms;
    kind.longest = std::max(kind.longest, ms);
    longest_.push_back({ms, Ms(start.QuadPart - origin_.QuadPart), name});
    std::sort(longest_.begin(), longest_.end(),
              [](const Single& a, const Single& b) { return a.ms > b.ms; });
    if (longest_.size() > 20) longest_.pop_back();
  }

  void Write() const {
    if (file_.empty()) return;
    FILE* out = std::fopen(file_.c_str(), "w");
    if (out == nullptr) return;
    std::vector<std::pair<std::string, Kind>> kinds(kinds_.begin(), kinds_.end());
    std::sort(kinds.begin(), kinds.end(),
              [](const auto& a, const auto& b) { return a.second.longest > b.second.longest; });
    std::fprintf(out, "kind (what, class, message): count, total ms, longest ms\n");
    for (const auto& [name, kind] : kinds)
      std::fprintf(out, "%s: %u, %.1f, %.2f\n", name.c_str(), kind.count, kind.total, kind.longest);
    std::fprintf(out, "\nthe longest single ones: ms, at ms, kind\n");
    for (const Single& single : longest_)
      std::fprintf(out, "%.2f, %.0f, %s\n", single.ms, single.at, single.kind.c_str());
    std::fclose(out);
  }

  std::string file_;
  LARGE_INTEGER frequency_{};
  LARGE_INTEGER origin_{};
  std::map<std::string, Kind> kinds_;
  std::vector<Single> longest_;
};

}  // namespace zuno::win32
