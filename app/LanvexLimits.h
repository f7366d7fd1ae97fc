// The limits both Lanvex programs put on what one peer may take: connections, time and body
// memory. The library's own defaults set no such limits; a server whose purpose is to be
// reached by anyone who finds the port needs them, so the programs share one place for them.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "http/IdCustomHTTPServer.h"
#include "platform/Streams.h"
#include "platform/Sync.h"

namespace lanvex {

// At most this many connections at once, however much the machine could bear.
inline constexpr int Id_LanvexMaxConnectionsCap = 10000;
// With connections as fibers no thread is taken per connection: descriptors and memory bound
// them, and at most this many.
inline constexpr int Id_LanvexMaxFiberConnectionsCap = 100000;
// Memory a connection on a fiber may hold at worst: a stack touched as deep as the request path
// goes, a header being collected up to its 64 KiB limit, the receive chunk and the records.
inline constexpr std::int64_t Id_LanvexFiberConnectionBytes = 128 * 1024;
// Milliseconds: a request's line and header must be whole this long after the wait for it
// began (this also bounds the idle time between kept-alive requests); and no wait for data of
// a connection may last longer.
inline constexpr std::int32_t Id_LanvexDefaultHeaderTimeout = 60000;
inline constexpr std::int32_t Id_LanvexDefaultReadTimeout = 60000;
// Seconds a refused client is asked to wait before it tries again.
inline constexpr int Id_LanvexRetryAfterSeconds = 5;
// Connections one address may hold at once. A browser opens up to six connections to one
// server, so 128 lets about twenty people behind one shared address (an office behind its
// router) in at the same time; and one address gets at most a sixteenth of the total, so that
// sixteen addresses can hold their whole share together, but never less than 16 (or the total,
// when that is smaller), so a small total still lets an office in.
inline constexpr int Id_LanvexPerAddressCap = 128;
inline constexpr int Id_LanvexPerAddressShare = 16;
inline constexpr int Id_LanvexPerAddressFloor = 16;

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
  std::int64_t MemoryAvailable = -1;   // bytes, MemAvailable of /proc/meminfo
};

// Read from getrlimit and /proc; what cannot be read stays unknown.
TLanvexMachineUsage ReadMachineUsage();

// The connections the machine can bear: what each limit leaves after its use and a reserve for
// the rest of the process and machine, at least 1. With a thread per connection: descriptors,
// the user's threads, process ids and threads, at most Id_LanvexMaxConnectionsCap. With fibers
// (AFibers): descriptors and three quarters of the available memory at
// Id_LanvexFiberConnectionBytes each, at most Id_LanvexMaxFiberConnectionsCap.
int ConnectionLimitFor(const TLanvexMachineUsage& AUsage, bool AFibers = false);

// The default per-address limit for a total of AMaxConnections (0: no total limit).
int PerAddressLimitFor(int AMaxConnections);

struct TLanvexLimits {
  int MaxConnections = Id_LanvexMaxConnectionsCap;             // 0: no limit
  int MaxConnectionsPerAddress = Id_LanvexPerAddressCap;       // 0: no limit
  std::int32_t HeaderTimeout = Id_LanvexDefaultHeaderTimeout;  // 0: none
  std::int32_t ReadTimeout = Id_LanvexDefaultReadTimeout;      // 0: none
};

// The defaults of both programs, with the connection limit this machine can bear now for
// connections as threads (the window) or as fibers.
TLanvexLimits DefaultLanvexLimits(bool AFibers = false);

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
// connection gets the read time-out, and a connection refused for MaxConnections or for
// MaxConnectionsPerAddress is told so with a 503 before it is closed.
//
// Per address: an IPv4 address counts alone; an IPv6 address counts with its /64 network,
// which one subscriber or one local network holds whole (counting single IPv6 addresses would
// let one peer take every place from addresses of its own network). The count rises on the
// listener thread when a connection is let in and falls when its connection object is freed,
// on its worker; so it covers every port the server listens on.
class TLanvexHTTPServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  String ClassName() const override { return u"TLanvexHTTPServer"; }

  // Set while the server is inactive.
  void ApplyLimits(const TLanvexLimits& ALimits);
  std::int32_t ReadTimeout() const { return FReadTimeout; }
  int MaxConnectionsPerAddress() const { return FMaxConnectionsPerAddress; }
  // Connections held now by the address (or IPv6 /64 network) of AIP, in the stack's text form.
  int ConnectionsFrom(const String& AIP, TIdIPVersion AIPVersion) const;

 protected:
  ~TLanvexHTTPServer() override = default;
  void InitializeDefaults() override;
  void HandleConnect(TIdContext* AContext) override;
  // Runs on the listener thread: one short write to a socket whose send buffer is empty, so it
  // never waits for the peer; a refusal stays cheap.
  void HandleMaxConnectionsExceeded(TIdIOHandler* AIOHandler) override;
  // MaxConnections first, then the peer's address; a connection let in holds one place of its
  // address until it is freed.
  bool RefusesConnection(TIdTCPConnection* AConnection) override;

 private:
  class TAddressPlace;
  static String AddressKey(const String& AIP, TIdIPVersion AIPVersion);
  // Any thread (the worker that frees the connection).
  void ReleasePlace(const String& AKey);

  std::int32_t FReadTimeout = 0;
  int FMaxConnectionsPerAddress = 0;
  mutable TMutex FAddressLock;
  std::unordered_map<String, int> FAddressCounts GUARDED_BY(FAddressLock);
};

}  // namespace lanvex
