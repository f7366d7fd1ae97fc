// lanvex-check: run on another machine to see whether a Lanvex there can be reached, and if
// not, why. See app/LanvexCheck.h for the checks; this file holds the command line.
//
// Threads: the targets are checked at once, each by a thread of a small set, and each
// address of a target by a thread of its own; the main thread prints the results in the
// order of the command line as they come in.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/LanvexCheck.h"
#include "platform/Sync.h"

namespace lanvex {
namespace {

// The exit status of a usage error, returned after the error, the usage line and the hint to
// --help are printed; no check outcome has it.
constexpr int Id_ExitUsage = 2;
// Targets checked at the same time; more wait for a free thread.
constexpr std::size_t Id_ParallelTargets = 16;
// The longest time-out a check may be given: an hour.
constexpr int Id_MaxTimeoutMs = 3600 * 1000;

constexpr char Id_Usage[] = "Usage: lanvex-check [OPTION]... TARGET...\n";
constexpr char Id_TryHelp[] = "Try 'lanvex-check --help' for more information.\n";
// Printed after Id_Usage on --help; its list of exit statuses follows the one in ExitCodeOf's
// comment.
constexpr char Id_Help[] =
    "Checks from this machine whether a Lanvex (lanvex or lanvex-serve) on another machine\n"
    "can be reached, and if not, why. For every IPv4 and IPv6 address a TARGET's name\n"
    "resolves to, it connects, sends one GET and prints one line saying what happened.\n"
    "\n"
    "A TARGET is HOST, HOST:PORT, [IPv6]:PORT, http://HOST[:PORT][/PATH] or\n"
    "https://HOST[:PORT][/PATH]; the port is 80 (443 for https) unless given.\n"
    "\n"
    "An https target is checked over TLS: the line adds the protocol version, the\n"
    "certificate's subject and SHA-256 fingerprint, and whether this machine trusts it (and\n"
    "if not, why: self-signed, expired, name mismatch, unknown issuer). An untrusted\n"
    "certificate does not change the exit status: the port was reached.\n"
    "\n"
    "  -t, --text TEXT    the text the Lanvex there answers; the check passes only when it is\n"
    "                     this text (without it, any Lanvex answer passes)\n"
    "      --timeout S    seconds to wait for a name to resolve, and then for each address\n"
    "                     to connect and answer (default 5; decimals allowed, at most 3600);\n"
    "                     no check waits longer, whatever the other end does\n"
    "      --cacert FILE  https: trust the PEM certificates in FILE besides the system's\n"
    "                     (such as the one lanvex-serve --write-cert wrote)\n"
    "      --json         print each result as one JSON object per line instead\n"
    "  -h, --help         print this help and exit\n"
    "  -V, --version      print the version and exit\n"
    "\n"
    "Exit status, and the line each address gets:\n"
    "  0   reachable: Lanvex answered \"TEXT\" in N ms (with the text of --text, if given)\n"
    "  1   reachable: Lanvex answered \"TEXT\" in N ms, but not the text expected\n"
    "  3   refused: the connection was reset (nothing listens there, or a firewall rejects\n"
    "      with a reset)\n"
    "  4   rejected by the network: KIND (ICMP from ADDRESS), KIND being network, host or\n"
    "      port unreachable, or administratively prohibited\n"
    "  5   no answer within S s: the packets are dropped (a firewall that drops, or the\n"
    "      host is down)\n"
    "  6   reachable, but another server answered: STATUS, Server: ...\n"
    "  7   connected, but no HTTP answer within S s, or the connection closed early, or\n"
    "      the answer is not HTTP (something else listens there)\n"
    "  8   name not resolved\n"
    "  9   could not check from here (this machine cannot make the connection)\n"
    "  10  https: connected, but the port speaks plain HTTP, not TLS\n"
    "  11  https: connected, but no TLS: the handshake was refused, the hello got no\n"
    "      answer within S s, or the connection closed or was reset after it\n"
    "  2   no line: a usage error\n"
    "With several addresses, the exit status is 0 only when every one reached a Lanvex, and\n"
    "otherwise that of the first one printed that did not.\n";

// What ParseCommand makes of the command line; with Help or Version set, Targets may stay empty.
struct TCheckCommand {
  TCheckOptions Options;
  std::vector<TCheckTarget> Targets;
  bool Json = false;
  bool Help = false;
  bool Version = false;
};

// Seconds with up to three decimals, above 0 and at most an hour.
bool ParseSeconds(const std::string& AText, int& VMs) {
  const std::size_t LDot = AText.find('.');
  const std::string LWhole = AText.substr(0, LDot);
  std::string LFraction = LDot == std::string::npos ? std::string() : AText.substr(LDot + 1);
  // A dot needs digits after it, and at most four whole digits and three decimals keep the value
  // small enough for stoi: "" and "1." fail here, while ".25" passes with an empty whole part.
  if ((LWhole.empty() && LFraction.empty()) || LWhole.size() > 4 || LFraction.size() > 3 ||
      (LDot != std::string::npos && LFraction.empty())) {
    return false;
  }
  const auto LDigits = [](const std::string& A) {
    return std::all_of(A.begin(), A.end(), [](char C) { return C >= '0' && C <= '9'; });
  };
  // Only digits pass, so signs and blanks that stoi would otherwise accept are refused.
  if (!LDigits(LWhole) || !LDigits(LFraction)) return false;
  // Pads the decimals to milliseconds: "1.5" gives "500", so 1 * 1000 + 500 = 1500 ms.
  LFraction.resize(3, '0');
  const int LMs = (LWhole.empty() ? 0 : std::stoi(LWhole)) * 1000 + std::stoi(LFraction);
  // Rejects zero, written as "0" or "0.000", and anything above an hour, such as "9999".
  if (LMs <= 0 || LMs > Id_MaxTimeoutMs) return false;
  VMs = LMs;
  return true;
}

// Fills VCommand from argv with getopt_long; false with VError on the first bad option or target,
// or when no target is given.
bool ParseCommand(int argc, char** argv, TCheckCommand& VCommand, std::string& VError) {
  // The long-only options get values above any char, so they cannot clash with the short letters.
  enum { eTimeout = 256, eJson, eCACert };
  const option LLong[] = {{"text", required_argument, nullptr, 't'},
                          {"timeout", required_argument, nullptr, eTimeout},
                          {"json", no_argument, nullptr, eJson},
                          {"cacert", required_argument, nullptr, eCACert},
                          {"help", no_argument, nullptr, 'h'},
                          {"version", no_argument, nullptr, 'V'},
                          {nullptr, 0, nullptr, 0}};
  // opterr = 0 keeps getopt from printing, so every error goes through VError; setting optind to 1
  // starts the scan at the first argument.
  opterr = 0;
  optind = 1;
  for (;;) {
    // The leading ':' makes a missing value come back as ':' instead of '?', so the two cases get
    // different messages below.
    const int LResult = getopt_long(argc, argv, ":t:hV", LLong, nullptr);
    if (LResult == -1) break;
    // The last argument getopt consumed; for --name=value, its part before '=' names the option in
    // messages.
    const std::string LGiven = optind > 0 && optind <= argc ? argv[optind - 1] : std::string();
    switch (LResult) {
      case 't':
        VCommand.Options.Text = optarg;
        break;
      case eTimeout:
        if (!ParseSeconds(optarg, VCommand.Options.TimeoutMs)) {
          VError = "--timeout needs a number of seconds above 0 and at most 3600";
          return false;
        }
        break;
      case eJson:
        VCommand.Json = true;
        break;
      case eCACert:
        VCommand.Options.CACertFile = optarg;
        // "--cacert=" with nothing after the '=' passes getopt but names no file.
        if (VCommand.Options.CACertFile.empty()) {
          VError = "--cacert needs a file name";
          return false;
        }
        break;
      case 'h':
        VCommand.Help = true;
        break;
      case 'V':
        VCommand.Version = true;
        break;
      case ':':
        // For -t the argument alone might be "-t" only, so the long name is given; otherwise the
        // argument as written, without any '=' part.
        VError = (optopt == 't' ? std::string("--text") : LGiven.substr(0, LGiven.find('='))) +
                 " needs a value";
        return false;
      default:
        // optopt holds the option's value when a flag was given a value with '='; a nonzero optopt
        // otherwise is an unknown short letter, and zero an unknown long option.
        if (optopt == eJson || optopt == 'h' || optopt == 'V') {
          VError = LGiven.substr(0, LGiven.find('=')) + " takes no value";
        } else if (optopt != 0) {
          VError = "unknown option -" + std::string(1, static_cast<char>(optopt));
        } else {
          VError = "unknown option " + LGiven.substr(0, LGiven.find('='));
        }
        return false;
    }
  }
  // Help and version need no target, so the targets are neither parsed nor reported when bad.
  if (VCommand.Help || VCommand.Version) return true;
  // By default getopt_long moves the non-option arguments behind optind, so each remaining
  // argument is a target.
  for (int i = optind; i < argc; ++i) {
    TCheckTarget LTarget;
    if (!ParseCheckTarget(argv[i], LTarget, VError)) return false;
    VCommand.Targets.push_back(std::move(LTarget));
  }
  if (VCommand.Targets.empty()) {
    VError = "no target to check";
    return false;
  }
  return true;
}

// The results of every target, filled by the checking threads, printed by the main thread.
class TResults {
 public:
  // One slot per target, filled in any order by the workers and taken in command-line order by the
  // main thread.
  explicit TResults(std::size_t ACount) : FResults(ACount), FDone(ACount, false) {}

