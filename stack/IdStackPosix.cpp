/*
 * Implements the Linux socket stack and socket list on top of the BSD base. Each failing system
 * call stores its errno, turned into Windows Sockets numbering, in a thread-local last error that
 * WSGetLastError returns; the raising methods go through CheckCall or RaiseSocketError after
 * storing it. When code runs on a fiber (CurrentFiber() is not null), connect, receive, send, poll
 * and sendfile become non-blocking attempts plus waits on the fiber host, which keeps a readiness
 * guess per descriptor that these paths update and SocketClose clears. Addresses travel as text:
 * MakeSockAddr builds OS structures from text and ReadSockAddr turns them back. TIdSocketListPosix
 * keeps handles under a lock, and its select-style calls poll a copied snapshot so the lock is not
 * held while waiting.
 */
#include "stack/IdStackPosix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Fiber.h"
#include "platform/ScopeGuard.h"

namespace lanvex {

namespace {

// One row of the errno translation table: a Linux errno value and the socket error number the
// stack reports for it.
struct TErrnoRow {
  int FErrno;
  int FSocketError;
};

// One row per errno; EAGAIN/EWOULDBLOCK and ENOTSUP/EOPNOTSUPP share a value on Linux, which a
// table (unlike a switch) tolerates.
constexpr TErrnoRow Id_ErrnoRows[] = {
    {EINTR, 10004},         {EBADF, 10038},           {EACCES, 10013},          {EPERM, 10013},
    {EFAULT, 10014},        {EINVAL, 10022},          {EMFILE, 10024},          {ENFILE, 10024},
    {EWOULDBLOCK, 10035},   {EAGAIN, 10035},          {EINPROGRESS, 10036},     {EALREADY, 10037},
    {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {ENOTSUP, 10045},       {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053},  {ECONNRESET, 10054},      {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},       {ENOTCONN, 10057},        {EPIPE, 10058},           {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
};

// The calling thread's last socket error in Windows Sockets numbering.
thread_local int GLastSocketError = 0;

// Records errno for WSGetLastError after a failed call; returns the call's -1.
int RecordError() {
  // Reads errno at once, so it must be called straight after the failed call and before anything
  // else that could overwrite errno.
  GLastSocketError = ErrnoToSocketError(errno);
  return Id_SOCKET_ERROR;
}

// Raises the error of a failed call (a negative result) through the stack; else does nothing.
void CheckCall(TIdStack& AStack, ssize_t AResult) {
  // Only a negative result is a failure; zero and positive results, such as byte counts or a new
  // descriptor, pass through with no effect.
  if (AResult < 0) {
    RecordError();
    AStack.RaiseLastSocketError();
  }
}

// Handles here are descriptor numbers stored in the handle type, so this conversion only narrows
// the type back to int.
int Fd(TIdStackSocketHandle ASocket) {
  return static_cast<int>(ASocket);
}

// Maps every negative descriptor from a failed call to Id_INVALID_SOCKET, so callers compare
// against that one value.
TIdStackSocketHandle Handle(int AFd) {
  return AFd < 0 ? Id_INVALID_SOCKET : static_cast<TIdStackSocketHandle>(AFd);
}

using TClock = std::chrono::steady_clock;

// One poll() without waiting; EINTR retried. Raises like PollWait.
int PollNow(std::vector<pollfd>& AFds) {
  // The loop repeats only on EINTR; every other outcome either returns or raises.
  for (;;) {
    // A timeout of 0 makes poll report the current readiness and return at once.
    const int LResult = ::poll(AFds.data(), AFds.size(), 0);
    if (LResult >= 0) {
      for (const pollfd& LFd : AFds) {
        // POLLNVAL means a descriptor in the set is not open, so it is raised as not-a-socket
        // instead of being counted as an event.
        if (LFd.revents & POLLNVAL) {
          GLastSocketError = Id_WSAENOTSOCK;
          // The error is stored before raising so WSGetLastError agrees with the error raised; the
          // raise goes through a temporary stack object.
          TIdStackPosix().RaiseSocketError(Id_WSAENOTSOCK);
        }
      }
      return LResult;
    }
    if (errno != EINTR) {
      RecordError();
      TIdStackPosix().RaiseSocketError(GLastSocketError);
    }
  }
}

// PollWait on a fiber: the fiber waits, its thread goes on serving the others. One descriptor
// waits through the host (which may already know it is ready: no system call then); several
// are looked at again every Id_FiberMultiPollMs, which only code that waits on many sockets
// at once in a handler pays for.
constexpr int Id_FiberMultiPollMs = 5;

// Returns the number of ready descriptors, or 0 when the time runs out; AInfinite overrides
// ATimeout, which the caller passes as 0 in that case.
int FiberPollWait(TFiberHost& AHost, std::vector<pollfd>& AFds, int ATimeout, bool AInfinite) {
  // Computed even for an infinite wait, but LLeft is only consulted when AInfinite is false.
  const TClock::time_point LDeadline = TClock::now() + std::chrono::milliseconds(ATimeout);
  auto LLeft = [&] {
    const auto LMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(0, LMs));
  };
  // The host path takes exactly one descriptor asking for exactly POLLIN or exactly POLLOUT; any
  // combined mask, or several descriptors, uses the polling loop below.
  if (AFds.size() == 1 && (AFds.front().events == POLLIN || AFds.front().events == POLLOUT)) {
    pollfd& LFd = AFds.front();
    const TFiberReadiness LKnown = AHost.DescriptorReadiness(LFd.fd, LFd.events);
    // The host already knows the descriptor is ready, so readiness is reported with no system call
    // and revents mirrors what was asked.
    if (LKnown == frReady) {
      LFd.revents = LFd.events;
      return 1;
    }
    // Only an unknown state is checked with a real non-waiting poll; a known not-ready state goes
    // straight to waiting.
    if (LKnown == frUnknown && PollNow(AFds) > 0) return 1;
    // A finite zero timeout means "look, do not wait", so nothing is ready and 0 is returned.
    if (!AInfinite && ATimeout == 0) return 0;
    // The host waits without limit (-1) or for the timeout; a false result is reported as a
    // timeout.
    if (!AHost.WaitDescriptor(LFd.fd, LFd.events, AInfinite ? -1 : ATimeout)) return 0;
    // Woken for the events asked: they may be ready; the call that follows finds out.
    LFd.revents = LFd.events;
    return 1;
  }
  // Several descriptors: poll without waiting, then sleep at most Id_FiberMultiPollMs. For a 12 ms
  // timeout the fiber sleeps about 5, 5 and 2 ms between polls, then LLeft() is 0 and it returns
  // 0.
  for (;;) {
    const int LReady = PollNow(AFds);
    if (LReady > 0) return LReady;
    if (!AInfinite && LLeft() == 0) return 0;
    AHost.Sleep(static_cast<std::uint32_t>(AInfinite ? Id_FiberMultiPollMs
                                                     : std::min(Id_FiberMultiPollMs, LLeft())));
  }
}

// poll() that retries EINTR with the remaining time; -2 waits without limit and any other
// negative value does not wait. Raises socket errors on failure and on POLLNVAL.
int PollWait(std::vector<pollfd>& AFds, int ATimeout) {
  // Nothing to wait on is an invalid argument (and would otherwise wait forever on -2).
  if (AFds.empty()) {
    GLastSocketError = Id_WSAEINVAL;
    TIdStackPosix().RaiseSocketError(Id_WSAEINVAL);
  }
  // Only Id_TimeoutInfinite (-2) waits without limit; other negative values are clamped to 0 below
  // and do not wait.
  const bool LInfinite = ATimeout == TIdSocketList::Id_TimeoutInfinite;
  if (TFiber* LFiber = CurrentFiber()) {
    // On a fiber the wait is handed to the fiber host, so only this fiber is suspended and not the
    // thread.
    return FiberPollWait(*LFiber->Host(), AFds, LInfinite ? 0 : std::max(0, ATimeout), LInfinite);
  }
  // poll's own "forever" is -1; for example a timeout of -5 becomes 0 and poll returns
  // immediately.
  const int LTimeout = LInfinite ? -1 : std::max(0, ATimeout);
  const TClock::time_point LDeadline = TClock::now() + std::chrono::milliseconds(LTimeout);
  int LWait = LTimeout;
  for (;;) {
    // LWait starts as the whole timeout and shrinks after each interruption. With 1000 ms and an
    // EINTR after 300 ms, the next poll waits about 700 ms, so the total never exceeds the limit.
    const int LResult = ::poll(AFds.data(), AFds.size(), LWait);
    if (LResult >= 0) {
      for (const pollfd& LFd : AFds) {
        if (LFd.revents & POLLNVAL) {
          GLastSocketError = Id_WSAENOTSOCK;
          TIdStackPosix().RaiseSocketError(Id_WSAENOTSOCK);
        }
      }
      return LResult;
    }
    if (errno != EINTR) {
      RecordError();
      TIdStackPosix().RaiseSocketError(GLastSocketError);
    }
    // An infinite wait keeps passing -1 after an interruption, so no deadline is needed.
    if (!LInfinite) {
      const auto LLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - TClock::now());
      LWait = static_cast<int>(std::max<std::int64_t>(0, LLeft.count()));
    }
  }
}

// Makes a descriptor non-blocking for one scope and restores its mode after (a fiber's socket
// stays blocking for threads that may use it later).
class TNonBlocking {
 public:
  // Flags are read once; FFlags is negative when F_GETFL fails, and then nothing is changed.
  explicit TNonBlocking(int AFd) : FFd(AFd), FFlags(::fcntl(AFd, F_GETFL)) {
    // The mode is changed only when the descriptor was blocking, and FChanged records that, so a
    // descriptor that was already non-blocking is left as it was.
    FChanged = FFlags >= 0 && (FFlags & O_NONBLOCK) == 0 &&
               ::fcntl(FFd, F_SETFL, FFlags | O_NONBLOCK) == 0;
  }
  ~TNonBlocking() {
    // Restores exactly the saved flags, including after an exception leaves the scope.
    if (FChanged) ::fcntl(FFd, F_SETFL, FFlags);
  }
  // Copying is forbidden because both copies would restore the flags, and one could undo another
  // scope's setting.
  TNonBlocking(const TNonBlocking&) = delete;
  TNonBlocking& operator=(const TNonBlocking&) = delete;

