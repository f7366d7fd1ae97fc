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
#include <utility>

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

// MemAvailable of /proc/meminfo in bytes; -1 when it cannot be read.
std::int64_t ReadMemoryAvailable() {
  std::ifstream LInfo("/proc/meminfo");
  std::string LName;
  std::int64_t LKiB = 0;
  std::string LUnit;
  while (LInfo >> LName >> LKiB >> LUnit) {
    if (LName == "MemAvailable:") return LKiB * 1024;
  }
  return -1;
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
  LUsage.MemoryAvailable = ReadMemoryAvailable();
  return LUsage;
}

int ConnectionLimitFor(const TLanvexMachineUsage& AUsage, bool AFibers) {
  if (AFibers) {
    std::int64_t LLimit = Id_LanvexMaxFiberConnectionsCap;
    if (const auto LFiles = Leaves(AUsage.OpenFilesLimit, AUsage.OpenFiles, Id_FileReserve)) {
      LLimit = std::min(LLimit, *LFiles);
    }
    if (AUsage.MemoryAvailable >= 0) {
      LLimit = std::min(LLimit, AUsage.MemoryAvailable / 4 * 3 / Id_LanvexFiberConnectionBytes);
    }
    return static_cast<int>(std::max<std::int64_t>(LLimit, 1));
  }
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

int PerAddressLimitFor(int AMaxConnections) {
  if (AMaxConnections <= 0) return Id_LanvexPerAddressCap;
  const int LShare = AMaxConnections / Id_LanvexPerAddressShare;
  const int LFloor = std::min(AMaxConnections, Id_LanvexPerAddressFloor);
  return std::min(Id_LanvexPerAddressCap, std::max(LShare, LFloor));
}

TLanvexLimits DefaultLanvexLimits(bool AFibers) {
  TLanvexLimits LLimits;
  LLimits.MaxConnections = ConnectionLimitFor(ReadMachineUsage(), AFibers);
  LLimits.MaxConnectionsPerAddress = PerAddressLimitFor(LLimits.MaxConnections);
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
  FMaxConnectionsPerAddress = ALimits.MaxConnectionsPerAddress;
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

// A place of one address, owned by the connection that holds it: freed with the connection
// on every path (served, failed while being set up), it gives the place back exactly once.
class TLanvexHTTPServer::TAddressPlace : public TComponent {
 protected:
  friend class TComponentLifetime;
  TAddressPlace(TComponent* AOwner, TLanvexHTTPServer* AServer, String AKey)
      : TComponent(AOwner), FServer(AServer), FKey(std::move(AKey)) {}
  ~TAddressPlace() override { FServer->ReleasePlace(FKey); }

 private:
  TLanvexHTTPServer* FServer;  // not owned; outlives every connection it let in
  const String FKey;
};

String TLanvexHTTPServer::AddressKey(const String& AIP, TIdIPVersion AIPVersion) {
  if (AIPVersion != Id_IPv6) return AIP;
  // The stack writes IPv6 as eight groups: the first four are the /64 network.
  std::size_t LEnd = String::npos;
  std::size_t LFrom = 0;
  for (int i = 0; i < 4; ++i) {
    LEnd = AIP.find(u':', LFrom);
    if (LEnd == String::npos) break;
    LFrom = LEnd + 1;
  }
  return u"[" + (LEnd == String::npos ? AIP : AIP.substr(0, LEnd)) + u"]/64";
}

int TLanvexHTTPServer::ConnectionsFrom(const String& AIP, TIdIPVersion AIPVersion) const {
  TMutexGuard LGuard(FAddressLock);
  const auto LFound = FAddressCounts.find(AddressKey(AIP, AIPVersion));
  return LFound == FAddressCounts.end() ? 0 : LFound->second;
}

bool TLanvexHTTPServer::RefusesConnection(TIdTCPConnection* AConnection) {
  if (TIdHTTPServer::RefusesConnection(AConnection)) return true;
  if (FMaxConnectionsPerAddress <= 0 || AConnection->Socket() == nullptr ||
      AConnection->Socket()->Binding() == nullptr) {
    return false;
  }
  const TIdSocketHandle& LBinding = *AConnection->Socket()->Binding();
  const String LKey = AddressKey(LBinding.PeerIP(), LBinding.IPVersion());
  {
    TMutexGuard LGuard(FAddressLock);
    int& LCount = FAddressCounts[LKey];
    if (LCount >= FMaxConnectionsPerAddress) return true;
    ++LCount;
  }
  try {
    CreateComponent<TAddressPlace>(AConnection, this, LKey);
  } catch (...) {
    ReleasePlace(LKey);
    throw;
  }
  return false;
}

void TLanvexHTTPServer::ReleasePlace(const String& AKey) {
  TMutexGuard LGuard(FAddressLock);
  const auto LFound = FAddressCounts.find(AKey);
  if (LFound == FAddressCounts.end()) return;
  if (--LFound->second <= 0) FAddressCounts.erase(LFound);
}

}  // namespace lanvex
