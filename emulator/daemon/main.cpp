// zuno-adapter-emulator: the ZUNO adapter on a virtual USB cable.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cable/cable_client.h"
#include "emulator/daemon/daemon.h"
#include "emulator/model/device_words.h"
#include "emulator/model/section_marks.h"

namespace {

// Reads the command line of a program with three uses: serving the emulated adapter, writing a
// marked section file, and sending one control command to a running emulator. The first argument
// picks the use. For serving, the options fill a DaemonOptions that goes to RunDaemon, either in
// this process or in a forked child that reports back through a pipe. Some options set no field of
// their own but become control command texts in startupControls, kept in command-line order.
// Errors found here are printed by Fail and give exit status 2.
constexpr const char* kUsage =
    "usage: zuno-adapter-emulator --socket PATH --state FILE [options]\n"
    "       zuno-adapter-emulator section KIND -o FILE [--value N | --version MAJOR.MINOR] [--size "
    "BYTES]\n"
    "       zuno-adapter-emulator control PATH COMMAND...\n"
    "\n"
    "Serves an emulated ZUNO adapter on a Unix-domain socket (the virtual USB cable) and\n"
    "keeps what the adapter stores in FILE across runs.\n"
    "\n"
    "options:\n"
    "  --boot-mode              start as the boot-mode device instead of in HID mode\n"
    "  --cable-version N        the highest virtual cable version to speak (3; 1 or 2 for\n"
    "                           hosts tested against an older adapter side)\n"
    "  --reenumerate-ms N       delay from the boot-mode report to the boot-mode device (150)\n"
    "  --restart-ms N           delay from a loader start or reboot to the return (250)\n"
    "  --decoy-hid              also show a keyboard that cannot be opened for writing and a\n"
    "                           device with the adapter's vendor ID and another product ID\n"
    "  --wire-model             time every transfer on the cable as a full-speed USB link\n"
    "                           would\n"
    "  --usb-redir PATH         also be a USB device on a virtual machine's bus: listen on\n"
    "                           PATH for QEMU's usb-redir (-chardev socket,path=PATH)\n"
    "  --usb-redir-decoy PATH   the same for the decoy of the adapter's vendor (needs\n"
    "                           --decoy-hid)\n"
    "  --remote-delay-ms N      the simulated remote's button is pressed N ms into a learn (1000)\n"
    "  --remote-never           the remote's button is never pressed\n"
    "  --remote-pulses N        pulse words the remote produces (67)\n"
    "  --serial N               set the adapter's serial number\n"
    "  --bootloader-version X.Y set the version of the boot loader the adapter runs\n"
    "  --firmware-version X.Y   set the version of the firmware the adapter runs\n"
    "  --fault SPEC             inject a fault: KIND [VALUE] [times=N|always] [skip=N] "
    "[command=CODE],\n"
    "                           KIND one of no-answer, late MS, bad-header-crc, bad-data-crc,\n"
    "                           short, long, status VALUE (repeatable)\n"
    "  --unplug-after N         drop off the cable after N more commands\n"
    "  --no-return              do not come back after a loader start\n"
    "  --return-mode M          come back from a loader start reporting mode M\n"
    "  --control COMMAND        any control command, applied at start (repeatable)\n"
    "  --verbose                log what happens on standard error\n"
    "  --ready-fd N             write \"ready\" to descriptor N once the socket takes\n"
    "                           connections, then close it\n"
    "  --background             serve from a background process; return (printing its\n"
    "                           process number) once the socket takes connections\n"
    "\n"
    "section KINDs: ram-loader, update-loader, bootloader, firmware, eeprom\n"
    "control: sends one control command (docs/virtual-cable.md) to the emulator serving on\n"
    "PATH and prints its answer; the exit status is 0 when the answer starts with \"ok\".\n";

// Returns the exit status as well as printing, so a caller can write "return Fail(...)". The value
// 2 stays apart from the 1 that SendControl gives for an answer not starting with "ok".
int Fail(const std::string& message) {
  std::fprintf(stderr, "zuno-adapter-emulator: %s\n", message.c_str());
  return 2;
}

// Takes KIND from argv[2] and options from argv[3] on. The output file is opened only after every
// argument has passed, so a mistyped option leaves an existing file untouched.
int MakeSection(int argc, char** argv) {
  using zuno::emu::SectionKind;
  if (argc < 3) return Fail("section needs a KIND");
  const std::string kind = argv[2];
  // Has no initial value: each branch below must set it or return, and a new kind must do the
  // same.
  SectionKind k;
  // The default when neither --value nor --version is given. It stays 0 for bootloader, firmware
  // and eeprom.
  uint32_t value = 0;
  if (kind == "ram-loader") {
    k = SectionKind::kRamLoader;
    value = 4;
  } else if (kind == "update-loader") {
    k = SectionKind::kUpdateLoader;
    value = 2;
  } else if (kind == "bootloader") {
    k = SectionKind::kBootLoader;
  } else if (kind == "firmware") {
    k = SectionKind::kFirmware;
  } else if (kind == "eeprom") {
    k = SectionKind::kEeprom;
  } else {
    return Fail("unknown section kind '" + kind + "'");
  }
  std::string out;
  uint32_t size = 4096;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that comes last without its value matches no branch below and ends as
    // "unexpected".
    const bool hasValue = i + 1 < argc;
    if (a == "-o" && hasValue) {
      out = argv[++i];
    } else if (a == "--version" && hasValue) {
      auto v = zuno::emu::ParseVersionWord(argv[++i]);
      if (!v) return Fail("bad version");
      // Shares its variable with --value, so when both are given the later one on the command line
      // wins.
      value = *v;
    } else if (a == "--value" && hasValue) {
      auto v = zuno::emu::ParseNumber(argv[++i]);
      if (!v) return Fail("bad value");
      value = *v;
    } else if (a == "--size" && hasValue) {
      auto v = zuno::emu::ParseNumber(argv[++i]);
      // Both limits are allowed: 128 and 16777216 pass, 127 and 16777217 do not. The empty result
      // is tested first because *v must not be read without a value.
      if (!v || *v < 128 || *v > 16u * 1024 * 1024) return Fail("size must be 128 bytes to 16 MiB");
      size = *v;
    } else {
      return Fail("unexpected '" + a + "'");
    }
  }
  if (out.empty()) return Fail("section needs -o FILE");
  const auto bytes = zuno::emu::MakeMarkedSection({k, value}, size);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in its failed state and makes the write do nothing, so a path
  // that cannot be opened is caught here too.
  if (!file) return Fail("cannot write " + out);
  return 0;
}

}  // namespace