  // False (errno set) when the descriptor could not be made non-blocking.
  bool Ok() const { return FFlags >= 0 && (FChanged || (FFlags & O_NONBLOCK) != 0); }

 private:
  // The descriptor whose mode is switched; it is not owned and is never closed here.
  int FFd;
  // The flags before the change, which the destructor writes back.
  int FFlags;
  // True only when this object set O_NONBLOCK and so must clear it again.
  bool FChanged = false;
};

// A socket address built from text; an empty text is the any-address.
struct TSockAddr {
  // Zero-initialized, so every field MakeSockAddr does not set, including the address when the
  // text is empty, stays zero.
  sockaddr_storage FStorage{};
  // The size of the family's structure, which bind, connect and sendto receive; 0 until
  // MakeSockAddr fills it.
  socklen_t FLength = 0;
  // The generic pointer form that the socket system calls take.
  sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&FStorage); }
};

}  // namespace

// Linear search for the first row with this errno; values shared by two names give the same number
// either way, and an errno not in the table is returned unchanged.
int ErrnoToSocketError(int AErrno) {
  for (const TErrnoRow& LRow : Id_ErrnoRows) {
    if (LRow.FErrno == AErrno) return LRow.FSocketError;
  }
  return AErrno;
}

// Translates getaddrinfo/getnameinfo result codes; AErrno matters only for EAI_SYSTEM, 0 stays 0,
// and codes not listed pass through unchanged.
int AddrInfoErrorToSocketError(int AError, int AErrno) {
  switch (AError) {
    case 0:
      return 0;
    case EAI_NONAME:
      return Id_WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return Id_WSATRY_AGAIN;
    case EAI_FAIL:
      return Id_WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Id_WSANO_DATA;
    case EAI_FAMILY:
      return Id_WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_SERVICE:
      return 10109;
    case EAI_BADFLAGS:
      return Id_WSAEINVAL;
    case EAI_MEMORY:
      return 8;
    case EAI_SYSTEM:
      // EAI_SYSTEM carries its real cause in errno, which the caller reads right after the failing
      // resolver call.
      return ErrnoToSocketError(AErrno);
    default:
      return AError;
  }
}

namespace {

// Port goes into network order; the text is parsed only when not empty, and
// TranslateStringToTInAddr raises on malformed text. Only Id_IPv4 and Id_IPv6 produce an address.
TSockAddr MakeSockAddr(TIdStackBSDBase& AStack, const String& AIP, std::uint16_t APort,
                       TIdIPVersion AIPVersion) {
  TSockAddr LResult;
  switch (AIPVersion) {
    case Id_IPv4: {
      auto* LAddr = reinterpret_cast<sockaddr_in*>(&LResult.FStorage);
      LAddr->sin_family = AF_INET;
      LAddr->sin_port = htons(APort);
      // Skipping an empty text leaves the zeroed address, which is the IPv4 any-address 0.0.0.0.
      if (!AIP.empty()) AStack.TranslateStringToTInAddr(AIP, &LAddr->sin_addr, Id_IPv4);
      LResult.FLength = sizeof(sockaddr_in);
      return LResult;
    }
    case Id_IPv6: {
      auto* LAddr = reinterpret_cast<sockaddr_in6*>(&LResult.FStorage);
      LAddr->sin6_family = AF_INET6;
      LAddr->sin6_port = htons(APort);
      // Likewise a zeroed in6_addr is the IPv6 any-address ::.
      if (!AIP.empty()) AStack.TranslateStringToTInAddr(AIP, &LAddr->sin6_addr, Id_IPv6);
      LResult.FLength = sizeof(sockaddr_in6);
      return LResult;
    }
  }
  // Reached only for a version value neither case handles.
  throw EIdIPVersionUnsupported();
}

// False for a family other than IPv4/IPv6.
bool ReadSockAddr(const sockaddr_storage& AAddr, String& VIP, std::uint16_t& VPort,
                  TIdIPVersion& VIPVersion) {
  // The family decides the layout to read; ports come back in host order. For any other family the
  // output parameters are left untouched.
  if (AAddr.ss_family == AF_INET) {
    const auto& LAddr = reinterpret_cast<const sockaddr_in&>(AAddr);
    VIP = TIdStackBSDBase::TranslateTInAddrToString(&LAddr.sin_addr, Id_IPv4);
    VPort = ntohs(LAddr.sin_port);
    VIPVersion = Id_IPv4;
    return true;
  }
  if (AAddr.ss_family == AF_INET6) {
    const auto& LAddr = reinterpret_cast<const sockaddr_in6&>(AAddr);
    VIP = TIdStackBSDBase::TranslateTInAddrToString(&LAddr.sin6_addr, Id_IPv6);
    VPort = ntohs(LAddr.sin6_port);
    VIPVersion = Id_IPv6;
    return true;
  }
  return false;
}

}  // namespace

