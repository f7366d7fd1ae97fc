// The limits both Lanvex programs put on what one peer may take: connections, time and body
// memory. The library's own defaults set no such limits; a server whose purpose is to be
// reached by anyone who finds the port needs them, so the programs share one place for them.
#pragma once

#include <cstdint>

#include "http/IdCustomHTTPServer.h"
#include "platform/Streams.h"

namespace lanvex {

// At most this many connections at once, however much the machine could bear.
inline constexpr int Id_LanvexMaxConnectionsCap = 10000;
// Milliseconds: a request's line and header must be whole this long after the wait for it
// began (this also bounds the idle time between kept-alive requests); and no wait for data of
// a connection may last longer.
inline constexpr std::int32_t Id_LanvexDefaultHeaderTimeout = 60000;
inline constexpr std::int32_t Id_LanvexDefaultReadTimeout = 60000;
// Seconds a refused client is asked to wait before it tries again.
inline constexpr int Id_LanvexRetryAfterSeconds = 5;

// What the machine has and uses of the resources one connection takes: a descriptor and a
// thread (which is also a process id). Negative values: unknown or without limit.
struct TLanvexMachineUsage {
  std::int64_t OpenFilesLimit = -1;    // RLIMIT_NOFILE, soft
  std::int64_t OpenFiles = 0;          // descriptors this process holds
  std::int64_t UserThreadsLimit = -1;  // RLIMIT_NPROC, soft; -1 for root, which it does not bind
  std::int64_t UserThreads = 0;        // threads of this user, every process
  std::int64_t PidMax = -1;            // kernel.pid_max
  std::int64_t ThreadsMax = -1;        // kernel.threads-max
  std::int64_t Threads = 0;            // threads of the whole system
};

// Read from getrlimit and /proc; what cannot be read stays unknown.
TLanvexMachineUsage ReadMachineUsage();

// The connections the machine can bear: what each limit leaves after its use and a reserve for
// the rest of the process and machine, at most Id_LanvexMaxConnectionsCap, at least 1.
int ConnectionLimitFor(const TLanvexMachineUsage& AUsage);

struct TLanvexLimits {
  int MaxConnections = Id_LanvexMaxConnectionsCap;             // 0: no limit
  std::int32_t HeaderTimeout = Id_LanvexDefaultHeaderTimeout;  // 0: none
  std::int32_t ReadTimeout = Id_LanvexDefaultReadTimeout;      // 0: none
};

// The defaults of both programs, with the connection limit this machine can bear now.
TLanvexLimits DefaultLanvexLimits();

// A request body sink: counts what is written and keeps nothing, so a body of any size is
// read whole (the connection stays framed for the next request) at no memory cost. Reads give
// nothing, so form parameters of such a body are empty.
class TLanvexDiscardStream : public TStream {
 public:
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t Size() override { return 0; }
  void SetSize(std::int64_t ANewSize) override;

  std::int64_t Discarded() const { return FDiscarded; }

 private:
  std::int64_t FDiscarded = 0;
};

// The HTTP server of both programs: request bodies are discarded as they arrive, each
// connection gets the read time-out, and a connection refused for MaxConnections is told so
// with a 503 before it is closed.
class TLanvexHTTPServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  String ClassName() const override { return u"TLanvexHTTPServer"; }

  // Set while the server is inactive.
  void ApplyLimits(const TLanvexLimits& ALimits);
  std::int32_t ReadTimeout() const { return FReadTimeout; }

 protected:
  ~TLanvexHTTPServer() override = default;
  void InitializeDefaults() override;
  void HandleConnect(TIdContext* AContext) override;
  // Runs on the listener thread: one short write to a socket whose send buffer is empty, so it
  // never waits for the peer; a refusal stays cheap.
  void HandleMaxConnectionsExceeded(TIdIOHandler* AIOHandler) override;

 private:
  std::int32_t FReadTimeout = 0;
};

}  // namespace lanvex
