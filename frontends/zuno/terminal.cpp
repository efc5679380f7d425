#include "frontends/zuno/terminal.h"

#include <algorithm>
#include <cstdlib>

#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/host.h"
#include "manager/app/connect_adapter.h"
#include "platform/program_folder.h"

namespace zuno::cli {
namespace {

std::atomic<bool> gInterrupted{false};

std::atomic<bool> gCancelled{false};  // a Ctrl-C that stopped the command
std::atomic<bool> gProtected{false};  // the adapter's memory was being written
Verbosity gVerbosity = Verbosity::kNormal;

void OnInterrupt() {
  gInterrupted = true;
}

}  // namespace

TerminalLogLines::TerminalLogLines(std::FILE* out) : out_(out), terminal_(host::IsTerminal(out)) {}

void SetVerbosity(Verbosity verbosity) {
  gVerbosity = verbosity;
}

Verbosity CurrentVerbosity() {
  return gVerbosity;
}

void TerminalLogLines::Write(std::string_view text) {
  if (gVerbosity == Verbosity::kQuiet) return;
  EraseBar();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void TerminalLogLines::AddLine(std::string_view text) {
  EndLine();
  Write(text);
  any_ = open_ = true;
  openColumns_ = TextColumns(text);
}

void TerminalLogLines::ExtendLastLine(std::string_view text) {
  Write(text);
  open_ = true;
  openColumns_ += TextColumns(text);
}

void TerminalLogLines::EndLine() {
  if (!open_) return;
  Write("\n");
  open_ = false;
  openColumns_ = 0;
}

void TerminalLogLines::DrawBar(uint32_t position, uint32_t maximum) {
  if (!terminal_ || gVerbosity == Verbosity::kQuiet) return;
  constexpr int kWidth = 40;
  const uint64_t filled = uint64_t{std::min(position, maximum)} * kWidth / maximum;
  std::string bar = "\r\033[K  [";
  for (int i = 0; i < kWidth; ++i) bar += static_cast<uint64_t>(i) < filled ? '#' : '.';
  bar += "] " + std::to_string(uint64_t{std::min(position, maximum)} * 100 / maximum) + "%";
  if (!barShown_) {
    std::fputc('\n', out_);  // the bar takes the row below the open line
    barShown_ = true;
  }
  std::fwrite(bar.data(), 1, bar.size(), out_);
  std::fflush(out_);
}

void TerminalLogLines::EraseBar() {
  if (!barShown_) return;
  barShown_ = false;
  // Clear the bar's row, then go back to the end of the open line above it.
  std::fprintf(out_, "\r\033[K\033[A\033[%zuG", openColumns_ + 1);
  std::fflush(out_);
}

void TerminalPump::BetweenSteps() {
  if (!gInterrupted.exchange(false)) return;
  if (protect_) {
    if (!told_) {
      told_ = true;
      std::fprintf(stderr,
                   "\nzuno: the adapter's memory is being written; this finishes first. "
                   "Stopped half-way, the adapter would be left without working firmware or "
                   "settings.\n");
    }
    return;
  }
  gCancelled = true;
  if (busy_ != nullptr) busy_->Lower();
}

void TerminalPump::WaitForEvents(uint32_t maxMs) {
  host::SleepMs(maxMs);
  BetweenSteps();
}

MessagePump::WaitEnd TerminalPump::WaitUntilReadable(int fd, uint32_t maxMs,
                                                     const std::function<bool()>& stop) {
  const host::Wait ready = host::WaitReadable(fd, maxMs);
  if (ready == host::Wait::kUnsupported) return WaitEnd::kUnsupported;
  BetweenSteps();
  if (stop()) return WaitEnd::kStopped;
  return ready == host::Wait::kReadable ? WaitEnd::kReadable : WaitEnd::kTimeout;
}

bool WasInterrupted() {
  // A Ctrl-C that no wait saw yet still ends the run as stopped, unless it came while the
  // adapter was written and the write went on to its end.
  return gCancelled || (gInterrupted && !gProtected);
}

void TerminalPump::ProtectWrites() {
  protect_ = true;
  gProtected = true;
}

void InstallInterruptHandler() {
  host::CatchInterrupt(OnInterrupt);
}

Session::~Session() {
  lines.EndLine();
  if (!opened || session.link() == nullptr) return;
  // The system's words on the transfer that failed last; a time-out is what the log's own
  // line already says.
  const AccessResult& failure = session.link()->lastFailure();
  if (!failure.ok() && !failure.detail.empty())
    std::fprintf(stderr, "zuno: USB: %s\n", AccessReason(failure).c_str());
}

Result Session::Connect() {
  const Result result = ConnectAdapter(session, RamLoaderPath(ProgramFolder()), bar, Hooks());
  if (gVerbosity == Verbosity::kVerbose && session.usb() != nullptr) {
    // Which system device the adapter was reached through, when the library names one.
    if (const std::string name = session.usb()->DeviceName(); !name.empty()) {
      lines.EndLine();
      std::fprintf(stderr, "zuno: USB device %s\n", name.c_str());
    }
  }
  return result;
}

std::unique_ptr<Session> OpenSession(std::FILE* out) {
  auto s = std::make_unique<Session>(out);
  const std::string folder = ProgramFolder();
  // Without either library nothing of the adapter can be done: say which file is missing
  // and where it was looked for, and stop.
  bool missing = false;
  std::string lookedAt;
  if (auto hid = host::LoadHid(folder, &lookedAt)) {
    s->session.BindHid(std::move(hid));
  } else {
    std::fprintf(stderr, "Ошибка!!! Отсутсвует библиотека HID.DLL (%s)\n", lookedAt.c_str());
    missing = true;
  }
  if (auto usb = host::LoadUsb(folder, &lookedAt)) {
    s->session.BindUsb(std::move(usb));
  } else {
    std::fprintf(stderr, "Ошибка!!! Отсутсвует библиотека Zorvo.dll (%s)\n", lookedAt.c_str());
    missing = true;
  }
  if (missing) return nullptr;
  if (gVerbosity == Verbosity::kVerbose) {
    std::fprintf(stderr, "zuno: run-time libraries from %s\n", folder.c_str());
    if (const char* socket = std::getenv("ZUNO_EMULATOR"); socket != nullptr && *socket != '\0')
      std::fprintf(stderr, "zuno: the adapter emulator at %s (ZUNO_EMULATOR)\n", socket);
    if (const char* path = std::getenv("ZUNO_USB_PATH"); path != nullptr && *path != '\0')
      std::fprintf(stderr, "zuno: USB access path %s (ZUNO_USB_PATH)\n", path);
  }
  InstallInterruptHandler();
  return s;
}

}  // namespace zuno::cli