// Returns Id_INVALID_SOCKET with the error recorded rather than raised, so a caller on a
// non-blocking listener can test for would-block.
TIdStackSocketHandle TIdStackPosix::Accept(TIdStackSocketHandle ASocket, String& VIP,
                                           std::uint16_t& VPort, TIdIPVersion& VIPVersion) {
  sockaddr_storage LAddr{};
  socklen_t LLength = sizeof(LAddr);
  int LFd;
  do {
    // SOCK_CLOEXEC keeps the accepted descriptor out of programs started with exec, which
    // Disconnect relies on when it simply closes.
    LFd = ::accept4(Fd(ASocket), reinterpret_cast<sockaddr*>(&LAddr), &LLength, SOCK_CLOEXEC);
  } while (LFd < 0 && errno == EINTR);
  if (LFd < 0) {
    RecordError();
    // A worker that follows the listening socket waits for its next edge instead of looking.
    if (GLastSocketError == Id_WSAEWOULDBLOCK) {
      if (TFiber* LFiber = CurrentFiber()) {
        LFiber->Host()->SetDescriptorReadiness(Fd(ASocket), POLLIN, frNotReady);
      }
    }
    return Id_INVALID_SOCKET;
  }
  // The accepted descriptor is closed before throwing, so a peer of an unknown family does not
  // leak it.
  if (!ReadSockAddr(LAddr, VIP, VPort, VIPVersion)) {
    ::close(LFd);
    throw EIdIPVersionUnsupported();
  }
  return Handle(LFd);
}

void TIdStackPosix::Bind(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                         TIdIPVersion AIPVersion) {
  // MakeSockAddr may throw for an unsupported version or bad text before the socket is touched.
  TSockAddr LAddr = MakeSockAddr(*this, AIP, APort, AIPVersion);
  if (AIPVersion == Id_IPv6) {
    // Lets the IPv4 and IPv6 bindings of one port coexist; a failure leaves the OS default.
    const int LOn = 1;
    ::setsockopt(Fd(ASocket), IPPROTO_IPV6, IPV6_V6ONLY, &LOn, sizeof(LOn));
  }
  // Bind errors such as an address already in use are raised with the recorded error.
  CheckCall(*this, ::bind(Fd(ASocket), LAddr.Addr(), LAddr.FLength));
}

namespace {

// A connect that waits at most ATimeout ms (TIdSocketList::Id_TimeoutInfinite: no limit) through
// PollWait, so on a fiber only the fiber waits. The socket is non-blocking for the call only.
void ConnectAndWait(TIdStackPosix& AStack, int AFd, TSockAddr& AAddr, int ATimeout) {
  // The guard restores blocking mode when the function leaves, whether by return, timeout or
  // raised error.
  const TNonBlocking LMode(AFd);
  // CheckCall with -1 raises from the errno the failed fcntl left behind.
  if (!LMode.Ok()) CheckCall(AStack, -1);
  // A connect that completes at once, as can happen on loopback, needs no wait.
  if (::connect(AFd, AAddr.Addr(), AAddr.FLength) == 0) return;
  // Interrupted, the connect goes on in the background just as one in progress.
  if (errno != EINPROGRESS && errno != EINTR) CheckCall(AStack, -1);
  // A connecting socket becomes writable when the attempt ends, whether it succeeded or failed.
  std::vector<pollfd> LWait{{AFd, POLLOUT, 0}};
  // No event in time is raised as a timeout; the attempt is not cancelled here.
  if (PollWait(LWait, ATimeout) == 0) {
    GLastSocketError = Id_WSAETIMEDOUT;
    AStack.RaiseSocketError(Id_WSAETIMEDOUT);
  }
  int LError = 0;
  socklen_t LLength = sizeof(LError);
  // SO_ERROR holds the outcome of the background connect; a failure of getsockopt itself is raised
  // too.
  CheckCall(AStack, ::getsockopt(AFd, SOL_SOCKET, SO_ERROR, &LError, &LLength));
  if (LError != 0) {
    // Putting the connect error into errno lets CheckCall translate and raise it like any direct
    // failure.
    errno = LError;
    CheckCall(AStack, -1);
  }
}

}  // namespace

// On a fiber even the unlimited connect goes through ConnectAndWait, so the thread keeps serving
// other fibers; on a plain thread it is one blocking connect.
void TIdStackPosix::Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                            TIdIPVersion AIPVersion) {
  TSockAddr LAddr = MakeSockAddr(*this, AIP, APort, AIPVersion);
  if (CurrentFiber() != nullptr) {
    ConnectAndWait(*this, Fd(ASocket), LAddr, TIdSocketList::Id_TimeoutInfinite);
    return;
  }
  CheckCall(*this, ::connect(Fd(ASocket), LAddr.Addr(), LAddr.FLength));
}

void TIdStackPosix::Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                            TIdIPVersion AIPVersion, int ATimeout) {
  // Zero or negative timeouts mean no limit and fall back to the plain Connect.
  if (ATimeout <= 0) {
    Connect(ASocket, AIP, APort, AIPVersion);
    return;
  }
  TSockAddr LAddr = MakeSockAddr(*this, AIP, APort, AIPVersion);
  ConnectAndWait(*this, Fd(ASocket), LAddr, ATimeout);
}

void TIdStackPosix::Disconnect(TIdStackSocketHandle ASocket) {
  // close() sends the FIN after what is queued, as a shutdown of sending first would: no other
  // process shares our descriptors (they are opened close-on-exec).
  SocketClose(ASocket);
}

void TIdStackPosix::ShutdownSocket(TIdStackSocketHandle ASocket) {
  // The result is not checked; a failure is still recorded by SocketShutdown for WSGetLastError.
  SocketShutdown(ASocket, SHUT_RDWR);
}

// Returns -1 with the error recorded instead of raising; VArgument is written back only after a
// successful call.
int TIdStackPosix::IOControl(TIdStackSocketHandle s, std::uint32_t ACommand,
                             std::uint32_t& VArgument) {
  // The argument passes through an int because the ioctl receives a pointer to this local, not to
  // the caller's value.
  int LArg = static_cast<int>(VArgument);
  const int LResult = ::ioctl(Fd(s), ACommand, &LArg);
  if (LResult < 0) return RecordError();
  VArgument = static_cast<std::uint32_t>(LArg);
  return LResult;
}

