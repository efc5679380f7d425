/*
 * Runs the core from a terminal, with growing log lines and Ctrl-C as cancel. The signal handler
 * only sets a flag; the pump later takes it and lowers the watched busy flag. OpenSession binds
 * whichever libraries load, then installs the handler.
 */
#include "tools/zuno/terminal.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "manager/link/library_binding.h"
#include "platform/process/dl_library_loader.h"
#include "platform/process/program_folder.h"

namespace zuno::cli {
namespace {

std::atomic<bool> gInterrupted{false};

void OnInterrupt(int) { gInterrupted = true; }

}  // namespace

void TerminalLogLines::AddLine(std::string_view text) {
  // The newline is held back until here, so "Step" extended by "OK" stays one line.
  EndLine();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  any_ = open_ = true;
}

void TerminalLogLines::ExtendLastLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  open_ = true;
}

void TerminalLogLines::EndLine() {
  if (!open_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_ = false;
}

void TerminalPump::Pump() {
  // The exchange comes first, so a press is used up even with no busy flag watched.
  if (gInterrupted.exchange(false) && busy_ != nullptr) busy_->Lower();
}

void TerminalPump::WaitForEvents(uint32_t maxMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(maxMs));
  Pump();
}

void InstallInterruptHandler() {
  // Zeroed flags leave out SA_RESTART, so Ctrl-C can make a blocking call fail with EINTR.
  struct sigaction sa{};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

std::unique_ptr<Session> OpenSession() {
  // Built on the heap because the pump keeps the address of manager.busy.
  auto s = std::make_unique<Session>();
  DlLibraryLoader loader;
  const std::string folder = ProgramFolder();
  std::unique_ptr<BoundHidLibrary> hid;
  std::unique_ptr<BoundUsbLibrary> usb;
  if (LoadHidLibrary(loader, folder, &hid)) {
    s->manager.BindHid(std::move(hid));
  } else {
    std::fprintf(stderr, "Ошибка!!! Отсутсвует библиотека HID.DLL (%s/%s)\n", folder.c_str(),
                 kHidLibraryFile);
  }
  if (LoadUsbLibrary(loader, folder, &usb)) {
    s->manager.BindUsb(std::move(usb));
  } else {
    std::fprintf(stderr, "Ошибка!!! Отсутсвует библиотека Zorvo.dll (%s/%s)\n", folder.c_str(),
                 kUsbLibraryFile);
  }
  InstallInterruptHandler();
  return s;
}

}  // namespace zuno::cli
