// The window's thread as the form model sees it: work posted as a window message to the
// main window, and calls from the job's thread sent to it (the sender waits while the
// window's message loop, or a modal dialog's, carries it out).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "manager/form/ui_thread.h"

namespace zuno::win32 {

inline constexpr UINT kPostedWork = WM_APP + 1;
inline constexpr UINT kSentWork = WM_APP + 2;

class Win32UiThread final : public form::UiThread {
 public:
  Win32UiThread() : threadId_(::GetCurrentThreadId()) {}
  void SetWindow(HWND window) { window_ = window; }
  bool OnUiThread() const override { return ::GetCurrentThreadId() == threadId_; }
  void Post(std::function<void()> work) override {
    auto* posted = new std::function<void()>(std::move(work));
    if (!::PostMessageW(window_, kPostedWork, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
  }
  // For the window procedure: runs what kPostedWork or kSentWork carries.
  static void RunPosted(LPARAM lParam) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
    (*work)();
  }
  static void RunSent(LPARAM lParam) {
    (*reinterpret_cast<const std::function<void()>*>(lParam))();
  }

 protected:
  void CallAndWait(const std::function<void()>& work) override {
    ::SendMessageW(window_, kSentWork, 0, reinterpret_cast<LPARAM>(&work));
  }

 private:
  DWORD threadId_;
  HWND window_ = nullptr;
};

// The job thread's pump: each wait sleeps on an event that Wake() sets.
class Win32JobPump final : public form::JobPump {
 public:
  Win32JobPump() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Win32JobPump() override {
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  Win32JobPump(const Win32JobPump&) = delete;
  Win32JobPump& operator=(const Win32JobPump&) = delete;
  void WaitForEvents(uint32_t maxMs) override {
    if (event_ == nullptr) {
      ::Sleep(maxMs);
    } else {
      ::WaitForSingleObject(event_, maxMs);
    }
  }
  void Wake() override {
    if (event_ != nullptr) ::SetEvent(event_);
  }

 private:
  HANDLE event_;
};

}  // namespace zuno::win32