void TIdStackPosix::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                                TIdIPVersion& VIPVersion) {
  sockaddr_storage LAddr{};
  socklen_t LLength = sizeof(LAddr);
  // Fails, and raises, for a socket with no connected peer.
  CheckCall(*this, ::getpeername(Fd(ASocket), reinterpret_cast<sockaddr*>(&LAddr), &LLength));
  if (!ReadSockAddr(LAddr, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported();
}

void TIdStackPosix::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                                  TIdIPVersion& VIPVersion) {
  sockaddr_storage LAddr{};
  socklen_t LLength = sizeof(LAddr);
  CheckCall(*this, ::getsockname(Fd(ASocket), reinterpret_cast<sockaddr*>(&LAddr), &LLength));
  if (!ReadSockAddr(LAddr, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported();
}

// Reads errno now, so it must run straight after the resolver call for EAI_SYSTEM to map the right
// cause.
void TIdStackPosix::RaiseAddrInfoError(int AError) {
  const int LErr = AddrInfoErrorToSocketError(AError, errno);
  GLastSocketError = LErr;
  RaiseSocketError(LErr);
}

// AI_NUMERICHOST makes the text parse as an address with no forward lookup; NI_NAMEREQD makes an
// address with no name an error instead of echoing the numeric text back. Only the first result is
// used.
String TIdStackPosix::HostByAddress(const String& AAddress, TIdIPVersion AIPVersion) {
  addrinfo LHints{};
  LHints.ai_family = FamilyOf(AIPVersion);
  LHints.ai_socktype = SOCK_STREAM;
  LHints.ai_flags = AI_NUMERICHOST;
  addrinfo* LList = nullptr;
  const int LError = ::getaddrinfo(StringToUtf8(AAddress).c_str(), nullptr, &LHints, &LList);
  if (LError != 0) RaiseAddrInfoError(LError);
  char LHost[1025] = {};
  // The list is freed before the error check, so the raise below leaves nothing allocated.
  const int LNameError = ::getnameinfo(LList->ai_addr, LList->ai_addrlen, LHost, sizeof(LHost),
                                       nullptr, 0, NI_NAMEREQD);
  ::freeaddrinfo(LList);
  if (LNameError != 0) RaiseAddrInfoError(LNameError);
  return Utf8ToString(LHost);
}

// Resolves the name and returns only the first address getaddrinfo yields, in the family FamilyOf
// gives for the version.
String TIdStackPosix::HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion) {
  addrinfo LHints{};
  LHints.ai_family = FamilyOf(AIPVersion);
  LHints.ai_socktype = SOCK_STREAM;
  addrinfo* LList = nullptr;
  // The resolver handles international names itself (IDN in UTF-8).
  const int LError = ::getaddrinfo(StringToUtf8(AHostName).c_str(), nullptr, &LHints, &LList);
  if (LError != 0) RaiseAddrInfoError(LError);
  String LResult;
  std::uint16_t LPort;
  TIdIPVersion LVersion;
  sockaddr_storage LAddr{};
  // The address is copied out before the list is freed, capped at the storage size.
  std::memcpy(&LAddr, LList->ai_addr, std::min<std::size_t>(LList->ai_addrlen, sizeof(LAddr)));
  ::freeaddrinfo(LList);
  if (!ReadSockAddr(LAddr, LResult, LPort, LVersion)) throw EIdIPVersionUnsupported();
  return LResult;
}

// Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
// terminated; a failure returns an empty string rather than raising.
String TIdStackPosix::QueryHostName() {
  char LName[250] = {};
  if (::gethostname(LName, sizeof(LName) - 1) != 0) return String();
  return Utf8ToString(LName);
}

std::uint16_t TIdStackPosix::HostToNetwork(std::uint16_t AValue) {
  return htons(AValue);
}
std::uint32_t TIdStackPosix::HostToNetwork(std::uint32_t AValue) {
  return htonl(AValue);
}
std::uint64_t TIdStackPosix::HostToNetwork(std::uint64_t AValue) {
  // The 64-bit conversions use endian.h, since the classic socket headers define only 16- and
  // 32-bit ones.
  return htobe64(AValue);
}
std::uint16_t TIdStackPosix::NetworkToHost(std::uint16_t AValue) {
  return ntohs(AValue);
}
std::uint32_t TIdStackPosix::NetworkToHost(std::uint32_t AValue) {
  return ntohl(AValue);
}
std::uint64_t TIdStackPosix::NetworkToHost(std::uint64_t AValue) {
  return be64toh(AValue);
}

void TIdStackPosix::Listen(TIdStackSocketHandle ASocket, int ABackLog) {
  CheckCall(*this, ::listen(Fd(ASocket), ABackLog));
}

// The value is per thread, so a failure on one thread never shows up as another thread's last
// error.
int TIdStackPosix::WSGetLastError() {
  return GLastSocketError;
}

void TIdStackPosix::WSSetLastError(int AErr) {
  GLastSocketError = AErr;
}

// Host-not-found gets its own message; all other codes use the base text.
String TIdStackPosix::WSTranslateSocketErrorMsg(int AErr) {
  if (AErr == Id_WSAHOST_NOT_FOUND) return Format(RSStackError, {AErr, RSStackHostNotFound});
  return TIdStackBSDBase::WSTranslateSocketErrorMsg(AErr);
}

// Fills APkt from the sender address and from packet-info and TTL control messages, which the
// kernel only attaches when the socket has asked for them through options.
std::uint32_t TIdStackPosix::ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer,
                                        TIdPacketInfo& APkt) {
  sockaddr_storage LFrom{};
  iovec LData{VBuffer.data(), VBuffer.size()};
  // Aligned for cmsghdr so the CMSG macros can read headers in place; control data beyond 256
  // bytes is cut off by the kernel.
  alignas(cmsghdr) char LControl[256];
  msghdr LMsg{};
  LMsg.msg_name = &LFrom;
  LMsg.msg_namelen = sizeof(LFrom);
  LMsg.msg_iov = &LData;
  LMsg.msg_iovlen = 1;
  LMsg.msg_control = LControl;
  LMsg.msg_controllen = sizeof(LControl);
  ssize_t LCount;
  do {
    LCount = ::recvmsg(Fd(ASocket), &LMsg, 0);
  } while (LCount < 0 && errno == EINTR);
  CheckCall(*this, LCount);
  // Cleared first so fields from an earlier packet do not survive when this one lacks them.
  APkt.Reset();
  String LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = Id_IPv4;
  // For an unknown sender family the source fields stay as Reset left them.
  if (ReadSockAddr(LFrom, LIP, LPort, LVersion)) {
    APkt.SetSourceIP(LIP);
    APkt.SetSourcePort(LPort);
    APkt.SetSourceIPVersion(LVersion);
  }
  for (cmsghdr* LHdr = CMSG_FIRSTHDR(&LMsg); LHdr != nullptr; LHdr = CMSG_NXTHDR(&LMsg, LHdr)) {
    if (LHdr->cmsg_level == IPPROTO_IP && LHdr->cmsg_type == IP_PKTINFO) {
      in_pktinfo LInfo;
      // Copied out because control data need not be aligned for in_pktinfo.
      std::memcpy(&LInfo, CMSG_DATA(LHdr), sizeof(LInfo));
      APkt.SetDestIP(TranslateTInAddrToString(&LInfo.ipi_addr, Id_IPv4));
      APkt.SetDestIF(static_cast<std::uint32_t>(LInfo.ipi_ifindex));
      APkt.SetDestIPVersion(Id_IPv4);
    } else if (LHdr->cmsg_level == IPPROTO_IPV6 && LHdr->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo LInfo;
      std::memcpy(&LInfo, CMSG_DATA(LHdr), sizeof(LInfo));
      APkt.SetDestIP(TranslateTInAddrToString(&LInfo.ipi6_addr, Id_IPv6));
      APkt.SetDestIF(LInfo.ipi6_ifindex);
      APkt.SetDestIPVersion(Id_IPv6);
    } else if ((LHdr->cmsg_level == IPPROTO_IP && LHdr->cmsg_type == IP_TTL) ||
               (LHdr->cmsg_level == IPPROTO_IPV6 && LHdr->cmsg_type == IPV6_HOPLIMIT)) {
      int LTTL;
      std::memcpy(&LTTL, CMSG_DATA(LHdr), sizeof(LTTL));
      // The kernel delivers the value as an int; TTL and hop limit fit in 0..255, so the narrowing
      // keeps it.
      APkt.SetTTL(static_cast<std::uint8_t>(LTTL));
    }
  }
  return static_cast<std::uint32_t>(LCount);
}

// IPv6 counts as supported when an IPv6 socket can be created.
bool TIdStackPosix::SupportsIPv6() {
  return CheckIPVersionSupport(Id_IPv6);
}

// Only enabling is handled here; disabling uses the base version. Milliseconds become whole
// seconds rounded down with a floor of 1: 2500 ms gives 2 s, 300 ms gives 1 s.
void TIdStackPosix::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                       int AInterval) {
  if (!AEnabled) {
    TIdStackBSDBase::SetKeepAliveValues(ASocket, false, ATimeMS, AInterval);
    return;
  }
  // Results ignored, as the keep-alive times are a hint to the OS.
  const int LOn = 1;
  const int LIdle = std::max(1, ATimeMS / 1000);
  const int LInterval = std::max(1, AInterval / 1000);
  ::setsockopt(Fd(ASocket), SOL_SOCKET, SO_KEEPALIVE, &LOn, sizeof(LOn));
  ::setsockopt(Fd(ASocket), IPPROTO_TCP, TCP_KEEPIDLE, &LIdle, sizeof(LIdle));
  ::setsockopt(Fd(ASocket), IPPROTO_TCP, TCP_KEEPINTVL, &LInterval, sizeof(LInterval));
}

