// Starts zuno-adapter-emulator as its own process on a private socket and state file,
// and stops it at the end of the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cable/cable_client.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace zuno::test {

class EmulatorProcess {
 public:
  explicit EmulatorProcess(std::vector<std::string> options = {}, std::string socketPath = {})
      : options_(std::move(options)), socketPath_(std::move(socketPath)) {}
  ~EmulatorProcess() { Stop(); }
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Starts the emulator (again, on the same state file) and waits until it answers.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {ZUNO_EMULATOR_BIN, "--socket", socketPath(), "--state",
                                     statePath()};
    args.insert(args.end(), options_.begin(), options_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 500; ++i) {
      cable::CableClient probe(socketPath());
      if (probe.EnsureConnected()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Stops it as a user would (SIGTERM); returns its exit status, or -1.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }
  std::string socketPath() const {
    return socketPath_.empty() ? dir_.File("cable.sock") : socketPath_;
  }
  std::string statePath() const { return dir_.File("adapter.state"); }
  const TempDir& dir() const { return dir_; }

  // A control command on a connection of its own.
  std::string Control(const std::string& command) const {
    cable::CableClient c(socketPath());
    return c.Control(command).value_or("error: no emulator");
  }

 private:
  TempDir dir_;
  std::vector<std::string> options_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

}  // namespace zuno::test
