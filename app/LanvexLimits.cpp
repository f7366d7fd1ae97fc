#include "app/LanvexLimits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace lanvex {

namespace {

// Descriptors kept for what is not a connection: standard streams, listening sockets, files,
// the descriptors a library opens on its own.
constexpr std::int64_t Id_FileReserve = 64;
// Threads of the same user kept for its other programs (a shell, a cron job, the session).
constexpr std::int64_t Id_UserThreadReserve = 256;
// Process ids and threads of the whole machine: a quarter of the limit, at least this many, so
// that the rest of the machine can still start processes while every connection is taken.
constexpr std::int64_t Id_SystemReserveMin = 4096;

constexpr char Id_BusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
static_assert(Id_LanvexRetryAfterSeconds == 5, "Id_BusyReply names the retry time");

std::int64_t SoftLimit(int AResource) {
  rlimit LLimit{};
  if (getrlimit(AResource, &LLimit) != 0 || LLimit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<std::int64_t>(LLimit.rlim_cur);
}

// The first number in a /proc file; -1 when it cannot be read.
std::int64_t ReadNumber(const char* APath) {
  std::ifstream LFile(APath);
  std::int64_t LValue = -1;
  if (!(LFile >> LValue)) return -1;
  return LValue;
}

std::int64_t CountEntries(const char* APath) {
  DIR* LDir = opendir(APath);
  if (LDir == nullptr) return 0;
  std::int64_t LCount = 0;
  while (const dirent* LEntry = readdir(LDir)) {
    if (LEntry->d_name[0] != '.') ++LCount;
  }
  closedir(LDir);
  return LCount;
}

// Threads of the system (the fourth field of /proc/loadavg is "running/total") and of the
// user AUid (the Threads lines of the processes whose real user it is).
void CountThreads(uid_t AUid, bool ACountUser, TLanvexMachineUsage& VUsage) {
  {
    std::ifstream LLoad("/proc/loadavg");
    std::string LSkip;
    std::string LEntities;
    if (LLoad >> LSkip >> LSkip >> LSkip >> LEntities) {
      const std::size_t LSlash = LEntities.find('/');
      if (LSlash != std::string::npos) {
        VUsage.Threads = std::strtoll(LEntities.c_str() + LSlash + 1, nullptr, 10);
      }
    }
  }
  if (!ACountUser) return;
  DIR* LProc = opendir("/proc");
  if (LProc == nullptr) return;
  while (const dirent* LEntry = readdir(LProc)) {
    if (LEntry->d_name[0] < '0' || LEntry->d_name[0] > '9') continue;
    std::ifstream LStatus(std::string("/proc/") + LEntry->d_name + "/status");
    std::string LLine;
    bool LOwn = false;
    while (std::getline(LStatus, LLine)) {
      if (LLine.rfind("Uid:", 0) == 0) {
        LOwn = std::strtoll(LLine.c_str() + 4, nullptr, 10) == static_cast<long long>(AUid);
        if (!LOwn) break;
      } else if (LOwn && LLine.rfind("Threads:", 0) == 0) {
        VUsage.UserThreads += std::strtoll(LLine.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  closedir(LProc);
}

// What a limit leaves after its use and its reserve; none when the limit is unknown.
std::optional<std::int64_t> Leaves(std::int64_t ALimit, std::int64_t AUsed, std::int64_t AReserve) {
  if (ALimit < 0) return std::nullopt;
  return ALimit - AUsed - AReserve;
}

std::int64_t SystemReserve(std::int64_t ALimit) {
  return std::max(ALimit / 4, Id_SystemReserveMin);
}

}  // namespace

TLanvexMachineUsage ReadMachineUsage() {
  TLanvexMachineUsage LUsage;
  LUsage.OpenFilesLimit = SoftLimit(RLIMIT_NOFILE);
  LUsage.OpenFiles = CountEntries("/proc/self/fd");
  // The thread limit of a user does not bind root.
  const bool LRoot = geteuid() == 0;
  LUsage.UserThreadsLimit = LRoot ? -1 : SoftLimit(RLIMIT_NPROC);
  LUsage.PidMax = ReadNumber("/proc/sys/kernel/pid_max");
  LUsage.ThreadsMax = ReadNumber("/proc/sys/kernel/threads-max");
  CountThreads(getuid(), LUsage.UserThreadsLimit >= 0, LUsage);
  return LUsage;
}

int ConnectionLimitFor(const TLanvexMachineUsage& AUsage) {
  std::int64_t LLimit = Id_LanvexMaxConnectionsCap;
  const std::optional<std::int64_t> LLeaves[] = {
      Leaves(AUsage.OpenFilesLimit, AUsage.OpenFiles, Id_FileReserve),
      Leaves(AUsage.UserThreadsLimit, AUsage.UserThreads, Id_UserThreadReserve),
      Leaves(AUsage.PidMax, AUsage.Threads, SystemReserve(AUsage.PidMax)),
      Leaves(AUsage.ThreadsMax, AUsage.Threads, SystemReserve(AUsage.ThreadsMax)),
  };
  for (const std::optional<std::int64_t>& LLeft : LLeaves) {
    if (LLeft && *LLeft < LLimit) LLimit = *LLeft;
  }
  return static_cast<int>(std::max<std::int64_t>(LLimit, 1));
}

TLanvexLimits DefaultLanvexLimits() {
  TLanvexLimits LLimits;
  LLimits.MaxConnections = ConnectionLimitFor(ReadMachineUsage());
  return LLimits;
}

// --- TLanvexDiscardStream ----------------------------------------------------------------------

std::int64_t TLanvexDiscardStream::Read(void* /*ABuffer*/, std::int64_t /*ACount*/) {
  return 0;
}

std::int64_t TLanvexDiscardStream::Write(const void* /*ABuffer*/, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  FDiscarded += ACount;
  return ACount;
}

std::int64_t TLanvexDiscardStream::Seek(std::int64_t /*AOffset*/, TSeekOrigin /*AOrigin*/) {
  return 0;
}

void TLanvexDiscardStream::SetSize(std::int64_t /*ANewSize*/) {}

// --- TLanvexHTTPServer -------------------------------------------------------------------------

void TLanvexHTTPServer::InitializeDefaults() {
  TIdHTTPServer::InitializeDefaults();
  SetOnCreatePostStream([](TIdContext*, TIdHeaderList*, TStream*& VPostStream) {
    VPostStream = new TLanvexDiscardStream();
  });
}

void TLanvexHTTPServer::ApplyLimits(const TLanvexLimits& ALimits) {
  SetMaxConnections(ALimits.MaxConnections);
  SetHeaderTimeout(ALimits.HeaderTimeout);
  FReadTimeout = ALimits.ReadTimeout;
}

void TLanvexHTTPServer::HandleConnect(TIdContext* AContext) {
  if (FReadTimeout > 0) AContext->Connection()->IOHandler()->SetReadTimeout(FReadTimeout);
  TIdHTTPServer::HandleConnect(AContext);
}

void TLanvexHTTPServer::HandleMaxConnectionsExceeded(TIdIOHandler* AIOHandler) {
  try {
    AIOHandler->Write(TIdBytes(Id_BusyReply, Id_BusyReply + sizeof(Id_BusyReply) - 1));
    // What the peer already sent is taken, so the close that follows ends the connection with
    // a FIN rather than a reset that could overtake the reply.
    AIOHandler->CheckForDataOnSource(0);
  } catch (const Exception&) {
    // The peer is gone already; the listener closes the connection either way.
  }
}

}  // namespace lanvex