void TIdStackPosix::WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int AOffset,
                                  const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) {
  // The two checksum bytes must lie inside the buffer, so an offset of -1 or one within a byte of
  // the end is rejected.
  if (AOffset < 0 || static_cast<std::size_t>(AOffset) + 2 > VBuffer.size()) {
    RaiseSocketError(Id_WSAEINVAL);
  }
  const auto LAt = static_cast<std::size_t>(AOffset);
  // The checksum field is zeroed before summing, as the checksum is computed over the packet with
  // that field empty.
  VBuffer[LAt] = 0;
  VBuffer[LAt + 1] = 0;
  std::uint16_t LSum;
  if (AIPVersion == Id_IPv4) {
    // For IPv4 the sum covers the buffer alone.
    LSum = CalcCheckSum(VBuffer);
  } else {
    // The IPv6 pseudo-header needs the source address the OS would route from: ask it by
    // connecting a datagram socket (sends nothing) and reading its local name.
    String LSource;
    std::uint16_t LPort;
    {
      // The probe descriptor is closed when this block ends; connecting a datagram socket only
      // sets its default destination and route.
      const TFileDescriptor LProbe(Fd(NewSocketHandle(SOCK_DGRAM, 0, Id_IPv6)));
      Connect(Handle(LProbe.Get()), AIP, APort, Id_IPv6);
      GetSocketName(Handle(LProbe.Get()), LSource, LPort);
    }
    // Layout: source address at 0, destination at 16, the 32-bit length at 32, three zero bytes,
    // and the protocol byte at 39, followed by the packet.
    TIdBytes LPseudo(40);
    TranslateStringToTInAddr(LSource, LPseudo.data(), Id_IPv6);
    TranslateStringToTInAddr(AIP, LPseudo.data() + 16, Id_IPv6);
    const std::uint32_t LLength = htonl(static_cast<std::uint32_t>(VBuffer.size()));
    std::memcpy(LPseudo.data() + 32, &LLength, 4);
    std::int32_t LProtocol = 0;
    int LLen = sizeof(LProtocol);
    // The protocol is read from the sending socket, so the pseudo-header matches what that socket
    // carries.
    GetSocketOption(s, SOL_SOCKET, SO_PROTOCOL, &LProtocol, LLen);
    LPseudo[39] = static_cast<std::uint8_t>(LProtocol);
    LPseudo.insert(LPseudo.end(), VBuffer.begin(), VBuffer.end());
    LSum = CalcCheckSum(LPseudo);
  }
  // The sum is stored as CalcCheckSum returns it, byte for byte, at the checked offset.
  std::memcpy(VBuffer.data() + AOffset, &LSum, 2);
}

// Lists every interface address that is up and not loopback; IPv4 entries carry their netmask,
// IPv6 entries do not, and other families are skipped.
void TIdStackPosix::GetLocalAddressList(TIdStackLocalAddressList& AAddresses) {
  ifaddrs* LList = nullptr;
  CheckCall(*this, ::getifaddrs(&LList));
  AAddresses.BeginUpdate();
  // freeifaddrs runs however the function leaves, and EndUpdate is paired with BeginUpdate the
  // same way.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> LOwned(LList, ::freeifaddrs);
  TScopeGuard LUpdated([&] { AAddresses.EndUpdate(); });
  for (ifaddrs* LIf = LList; LIf != nullptr; LIf = LIf->ifa_next) {
    // Entries with no address, loopback interfaces and interfaces that are down are skipped.
    if (LIf->ifa_addr == nullptr || (LIf->ifa_flags & IFF_LOOPBACK) || !(LIf->ifa_flags & IFF_UP)) {
      continue;
    }
    if (LIf->ifa_addr->sa_family == AF_INET) {
      const auto* LAddr = reinterpret_cast<const sockaddr_in*>(LIf->ifa_addr);
      String LMask;
      if (LIf->ifa_netmask != nullptr) {
        LMask = TranslateTInAddrToString(
            &reinterpret_cast<const sockaddr_in*>(LIf->ifa_netmask)->sin_addr, Id_IPv4);
      }
      // The new item is given the list as owner and its pointer is not kept here.
      new TIdStackLocalAddressIPv4(&AAddresses, TranslateTInAddrToString(&LAddr->sin_addr, Id_IPv4),
                                   LMask);
    } else if (LIf->ifa_addr->sa_family == AF_INET6) {
      const auto* LAddr = reinterpret_cast<const sockaddr_in6*>(LIf->ifa_addr);
      new TIdStackLocalAddressIPv6(&AAddresses,
                                   TranslateTInAddrToString(&LAddr->sin6_addr, Id_IPv6));
    }
  }
}

