// Runs a program of the build with arguments (no shell) and collects its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zuno::test {

struct ProgramRun {
  // Stays -1 when the pipes or the process could not be made; a program ended by a signal gives -1
  // as well.
  int exitStatus = -1;
  std::string out;
  std::string err;

  // Trailing newlines are dropped first, so "a\nb\n\n" gives "b". Output of a single line comes
  // back whole, and empty output as an empty string.
  std::string LastLine() const {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    const size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

inline ProgramRun RunProgram(const std::string& program, std::vector<std::string> args,
                             const std::vector<std::string>& extraEnv = {}) {
  ProgramRun run;
  int outPipe[2], errPipe[2];
  // With O_CLOEXEC the child loses the original pipe ends on exec and keeps only the copies made
  // by dup2 as descriptors 1 and 2. A stray write end in the child could hold back the end of
  // file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // A program that reads its input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // This must come before the pointers are collected, since inserting moves the strings they point
  // to.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, because a read reports end of file only once no write
  // end is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }
  // Both pipes are served together: draining one to its end first could leave the child blocked on
  // the other when that one is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up must lead to a read as well: it arrives without POLLIN once the pipe is empty,
      // and the read of 0 bytes is what closes the descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop while the
        // other goes on.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace zuno::test
