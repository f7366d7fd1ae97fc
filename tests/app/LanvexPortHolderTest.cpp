// The holder of a busy port, found for a real holder: a child process of the test listening on
// the port, on IPv4 and on IPv6, alone and sharing its socket with a process it forked.
#include "app/LanvexPortHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/LoopbackClient.h"

namespace lanvex {
namespace {

// Listens on a port the system chooses, prints it, forks a process sharing the socket when
// asked, and ends (with that process) when its standard input closes.
constexpr char Id_HolderScript[] = R"(
import os, socket, sys
six = sys.argv[1] == "6"
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
if six:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::" if six else "0.0.0.0", 0))
s.listen()
if sys.argv[2] == "fork" and os.fork() == 0:
    sys.stdin.read()
    os._exit(0)
print(s.getsockname()[1], flush=True)
sys.stdin.read()
)";

// A holder process; spawned, not forked (a fork of this threaded process is what
// ThreadSanitizer cannot follow).
class THolder {
 public:
  // Spawns python3 running the holder script with the family ("4" or "6") and the mode ("alone" or
  // "fork"), then reads the port the script prints; the pipe to the child's standard input stays
  // open in FStdin, and that is what keeps the script alive.
  THolder(const char* AFamily, const char* AMode) {
    int LIn[2];
    int LOut[2];
    // Both pipes are close-on-exec so the test's own ends do not leak into the child; the dup2
    // copies made on the child's descriptors 0 and 1 do not carry that flag, so the script keeps
    // them.
    if (::pipe2(LIn, O_CLOEXEC) != 0 || ::pipe2(LOut, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_adddup2(&LActions, LIn[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&LActions, LOut[1], STDOUT_FILENO);
    const char* LArgv[] = {"python3", "-c", Id_HolderScript, AFamily, AMode, nullptr};
    const int LSpawned =
        ::posix_spawnp(&FPid, "python3", &LActions, nullptr, const_cast<char**>(LArgv), environ);
    posix_spawn_file_actions_destroy(&LActions);
    ::close(LIn[0]);
    ::close(LOut[1]);
    // Closing this descriptor later is what ends the script's sys.stdin.read().
    FStdin = LIn[1];
    if (LSpawned != 0) {
      ::close(LOut[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string LLine;
    char LChar;
    pollfd LWait{LOut[0], POLLIN, 0};
    // Reads one byte at a time until a newline, end of file, a read error or 10 s without data;
    // for example "43517\n" leaves LLine as "43517".
    while (::poll(&LWait, 1, 10000) > 0 && ::read(LOut[0], &LChar, 1) == 1 && LChar != '\n') {
      LLine += LChar;
    }
    ::close(LOut[0]);
    // An empty line becomes "0" so stoi does not throw, and the tests' ASSERT_NE on Port() then
    // reports that no port was printed.
    FPort = static_cast<std::uint16_t>(std::stoi(LLine.empty() ? "0" : LLine));
  }
  // Closing stdin gives the script end of file; in fork mode the forked process reads the same
  // pipe and ends too. The wait polls waitpid without blocking, and only a holder that has not
  // ended in time is killed and then reaped.
  ~THolder() {
    ::close(FStdin);
    int LStatus = 0;
    if (!testing::WaitUntil([&] { return ::waitpid(FPid, &LStatus, WNOHANG) == FPid; })) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &LStatus, 0);
    }
  }
  THolder(const THolder&) = delete;
  THolder& operator=(const THolder&) = delete;

  pid_t Pid() const { return FPid; }
  std::uint16_t Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  std::uint16_t FPort = 0;
};

// The kernel's short name of the process, read from the first line of /proc/PID/comm; empty when
// the process is gone or the file cannot be read.
std::string Comm(pid_t APid) {
  std::ifstream LFile("/proc/" + std::to_string(APid) + "/comm");
  std::string LName;
  std::getline(LFile, LName);
  return LName;
}

// Name of the effective user, or the numeric uid when no passwd entry exists.
std::string OwnUser() {
  const passwd* LUser = ::getpwuid(::geteuid());
  return LUser != nullptr ? LUser->pw_name : std::to_string(::geteuid());
}

// Only checks that an AF_INET6 stream socket can be created; nothing is bound.
bool HasIPv6() {
  const int LFd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) return false;
  ::close(LFd);
  return true;
}

TEST(LanvexPortHolderTest, AHolderIsNamedOnEitherFamily) {
  // The IPv6 round is skipped where such a socket cannot be made; SCOPED_TRACE marks which family
  // a failure came from.
  for (const char* LFamily : {"4", "6"}) {
    if (std::string(LFamily) == "6" && !HasIPv6()) continue;
    SCOPED_TRACE(std::string("IPv") + LFamily);
    THolder LHolder(LFamily, "alone");
    ASSERT_NE(LHolder.Port(), 0);
    const TLanvexPortHolders LFound = FindPortHolders(LHolder.Port());
    ASSERT_EQ(LFound.Holders.size(), 1u);
    EXPECT_EQ(LFound.Holders[0].Pid, LHolder.Pid());
    EXPECT_TRUE(LFound.Holders[0].Listening);
    // The holder runs as this test's own user, so no socket user is left unseen.
    EXPECT_TRUE(LFound.UnseenUsers.empty());
    EXPECT_EQ(LFound.Sharing, 0);
    EXPECT_EQ(PortHolderLine(LHolder.Port(), LFound),
              "port " + std::to_string(LHolder.Port()) + " is held by " + Comm(LHolder.Pid()) +
                  " (pid " + std::to_string(LHolder.Pid()) + ", user " + OwnUser() + ")");
  }
}

// In fork mode the script forks after bind and listen, so two processes hold the same listening
// socket.
TEST(LanvexPortHolderTest, ProcessesSharingASocketNameTheFirstAndCountTheRest) {
  THolder LHolder("4", "fork");
  ASSERT_NE(LHolder.Port(), 0);
  const TLanvexPortHolders LFound = FindPortHolders(LHolder.Port());
  ASSERT_EQ(LFound.Holders.size(), 1u);
  EXPECT_EQ(LFound.Holders[0].Pid, LHolder.Pid());  // the parent: the lower pid
  EXPECT_EQ(LFound.Sharing, 1);
  EXPECT_EQ(PortHolderLine(LHolder.Port(), LFound),
            "port " + std::to_string(LHolder.Port()) + " is held by " + Comm(LHolder.Pid()) +
                " (pid " + std::to_string(LHolder.Pid()) + ", user " + OwnUser() +
                "), shared with 1 more process");
}

// LGone ends with its scope, and its destructor reaps the script, so LFree has just been freed.
TEST(LanvexPortHolderTest, NoHolderOrOneThatCannotBeSeenIsSaidSo) {
  std::uint16_t LFree;
  {
    THolder LGone("4", "alone");
    LFree = LGone.Port();
  }
  // Waits until nothing is found on the port, since the socket may still be listed for a moment
  // after the holder ends.
  EXPECT_TRUE(testing::WaitUntil([&] { return FindPortHolders(LFree).SocketUsers.empty(); }));
  EXPECT_EQ(PortHolderLine(LFree),
            "port " + std::to_string(LFree) +
                " is in use, but no socket on it was found (it may have been freed meanwhile); "
                "as root, ss -tanp 'sport = :" +
                std::to_string(LFree) + "' shows what uses it");
  // A hand-built result: a socket user whose processes could not be looked at, which has no real
  // holder to stand for it here.
  TLanvexPortHolders LUnseen;
  LUnseen.SocketUsers = {"www-data"};
  LUnseen.UnseenUsers = {"www-data"};
  const std::string LLine = PortHolderLine(80, LUnseen);
  // The wording depends on whether this process runs as root: root sees every process it can
  // reach, so an unseen holder is put down to another container.
  if (::geteuid() == 0) {
    EXPECT_EQ(LLine,
              "port 80 is held by a process of user www-data that cannot be seen from "
              "here (it may run in another container)");
  } else {
    EXPECT_EQ(LLine,
              "port 80 is held by a process of user www-data that this user may not look "
              "into; as root, ss -tanp 'sport = :80' shows it");
  }
}

}  // namespace
}  // namespace lanvex