// The version is judged supported if a stream socket of its family can be created; the socket is
// closed at once, and on failure the last error stays set.
bool TIdStackPosix::CheckIPVersionSupport(TIdIPVersion AIPVersion) {
  const TIdStackSocketHandle LSocket = WSSocket(FamilyOf(AIPVersion), SOCK_STREAM, 0);
  if (LSocket == Id_INVALID_SOCKET) return false;
  SocketClose(LSocket);
  return true;
}

void TIdStackPosix::GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                    void* AOptVal, int& AOptLen) {
  // The length goes in as the buffer size and comes back as the size the option actually filled.
  socklen_t LLength = static_cast<socklen_t>(AOptLen);
  CheckCall(*this, ::getsockopt(Fd(ASocket), ALevel, AOptName, AOptVal, &LLength));
  AOptLen = static_cast<int>(LLength);
}

void TIdStackPosix::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                    const void* AOptVal, int AOptLen) {
  CheckCall(*this,
            ::setsockopt(Fd(ASocket), ALevel, AOptName, AOptVal, static_cast<socklen_t>(AOptLen)));
}

// Uses the reentrant lookup with a local buffer and no protocol filter. Then a text like "8080"
// with no service by that name gives port 8080, while "70000" or "-1" raise an invalid service
// name.
std::uint16_t TIdStackPosix::WSGetServByName(const String& AServiceName) {
  servent LEntry;
  servent* LFound = nullptr;
  char LBuffer[1024];
  ::getservbyname_r(StringToUtf8(AServiceName).c_str(), nullptr, &LEntry, LBuffer, sizeof(LBuffer),
                    &LFound);
  if (LFound != nullptr) return ntohs(static_cast<std::uint16_t>(LFound->s_port));
  // A decimal port number stands for itself; anything outside the port range is no service.
  std::int32_t LPort = -1;
  if (IsDigitsOnly(AServiceName) && TryStrToInt(AServiceName, LPort) && LPort <= 65535) {
    return static_cast<std::uint16_t>(LPort);
  }
  throw EIdInvalidServiceName(Format(RSInvalidServiceName, {AServiceName}));
}

// getservbyport_r expects the port in network order; the first entry added is the service name,
// then its aliases.
void TIdStackPosix::AddServByPortToList(std::uint16_t APortNumber, TStrings& AAddresses) {
  servent LEntry;
  servent* LFound = nullptr;
  char LBuffer[1024];
  ::getservbyport_r(htons(APortNumber), nullptr, &LEntry, LBuffer, sizeof(LBuffer), &LFound);
  if (LFound == nullptr) {
    // The resolver sets no errno here; "no data" is what the lookup found.
    GLastSocketError = Id_WSANO_DATA;
    RaiseLastSocketError();
  }
  AAddresses.Add(Utf8ToString(LFound->s_name));
  // The alias array ends with a null entry; a null array is also tolerated.
  for (char** LAlias = LFound->s_aliases; LAlias != nullptr && *LAlias != nullptr; ++LAlias) {
    AAddresses.Add(Utf8ToString(*LAlias));
  }
}

// A negative length is treated as 0; the source fields stay untouched when the sender's family is
// unknown, and failures return -1 with the error recorded.
int TIdStackPosix::RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                            String& VIP, std::uint16_t& VPort, TIdIPVersion& VIPVersion) {
  sockaddr_storage LFrom{};
  socklen_t LFromLength = sizeof(LFrom);
  ssize_t LResult;
  do {
    LResult = ::recvfrom(Fd(ASocket), ABuffer, static_cast<std::size_t>(std::max(0, ALength)),
                         AFlags, reinterpret_cast<sockaddr*>(&LFrom), &LFromLength);
  } while (LResult < 0 && errno == EINTR);
  if (LResult < 0) return RecordError();
  ReadSockAddr(LFrom, VIP, VPort, VIPVersion);
  return static_cast<int>(LResult);
}

// MSG_NOSIGNAL stops a send on a broken connection from raising SIGPIPE; an oversized datagram
// gets its own exception, and fewer bytes sent than asked also throws.
void TIdStackPosix::WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength,
                             int AFlags, const String& AIP, std::uint16_t APort,
                             TIdIPVersion AIPVersion) {
  TSockAddr LAddr = MakeSockAddr(*this, AIP, APort, AIPVersion);
  ssize_t LResult;
  do {
    LResult = ::sendto(Fd(ASocket), ABuffer, static_cast<std::size_t>(ABufferLength),
                       AFlags | MSG_NOSIGNAL, LAddr.Addr(), LAddr.FLength);
  } while (LResult < 0 && errno == EINTR);
  if (LResult < 0) {
    RecordError();
    if (GLastSocketError == Id_WSAEMSGSIZE) throw EIdPackageSizeTooBig();
    RaiseLastSocketError();
  }
  if (LResult < ABufferLength) throw EIdNotAllBytesSent();
}

// The overlapped flag has no meaning here; sockets are created close-on-exec, and a failure
// records the error and returns Id_INVALID_SOCKET.
TIdStackSocketHandle TIdStackPosix::WSSocket(int AFamily, int AStruct, int AProtocol,
                                             bool /*AOverlapped*/) {
  const int LFd = ::socket(AFamily, AStruct | SOCK_CLOEXEC, AProtocol);
  if (LFd < 0) RecordError();
  return Handle(LFd);
}

void TIdStackPosix::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
  // FIONBIO takes nonzero for non-blocking, so the flag is inverted.
  int LNonBlocking = ABlocking ? 0 : 1;
  CheckCall(*this, ::ioctl(Fd(ASocket), FIONBIO, &LNonBlocking));
}

bool TIdStackPosix::WouldBlock(int AResult) {
  return AResult == Id_WSAEWOULDBLOCK;
}

// The host drops what it knows about the descriptor first, so a later socket reusing the same
// number does not inherit a stale readiness state.
void TIdStackPosix::SocketClose(TIdStackSocketHandle ASocket) {
  if (TFiber* LFiber = CurrentFiber()) LFiber->Host()->ForgetDescriptor(Fd(ASocket));
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  ::close(Fd(ASocket));
}

