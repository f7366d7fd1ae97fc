// Runs a program for a test (curl, openssl, python) with a deadline: its standard input given,
// its standard output and error captured together, killed when the deadline passes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

// The child gets this process's environment through posix_spawnp.
extern char** environ;

namespace lanvex::testing {

// ExitCode is filled only when the child exited on its own before the deadline, and Output holds
// standard output and error interleaved in arrival order.
struct TChildResult {
  int ExitCode = -1;  // -1 when it did not exit by itself
  bool TimedOut = false;
  std::string Output;
};

inline TChildResult RunChild(const std::vector<std::string>& AArgv, const std::string& AInput = {},
                             int ATimeoutMs = 60000) {
  int LIn[2];
  int LOut[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 actions below give the
  // child copies on 0, 1 and 2 that do not carry the flag.
  if (::pipe2(LIn, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(LOut, O_CLOEXEC) != 0) {
    ::close(LIn[0]);
    ::close(LIn[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t LActions;
  posix_spawn_file_actions_init(&LActions);
  posix_spawn_file_actions_adddup2(&LActions, LIn[0], 0);
  posix_spawn_file_actions_adddup2(&LActions, LOut[1], 1);
  posix_spawn_file_actions_adddup2(&LActions, LOut[1], 2);
  std::vector<char*> LArgv;
  for (const std::string& LArg : AArgv) LArgv.push_back(const_cast<char*>(LArg.c_str()));
  LArgv.push_back(nullptr);
  pid_t LChild = -1;
  // posix_spawnp searches PATH for AArgv[0], so AArgv must not be empty; a nonzero result means no
  // child exists, and the caller gets ExitCode -1 with the message in Output.
  const int LSpawned = ::posix_spawnp(&LChild, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
  posix_spawn_file_actions_destroy(&LActions);
  ::close(LIn[0]);
  ::close(LOut[1]);
  TChildResult LResult;
  if (LSpawned != 0) {
    ::close(LIn[1]);
    ::close(LOut[0]);
    LResult.Output = "could not start " + AArgv[0];
    return LResult;
  }
  // Small inputs only: they fit the pipe, so writing first cannot wait on the child's output.
  std::size_t LDone = 0;
  while (LDone < AInput.size()) {
    const ssize_t LWritten = ::write(LIn[1], AInput.data() + LDone, AInput.size() - LDone);
    if (LWritten <= 0) break;
    LDone += static_cast<std::size_t>(LWritten);
  }
  ::close(LIn[1]);
  // The deadline is counted from after the input is written.
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                           LDeadline - std::chrono::steady_clock::now())
                           .count();
    if (LLeft <= 0) {
      LResult.TimedOut = true;
      break;
    }
    pollfd LPoll{LOut[0], POLLIN, 0};
    // A poll timeout or error loops back, so the time left is computed again and the timeout
    // branch above ends the loop.
    if (::poll(&LPoll, 1, static_cast<int>(LLeft)) <= 0) continue;
    char LBuffer[4096];
    const ssize_t LRead = ::read(LOut[0], LBuffer, sizeof(LBuffer));
    // read returns 0 once every holder of the pipe's write end has closed it.
    if (LRead <= 0) break;
    LResult.Output.append(LBuffer, static_cast<std::size_t>(LRead));
  }
  ::close(LOut[0]);
  // The child is killed only on timeout, so the waitpid below does not block on a child that is
  // still running.
  if (LResult.TimedOut) ::kill(LChild, SIGKILL);
  int LStatus = 0;
  // Retries when a signal interrupts the wait.
  while (::waitpid(LChild, &LStatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL above, leaves ExitCode at -1.
  if (!LResult.TimedOut && WIFEXITED(LStatus)) LResult.ExitCode = WEXITSTATUS(LStatus);
  return LResult;
}

}  // namespace lanvex::testing