// Sends one control command to a running emulator: what scripts use to drive it.
int SendControl(int argc, char** argv) {
  if (argc < 4) return Fail("control needs the socket PATH and a COMMAND");
  std::string command = argv[3];
  // Joins the remaining words with single spaces, so "control PATH fault late 50" and "control
  // PATH 'fault late 50'" both send "fault late 50".
  for (int i = 4; i < argc; ++i) command += std::string(" ") + argv[i];
  zuno::cable::CableClient client(argv[2]);
  const auto answer = client.Control(command);
  // No answer gives status 2, so a script can tell it from an answer that does not start with
  // "ok", which gives 1.
  if (!answer) return Fail(std::string("no emulator answers on ") + argv[2]);
  std::printf("%s\n", answer->c_str());
  // rfind with position 0 matches only at the very start, so this is a prefix test: "ok 5" gives
  // 0, "not ok" gives 1.
  return answer->rfind("ok", 0) == 0 ? 0 : 1;
}

// Serves from a child process and returns once its socket takes connections, printing the
// child's process number: a shell can go straight on to use the emulator.
int RunInBackground(zuno::emu::DaemonOptions o) {
  int ready[2];
  // The child holds the write end and the parent reads. The parent must close its own copy of the
  // write end before reading, or it would never see end of file if the child died early.
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail("cannot make a pipe");
  const pid_t child = ::fork();
  if (child < 0) return Fail("cannot start the background process");
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    // Nothing of the shell's is held once it goes on (a caller reading our output would
    // wait for the server to end): standard error goes too once the socket is ready,
    // unless --verbose keeps the log there.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The descriptor is opened for reading and writing because it replaces both standard input and
    // standard output.
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    // Until the socket is ready standard error stays open, so startup errors still reach the
    // caller.
    o.releaseStderrWhenReady = !o.verbose;
    o.readyFd = ready[1];
    ::_exit(zuno::emu::RunDaemon(o));
  }
  ::close(ready[1]);
  // Zero-filled and read one byte short of its size, so the text always ends in a null. "ready"
  // and its newline take 6 of the 7 usable bytes.
  char answer[8] = {};
  ssize_t n;
  do {
    // A signal can interrupt the wait before any data comes; only that error is retried.
    n = ::read(ready[0], answer, sizeof answer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // A result of 0 means the write end was closed with nothing written, as happens when RunDaemon
  // returns before it is ready.
  if (n <= 0 || std::strncmp(answer, "ready", 5) != 0) {
    // Collects the ended child so that no zombie is left. The status itself is not used, as the
    // caller gets 2 in any case.
    int status = 0;
    ::waitpid(child, &status, 0);
    return Fail("the emulator stopped before it was ready");
  }
  // Because the child called setsid, this number is also its session and process group number.
  std::printf("%d\n", static_cast<int>(child));
  return 0;
}

int main(int argc, char** argv) {
  // The subcommands count only as the first argument; after an option the same word is rejected as
  // unexpected.
  if (argc >= 2 && std::strcmp(argv[1], "section") == 0) return MakeSection(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "control") == 0) return SendControl(argc, argv);

  zuno::emu::DaemonOptions o;
  bool background = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    // Captures i by reference, so reading the value also steps the loop past it. A missing or
    // malformed number gives an empty result, which each caller must test before use.
    auto number = [&](const char* what) -> std::optional<uint32_t> {
      if (!hasValue) return std::nullopt;
      auto v = zuno::emu::ParseNumber(argv[++i]);
      if (!v) Fail(std::string("bad number for ") + what);
      return v;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--socket" && hasValue) {
      o.socketPath = argv[++i];
    } else if (a == "--usb-redir" && hasValue) {
      o.usbRedirPath = argv[++i];
    } else if (a == "--usb-redir-decoy" && hasValue) {
      o.usbRedirDecoyPath = argv[++i];
    } else if (a == "--state" && hasValue) {
      o.statePath = argv[++i];
    } else if (a == "--cable-version") {
      const auto v = number("--cable-version");
      // The range check also makes the narrowing to uint16_t below lossless.
      if (!v || *v < 1 || *v > 3) return Fail("--cable-version takes 1, 2 or 3");
      o.cableVersion = static_cast<uint16_t>(*v);
    } else if (a == "--boot-mode") {
      o.model.startInBootMode = true;
    } else if (a == "--decoy-hid") {
      o.model.decoyHidDevices = true;
    } else if (a == "--wire-model") {
      o.wireModel = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--remote-never") {
      o.model.remoteNeverPressed = true;
    } else if (a == "--no-return") {
      // Passed on as a control command, which the daemon applies before serving.
      o.startupControls.push_back("no-return");
    } else if (a == "--reenumerate-ms") {
      auto v = number("--reenumerate-ms");
      if (!v) return 2;
      // Scales milliseconds by 1000: 150 is stored as 150000. The two delays below do the same.
      o.model.reenumerateDelay = zuno::emu::Micros{*v} * 1000;
    } else if (a == "--restart-ms") {
      auto v = number("--restart-ms");
      if (!v) return 2;
      o.model.restartDelay = zuno::emu::Micros{*v} * 1000;
    } else if (a == "--remote-delay-ms") {
      auto v = number("--remote-delay-ms");
      if (!v) return 2;
      o.model.remoteDelay = zuno::emu::Micros{*v} * 1000;
    } else if (a == "--remote-pulses") {
      auto v = number("--remote-pulses");
      if (!v || *v > 2000) return Fail("--remote-pulses takes 0 to 2000");
      o.model.remotePulseWords = *v;
    } else if (a == "--serial" && hasValue) {
      o.startupControls.push_back(std::string("set-serial ") + argv[++i]);
    } else if ((a == "--bootloader-version" || a == "--firmware-version") && hasValue) {
      // Parsed here so that a malformed version stops the program before it serves; the command
      // then carries the parsed word in decimal, not the MAJOR.MINOR text.
      auto v = zuno::emu::ParseVersionWord(argv[++i]);
      if (!v) return Fail("versions are written MAJOR.MINOR");
      o.startupControls.push_back(
          (a == "--bootloader-version" ? "set-bootloader-version " : "set-firmware-version ") +
          std::to_string(*v));
    } else if (a == "--fault" && hasValue) {
      // The whole SPEC must be one shell argument: --fault "late 50 times=2" becomes "fault late
      // 50 times=2". Its content is not checked here.
      o.startupControls.push_back(std::string("fault ") + argv[++i]);
    } else if (a == "--unplug-after" && hasValue) {
      o.startupControls.push_back(std::string("unplug-after ") + argv[++i]);
    } else if (a == "--return-mode" && hasValue) {
      o.startupControls.push_back(std::string("return-mode ") + argv[++i]);
    } else if (a == "--ready-fd") {
      auto v = number("--ready-fd");
      if (!v || *v > 1024) return Fail("--ready-fd takes a descriptor number");
      o.readyFd = static_cast<int>(*v);
    } else if (a == "--background") {
      background = true;
    } else if (a == "--control" && hasValue) {
      o.startupControls.push_back(argv[++i]);
    } else {
      // Also reached by a known option whose required value is missing.
      std::fputs(kUsage, stderr);
      return Fail("unexpected argument '" + a + "'");
    }
  }
  // Tests for empty text, so --state "" is refused just like a missing --state.
  if (o.socketPath.empty() || o.statePath.empty()) {
    std::fputs(kUsage, stderr);
    return Fail("--socket and --state are required");
  }
  // Checked after the loop so that the two options may come in either order.
  if (!o.usbRedirDecoyPath.empty() && !o.model.decoyHidDevices) {
    return Fail("--usb-redir-decoy needs --decoy-hid");
  }
  // The fork comes after all argument checks, so those errors are reported by the foreground
  // process with its own exit status.
  if (background) return RunInBackground(o);
  return zuno::emu::RunDaemon(o);
}