namespace {

// A receive on a fiber: tried without waiting unless the host knows nothing is there, then the
// fiber waits for data and tries again. A receive that leaves room in the buffer has emptied
// the socket's queue (a stream socket returns what it holds), so the next one waits first.
int FiberRecv(TFiberHost& AHost, int AFd, void* ABuffer, std::size_t ALength, int AFlags) {
  // After a wait the call is tried whatever the host knows: the wait said it may be ready.
  for (bool LTry = AHost.DescriptorReadiness(AFd, POLLIN) != frNotReady;; LTry = true) {
    if (LTry) {
      // MSG_DONTWAIT makes only this call non-blocking without changing the socket's mode.
      const ssize_t LResult = ::recv(AFd, ABuffer, ALength, AFlags | MSG_DONTWAIT);
      if (LResult >= 0) {
        // A short read, including 0 at end of stream, means the queue is empty: 1000 bytes into a
        // 4096-byte buffer marks not ready; a full 4096 leaves it unknown, since more may be
        // waiting.
        AHost.SetDescriptorReadiness(
            AFd, POLLIN, static_cast<std::size_t>(LResult) < ALength ? frNotReady : frUnknown);
        return static_cast<int>(LResult);
      }
      if (errno == EINTR) continue;
      // Other errors end the call with -1 and the recorded error.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return RecordError();
      AHost.SetDescriptorReadiness(AFd, POLLIN, frNotReady);
    }
    // Waits with no limit; the result is not needed, as the loop tries the receive again anyway.
    AHost.WaitDescriptor(AFd, POLLIN, -1);
  }
}

// A send on a fiber: everything is sent before it returns, as a blocking send would; while the
// socket's buffer is full the fiber waits.
int FiberSend(TFiberHost& AHost, int AFd, const void* ABuffer, std::size_t ALength, int AFlags) {
  // Counts bytes across partial sends; the loop ends only when all are sent or a hard error
  // occurs.
  std::size_t LSent = 0;
  for (bool LTry = AHost.DescriptorReadiness(AFd, POLLOUT) != frNotReady;; LTry = true) {
    if (LTry) {
      const ssize_t LResult = ::send(AFd, static_cast<const char*>(ABuffer) + LSent,
                                     ALength - LSent, AFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
      if (LResult >= 0) {
        LSent += static_cast<std::size_t>(LResult);
        if (LSent >= ALength) return static_cast<int>(LSent);
        // A partial send means the socket buffer filled, so the fiber waits for room before
        // sending the rest.
        AHost.SetDescriptorReadiness(AFd, POLLOUT, frNotReady);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AHost.SetDescriptorReadiness(AFd, POLLOUT, frNotReady);
      } else {
        // What went out counts; the next send reports the failure.
        return LSent > 0 ? static_cast<int>(LSent) : RecordError();
      }
    }
    AHost.WaitDescriptor(AFd, POLLOUT, -1);
  }
}

}  // namespace

// On a fiber, a receive without MSG_DONTWAIT waits as a fiber; otherwise it is a plain recv with
// interruptions retried, returning -1 with the error recorded on failure.
int TIdStackPosix::SocketRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength,
                              int AFlags) {
  TFiber* LFiber = CurrentFiber();
  if (LFiber != nullptr && (AFlags & MSG_DONTWAIT) == 0) {
    return FiberRecv(*LFiber->Host(), Fd(ASocket), ABuffer,
                     static_cast<std::size_t>(std::max(0, ABufferLength)), AFlags);
  }
  ssize_t LResult;
  do {
    LResult = ::recv(Fd(ASocket), ABuffer, static_cast<std::size_t>(ABufferLength), AFlags);
  } while (LResult < 0 && errno == EINTR);
  return LResult < 0 ? RecordError() : static_cast<int>(LResult);
}

int TIdStackPosix::SocketSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength,
                              int AFlags) {
  TFiber* LFiber = CurrentFiber();
  // Zero-length and explicitly non-blocking sends skip the fiber path, so FiberSend always has
  // something to send.
  if (LFiber != nullptr && (AFlags & MSG_DONTWAIT) == 0 && ABufferLength > 0) {
    return FiberSend(*LFiber->Host(), Fd(ASocket), ABuffer, static_cast<std::size_t>(ABufferLength),
                     AFlags);
  }
  ssize_t LResult;
  do {
    LResult = ::send(Fd(ASocket), ABuffer, static_cast<std::size_t>(ABufferLength),
                     AFlags | MSG_NOSIGNAL);
  } while (LResult < 0 && errno == EINTR);
  return LResult < 0 ? RecordError() : static_cast<int>(LResult);
}

// Returns 0 on success or -1 with the error recorded, never raising.
int TIdStackPosix::SocketShutdown(TIdStackSocketHandle ASocket, int AHow) {
  return ::shutdown(Fd(ASocket), AHow) < 0 ? RecordError() : 0;
}

namespace {

// sendfile on a fiber: the socket is non-blocking for the transfer and the fiber waits while
// its buffer is full. Fiber threads keep SIGPIPE blocked for good, so there is no mask to set.
std::int64_t FiberFileTransmit(TFiberHost& AHost, int ASocket, int AFile, off_t ASize) {
  // The guard restores the socket's blocking mode when the transfer ends; if the mode cannot be
  // changed the transfer is reported as failed.
  const TNonBlocking LMode(ASocket);
  if (!LMode.Ok()) return 0;
  off_t LOffset = 0;
  while (LOffset < ASize) {
    // sendfile advances LOffset itself by the bytes it sent.
    const ssize_t LSent =
        ::sendfile(ASocket, AFile, &LOffset, static_cast<std::size_t>(ASize - LOffset));
    if (LSent > 0) continue;
    if (LSent < 0 && errno == EINTR) continue;
    if (LSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      AHost.SetDescriptorReadiness(ASocket, POLLOUT, frNotReady);
      AHost.WaitDescriptor(ASocket, POLLOUT, -1);
      continue;
    }
    // A hard error, or sendfile sending nothing, for example when the file became shorter than its
    // size at fstat, ends the transfer as failed.
    return 0;
  }
  return static_cast<std::int64_t>(ASize);
}

}  // namespace