  // Wakes every waiter, since the main thread waits for one particular index and a notify_one
  // could not aim at it.
  void Set(std::size_t AIndex, std::vector<TCheckResult> AResults) {
    TMutexGuard LGuard(FLock);
    FResults[AIndex] = std::move(AResults);
    FDone[AIndex] = true;
    FChanged.notify_all();
  }
  // The loop tests FDone again after each wake-up, so a wake-up for another index, or a spurious
  // one, waits on.
  std::vector<TCheckResult> Take(std::size_t AIndex) {
    TMutexLock LLock(FLock);
    while (!FDone[AIndex]) LLock.Wait(FChanged);
    return std::move(FResults[AIndex]);
  }

 private:
  TMutex FLock;
  std::condition_variable FChanged;
  std::vector<std::vector<TCheckResult>> FResults GUARDED_BY(FLock);
  std::vector<bool> FDone GUARDED_BY(FLock);
};

// Resolves the name within the time-out, then checks all its addresses at once, one thread each,
// so the addresses' time-outs overlap instead of adding up; a name that does not resolve gives one
// Unresolved result.
std::vector<TCheckResult> CheckTarget(const TCheckTarget& ATarget, const TCheckOptions& AOptions) {
  std::vector<TCheckAddress> LAddresses;
  std::string LError;
  if (!ResolveCheckHost(ATarget.Host, AOptions.TimeoutMs, LAddresses, LError)) {
    return {UnresolvedResult(ATarget, LError)};
  }
  std::vector<TCheckResult> LResults(LAddresses.size());
  std::vector<std::thread> LThreads;
  for (std::size_t i = 0; i < LAddresses.size(); ++i) {
    // Each thread writes only its own slot, and the joins below keep LResults, LAddresses and the
    // captured references alive until every thread is done.
    LThreads.emplace_back([&, i] { LResults[i] = CheckAddress(ATarget, LAddresses[i], AOptions); });
  }
  for (std::thread& LThread : LThreads) LThread.join();
  return LResults;
}

// Workers pull target indexes from a shared counter while this thread prints the results in
// command-line order as each target's become ready.
int Run(const TCheckCommand& ACommand) {
  TResults LResults(ACommand.Targets.size());
  std::atomic<std::size_t> LNext{0};
  std::vector<std::thread> LWorkers;
  // No more workers than targets: 3 targets get 3 threads, 40 targets get 16.
  const std::size_t LCount = std::min(Id_ParallelTargets, ACommand.Targets.size());
  for (std::size_t i = 0; i < LCount; ++i) {
    LWorkers.emplace_back([&] {
      // The atomic post-increment hands each index to exactly one worker; an index past the end
      // stops that worker.
      for (std::size_t LIndex = LNext++; LIndex < ACommand.Targets.size(); LIndex = LNext++) {
        LResults.Set(LIndex, CheckTarget(ACommand.Targets[LIndex], ACommand.Options));
      }
    });
  }
  int LExit = 0;
  for (std::size_t i = 0; i < ACommand.Targets.size(); ++i) {
    for (const TCheckResult& LResult : LResults.Take(i)) {
      const std::string LLine = ACommand.Json ? ResultJson(LResult, ACommand.Options)
                                              : ResultLine(LResult, ACommand.Options);
      std::printf("%s\n", LLine.c_str());
      // Each line is flushed, so it shows as soon as its target is done, even when stdout is a
      // pipe.
      std::fflush(stdout);
      // Keeps the first nonzero status: results with statuses 0, 3, 5 in that order give 3.
      if (LExit == 0) LExit = ExitCodeOf(LResult.Outcome);
    }
  }
  // Every index has been taken by now, so each worker is past its last target and the joins only
  // wait for the threads to end.
  for (std::thread& LWorker : LWorkers) LWorker.join();
  return LExit;
}

}  // namespace
}  // namespace lanvex

// Exits with 2 for a usage error, 0 for help or version, 9 when checking throws, and Run's status
// otherwise.
int main(int argc, char** argv) {
  lanvex::TCheckCommand LCommand;
  std::string LError;
  if (!lanvex::ParseCommand(argc, argv, LCommand, LError)) {
    std::fprintf(stderr, "lanvex-check: %s\n%s%s", LError.c_str(), lanvex::Id_Usage,
                 lanvex::Id_TryHelp);
    return lanvex::Id_ExitUsage;
  }
  if (LCommand.Help) {
    std::fputs(lanvex::Id_Usage, stdout);
    std::fputs(lanvex::Id_Help, stdout);
    return 0;
  }
  if (LCommand.Version) {
    // LANVEX_VERSION is joined to the literal at compile time, so it has to be a string literal.
    std::puts("lanvex-check " LANVEX_VERSION);
    return 0;
  }
  try {
    return lanvex::Run(LCommand);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lanvex-check: %s\n", E.what());
    // 9 is the status of Failed: the check could not be made from this machine.
    return 9;
  }
}