// The file is opened close-on-exec and closed by its owner object on every path; its size comes
// from fstat. An empty file sends nothing and also returns 0.
std::int64_t PlatformFileTransmit(TIdStackSocketHandle ASocket, const String& AFileName) {
  const TFileDescriptor LOwned(::open(StringToUtf8(AFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!LOwned.Valid()) return 0;
  const int LFile = LOwned.Get();
  struct stat LStat {};
  if (::fstat(LFile, &LStat) != 0) return 0;
  if (TFiber* LFiber = CurrentFiber()) {
    return FiberFileTransmit(*LFiber->Host(), Fd(ASocket), LFile, LStat.st_size);
  }
  // sendfile has no MSG_NOSIGNAL: block SIPGIPE for this thread, and swallow one raised
  // meanwhile before unblocking, so the process never sees it.
  sigset_t LPipe, LOld;
  sigemptyset(&LPipe);
  sigaddset(&LPipe, SIGPIPE);
  // The previous mask is kept so it can be put back exactly afterwards.
  pthread_sigmask(SIG_BLOCK, &LPipe, &LOld);
  bool LOk = true;
  off_t LOffset = 0;
  while (LOffset < LStat.st_size) {
    const ssize_t LSent =
        ::sendfile(Fd(ASocket), LFile, &LOffset, static_cast<std::size_t>(LStat.st_size - LOffset));
    if (LSent < 0 && errno == EINTR) continue;
    // Zero bytes sent before the end counts as failure, so a shrinking file cannot loop forever.
    if (LSent <= 0) {
      LOk = false;
      break;
    }
  }
  // errno is saved because the signal calls below may overwrite it; the caller then sees
  // sendfile's error.
  const int LSavedErrno = errno;
  timespec LNoWait{0, 0};
  // With a zero timeout this takes any pending SIGPIPE and stops as soon as none is pending.
  while (sigtimedwait(&LPipe, nullptr, &LNoWait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &LOld, nullptr);
  errno = LSavedErrno;
  return LOk ? static_cast<std::int64_t>(LStat.st_size) : 0;
}

// The factory the platform-independent code uses to get this stack and list without naming the
// Posix classes.
std::unique_ptr<TIdStack> CreatePlatformStack() {
  return std::make_unique<TIdStackPosix>();
}

std::unique_ptr<TIdSocketList> CreatePlatformSocketList() {
  return std::make_unique<TIdSocketListPosix>();
}

// ---- TIdSocketListPosix

TIdStackSocketHandle TIdSocketListPosix::GetItem(int AIndex) {
  // Index access checks bounds under the lock; an index outside the list throws the set-size
  // error.
  TCriticalSectionGuard LGuard(FLock);
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FFDs.size()) {
    throw EIdStackSetSizeExceeded();
  }
  return FFDs[static_cast<std::size_t>(AIndex)];
}

void TIdSocketListPosix::Add(TIdStackSocketHandle AHandle) {
  TCriticalSectionGuard LGuard(FLock);
  // The list holds at most Id_SocketListMax handles; duplicates are not checked for.
  if (FFDs.size() >= static_cast<std::size_t>(Id_SocketListMax)) throw EIdStackSetSizeExceeded();
  FFDs.push_back(AHandle);
}

// The snapshot is taken under this list's lock and assigned under the new list's, so the two locks
// are never held together.
std::unique_ptr<TIdSocketList> TIdSocketListPosix::Clone() {
  auto LResult = std::make_unique<TIdSocketListPosix>();
  LResult->Assign(Snapshot());
  return LResult;
}

int TIdSocketListPosix::Count() {
  TCriticalSectionGuard LGuard(FLock);
  return static_cast<int>(FFDs.size());
}

void TIdSocketListPosix::Remove(TIdStackSocketHandle AHandle) {
  TCriticalSectionGuard LGuard(FLock);
  // Removes only the first match by moving the last handle into its place, so order is not kept:
  // removing a from [a, b, c] leaves [c, b]. A missing handle is ignored.
  const auto LFound = std::find(FFDs.begin(), FFDs.end(), AHandle);
  if (LFound == FFDs.end()) return;
  *LFound = FFDs.back();
  FFDs.pop_back();
}

void TIdSocketListPosix::Clear() {
  TCriticalSectionGuard LGuard(FLock);
  FFDs.clear();
}

bool TIdSocketListPosix::ContainsSocket(TIdStackSocketHandle AHandle) {
  TCriticalSectionGuard LGuard(FLock);
  return std::find(FFDs.begin(), FFDs.end(), AHandle) != FFDs.end();
}

// A copy taken under the lock, so polling can run with the lock released.
std::vector<TIdStackSocketHandle> TIdSocketListPosix::Snapshot() {
  TCriticalSectionGuard LGuard(FLock);
  return FFDs;
}

void TIdSocketListPosix::Assign(const std::vector<TIdStackSocketHandle>& ASockets) {
  TCriticalSectionGuard LGuard(FLock);
  FFDs = ASockets;
}

namespace {

// One pollfd per handle, in list order, all asking for the same events.
std::vector<pollfd> PollSet(const std::vector<TIdStackSocketHandle>& ASockets, short AEvents) {
  std::vector<pollfd> LResult;
  LResult.reserve(ASockets.size());
  for (TIdStackSocketHandle LSocket : ASockets) LResult.push_back({Fd(LSocket), AEvents, 0});
  return LResult;
}

// Hangup and error count as readable, so the following read reports end of stream or the error
// instead of the socket being missed.
constexpr short Id_Readable = POLLIN | POLLHUP | POLLERR;

// Handles whose returned events meet the mask, in their poll order.
std::vector<TIdStackSocketHandle> ReadyOf(const std::vector<pollfd>& AFds, short AMask) {
  std::vector<TIdStackSocketHandle> LResult;
  for (const pollfd& LFd : AFds) {
    if (LFd.revents & AMask) LResult.push_back(Handle(LFd.fd));
  }
  return LResult;
}

}  // namespace

// True when anything is ready; an empty list raises invalid argument from PollWait.
bool TIdSocketListPosix::SelectRead(int ATimeout) {
  std::vector<pollfd> LFds = PollSet(Snapshot(), POLLIN);
  return PollWait(LFds, ATimeout) > 0;
}

bool TIdSocketListPosix::SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList, int ATimeout) {
  std::vector<pollfd> LFds = PollSet(Snapshot(), POLLIN);
  // A timeout returns false and leaves VSocketList untouched.
  if (PollWait(LFds, ATimeout) <= 0) return false;
  // A result list is created only when the caller passed none.
  if (!VSocketList) VSocketList = CreateSocketList();
  // The target stays locked while it is cleared and refilled, so no one sees it half-filled.
  VSocketList->Lock();
  TScopeGuard LUnlocked([&] { VSocketList->Unlock(); });
  VSocketList->Clear();
  for (TIdStackSocketHandle LSocket : ReadyOf(LFds, Id_Readable)) VSocketList->Add(LSocket);
  return true;
}

// Merges up to three lists into one poll call, then replaces each list's contents with its ready
// handles. Null lists are skipped, and all three being null or empty raises invalid argument.
bool TIdSocketListPosix::DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList,
                                  TIdSocketList* AExceptList, int ATimeout) {
  // Where one list's entries sit inside the merged poll array, with the events asked and the
  // events that count as ready.
  struct TPart {
    TIdSocketList* FList;
    short FEvents;
    short FReady;
    // FFirst and FCount mark the list's slice: with two read and one write handles, read is [0, 2)
    // and write is [2, 3).
    std::size_t FFirst = 0;
    std::size_t FCount = 0;
  };
  TPart LParts[] = {{AReadList, POLLIN, Id_Readable},
                    {AWriteList, POLLOUT, POLLOUT | POLLERR | POLLHUP},
                    {AExceptList, POLLPRI, POLLPRI}};
  std::vector<pollfd> LFds;
  for (TPart& LPart : LParts) {
    if (LPart.FList == nullptr) continue;
    auto* LList = dynamic_cast<TIdSocketListPosix*>(LPart.FList);
    // Every list must be the Posix kind, since its contents are read through Snapshot and replaced
    // through Assign.
    if (LList == nullptr) throw EIdStackError(u"Socket lists of different kinds.");
    const std::vector<pollfd> LSet = PollSet(LList->Snapshot(), LPart.FEvents);
    LPart.FFirst = LFds.size();
    LPart.FCount = LSet.size();
    LFds.insert(LFds.end(), LSet.begin(), LSet.end());
  }
  const int LReady = PollWait(LFds, ATimeout);
  for (TPart& LPart : LParts) {
    if (LPart.FList == nullptr) continue;
    const auto LFirst = LFds.begin() + static_cast<std::ptrdiff_t>(LPart.FFirst);
    const std::vector<pollfd> LSet(LFirst, LFirst + static_cast<std::ptrdiff_t>(LPart.FCount));
    // Each list is replaced even after a timeout, so on timeout all given lists end up empty.
    static_cast<TIdSocketListPosix*>(LPart.FList)->Assign(ReadyOf(LSet, LPart.FReady));
  }
  // True when poll reported at least one ready descriptor across the three lists.
  return LReady > 0;
}

}  // namespace lanvex
