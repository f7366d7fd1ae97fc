// The one process-wide socket stack: the abstract operations every socket user calls, the
// shared instance with its usage count, socket lists to wait on, local-address records, and
// the socket failures with their Windows Sockets numbers and texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/IdExceptionCore.h"
#include "base/IdGlobal.h"
#include "platform/Classes.h"
#include "platform/Sync.h"

namespace lanvex {

// A socket as the stack hands it out: an unsigned machine word; all bits set means none.
using TIdStackSocketHandle = std::uintptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~TIdStackSocketHandle(0);
inline constexpr int Id_SOCKET_ERROR = -1;

// The error numbers the system reasons about (Windows Sockets numbering on every platform).
inline constexpr int Id_WSAEINTR = 10004;
inline constexpr int Id_WSAEACCES = 10013;
inline constexpr int Id_WSAEINVAL = 10022;
inline constexpr int Id_WSAEMFILE = 10024;
inline constexpr int Id_WSAEWOULDBLOCK = 10035;
inline constexpr int Id_WSAENOTSOCK = 10038;
inline constexpr int Id_WSAEMSGSIZE = 10040;
inline constexpr int Id_WSAEAFNOSUPPORT = 10047;
inline constexpr int Id_WSAEADDRINUSE = 10048;
inline constexpr int Id_WSAENETDOWN = 10050;
inline constexpr int Id_WSAENETUNREACH = 10051;
inline constexpr int Id_WSAECONNABORTED = 10053;
inline constexpr int Id_WSAECONNRESET = 10054;
inline constexpr int Id_WSAENOBUFS = 10055;
inline constexpr int Id_WSAENOTCONN = 10057;
inline constexpr int Id_WSAESHUTDOWN = 10058;
inline constexpr int Id_WSAETIMEDOUT = 10060;
inline constexpr int Id_WSAECONNREFUSED = 10061;
inline constexpr int Id_WSAEHOSTDOWN = 10064;
inline constexpr int Id_WSAEHOSTUNREACH = 10065;
inline constexpr int Id_WSAHOST_NOT_FOUND = 11001;
inline constexpr int Id_WSATRY_AGAIN = 11002;
inline constexpr int Id_WSANO_RECOVERY = 11003;
inline constexpr int Id_WSANO_DATA = 11004;

inline constexpr char16_t RSStackError[] = u"Socket Error # %d\r\n%s";
inline constexpr char16_t RSStackHostNotFound[] = u"Host not found.";
inline constexpr char16_t RSIPVersionUnsupported[] =
    u"The requested IPVersion / Address family is not supported.";
inline constexpr char16_t RSInvalidServiceName[] = u"%s is not a valid service.";

// An OS socket failure: LastError is its number, the message the formatted text.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(String AMsg = String(), int ALastError = 0)
      : EIdException(std::move(AMsg)), FLastError(ALastError) {}
  static EIdSocketError CreateError(int AErr, const String& AMsg) {
    return EIdSocketError(AMsg, AErr);
  }
  int LastError() const { return FLastError; }

 private:
  int FLastError;
};

// The OS error was "socket operation on non-socket" (10038).
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
};

LANVEX_EXCEPTION(EIdStackError, EIdException, u"");
LANVEX_EXCEPTION(EIdIPVersionUnsupported, EIdStackError, RSIPVersionUnsupported);
LANVEX_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError, u"Set Size Exceeded.");
LANVEX_EXCEPTION(EIdStackInitializationFailed, EIdStackError, u"");
LANVEX_EXCEPTION(EIdInvalidServiceName, EIdException, u"");

// Datagram receive information (source and destination of one packet).
class TIdPacketInfo {
 public:
  void Reset();

  const String& SourceIP() const { return FSourceIP; }
  void SetSourceIP(const String& A) { FSourceIP = A; }
  std::uint16_t SourcePort() const { return FSourcePort; }
  void SetSourcePort(std::uint16_t A) { FSourcePort = A; }
  std::uint32_t SourceIF() const { return FSourceIF; }
  void SetSourceIF(std::uint32_t A) { FSourceIF = A; }
  TIdIPVersion SourceIPVersion() const { return FSourceIPVersion; }
  void SetSourceIPVersion(TIdIPVersion A) { FSourceIPVersion = A; }
  const String& DestIP() const { return FDestIP; }
  void SetDestIP(const String& A) { FDestIP = A; }
  std::uint16_t DestPort() const { return FDestPort; }
  void SetDestPort(std::uint16_t A) { FDestPort = A; }
  std::uint32_t DestIF() const { return FDestIF; }
  void SetDestIF(std::uint32_t A) { FDestIF = A; }
  TIdIPVersion DestIPVersion() const { return FDestIPVersion; }
  void SetDestIPVersion(TIdIPVersion A) { FDestIPVersion = A; }
  std::uint8_t TTL() const { return FTTL; }
  void SetTTL(std::uint8_t A) { FTTL = A; }

 private:
  String FSourceIP;
  std::uint16_t FSourcePort = 0;
  std::uint32_t FSourceIF = 0;
  TIdIPVersion FSourceIPVersion = Id_IPv4;
  String FDestIP;
  std::uint16_t FDestPort = 0;
  std::uint32_t FDestIF = 0;
  TIdIPVersion FDestIPVersion = Id_IPv4;
  std::uint8_t FTTL = 0;
};

// One local address of the machine.
class TIdStackLocalAddress : public TCollectionItem {
 public:
  explicit TIdStackLocalAddress(TCollection* ACollection, TIdIPVersion AIPVersion,
                                const String& AIPAddress)
      : TCollectionItem(ACollection), FIPVersion(AIPVersion), FIPAddress(AIPAddress) {}
  TIdIPVersion IPVersion() const { return FIPVersion; }
  const String& IPAddress() const { return FIPAddress; }

 private:
  TIdIPVersion FIPVersion;
  String FIPAddress;
};

class TIdStackLocalAddressIPv4 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv4(TCollection* ACollection, const String& AIPAddress,
                           const String& ASubNetMask)
      : TIdStackLocalAddress(ACollection, Id_IPv4, AIPAddress), FSubNetMask(ASubNetMask) {}
  const String& SubNetMask() const { return FSubNetMask; }

 private:
  String FSubNetMask;
};

class TIdStackLocalAddressIPv6 : public TIdStackLocalAddress {
 public:
  TIdStackLocalAddressIPv6(TCollection* ACollection, const String& AIPAddress)
      : TIdStackLocalAddress(ACollection, Id_IPv6, AIPAddress) {}
};

class TIdStackLocalAddressList : public TCollection {
 public:
  TIdStackLocalAddressList() = default;
  TIdStackLocalAddress* Addresses(int AIndex) const {
    return static_cast<TIdStackLocalAddress*>(Items(AIndex));
  }
  // First index whose address text equals AIP exactly (and whose version matches); -1 if none.
  int IndexOfIP(const String& AIP) const;
  int IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const;
};

class TIdSocketList;

// The socket stack. Operations map one OS call each, keep no state between calls and may be
// called from any thread at once.
class TIdStack {
 public:
  TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;
  virtual ~TIdStack();

  // The usage count of GlobalSocketStack: the first IncUsage creates it from the registered
  // stack class, the DecUsage that brings the count back to 0 frees it. Any thread.
  static void IncUsage();
  static void DecUsage();

  // Returns INVALID_SOCKET (no exception) when the OS accept fails.
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP,
                                      std::uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort);
  // Empty AIP binds to any local address.
  virtual void Bind(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                    TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual void Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                       TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // As Connect, but gives up after ATimeout ms with 10060 (timed out); a refusal or an
  // unreachable peer raises its own error as Connect does. ATimeout <= 0: as Connect. The
  // socket's blocking mode is what it was before.
  virtual void Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
                       TIdIPVersion AIPVersion, int ATimeout) = 0;
  // Shuts sending down and releases the descriptor; OS results are ignored. Only the thread
  // that may still use the socket number may call it (see ShutdownSocket).
  virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
  // Shuts both directions down without releasing the descriptor: threads blocked in a read,
  // write, wait or accept on it return. OS results are ignored. Safe from any thread.
  virtual void ShutdownSocket(TIdStackSocketHandle ASocket) = 0;
  virtual int IOControl(TIdStackSocketHandle s, std::uint32_t cmd, std::uint32_t& arg) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                           TIdIPVersion& VIPVersion) = 0;
  void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort);
  virtual void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                             TIdIPVersion& VIPVersion) = 0;
  void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort);
  virtual String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual std::uint16_t HostToNetwork(std::uint16_t AValue) = 0;
  virtual std::uint32_t HostToNetwork(std::uint32_t AValue) = 0;
  virtual std::uint64_t HostToNetwork(std::uint64_t AValue) = 0;
  virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue);
  virtual void Listen(TIdStackSocketHandle ASocket, int ABackLog) = 0;
  virtual int WSGetLastError() = 0;
  virtual void WSSetLastError(int AErr) = 0;
  virtual String WSTranslateSocketErrorMsg(int AErr);
  // EIdNotASocket for 10038, EIdSocketError otherwise; the text comes from the virtual
  // WSTranslateSocketErrorMsg.
  [[noreturn]] void RaiseSocketError(int AErr);
  virtual TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol,
                                               TIdIPVersion AIPVersion = Id_IPv4,
                                               bool AOverlapped = false) = 0;
  virtual std::uint16_t NetworkToHost(std::uint16_t AValue) = 0;
  virtual std::uint32_t NetworkToHost(std::uint32_t AValue) = 0;
  virtual std::uint64_t NetworkToHost(std::uint64_t AValue) = 0;
  virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue);
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                               std::int32_t& AOptVal) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                               std::int32_t AOptVal) = 0;
  // Up to VBuffer.size() bytes; 0 when the peer closed in order.
  virtual int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  // From AOffset, ASize bytes (-1: to the end); returns how many the OS took.
  virtual int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset = 0,
                   int ASize = -1) = 0;
  virtual int ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP,
                          std::uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  virtual int SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize,
                     const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) = 0;
  int SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, const String& AIP,
             std::uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  virtual std::uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer,
                                   TIdPacketInfo& APkt) = 0;
  virtual bool SupportsIPv6() = 0;
  // Base: SO_KEEPALIVE on or off; the two times are ignored.
  virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                  int AInterval);
  virtual void SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue,
                               TIdIPVersion AIPVersion) = 0;
  virtual void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) = 0;
  virtual void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                       const String& ALocalIP, TIdIPVersion AIPVersion) = 0;
  virtual void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                      const String& ALocalIP, TIdIPVersion AIPVersion) = 0;
  // The Internet checksum: complemented one's-complement sum of host-order 16-bit words.
  virtual std::uint16_t CalcCheckSum(const TIdBytes& AData);
  virtual void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int AOffset,
                             const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) = 0;
  virtual void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) = 0;

  // AResult -1 raises the thread's last OS error; any other value is returned.
  int CheckForSocketError(int AResult);
  // As above, but a last error listed in AIgnore is returned instead of raised.
  int CheckForSocketError(int AResult, std::initializer_list<int> AIgnore);
  [[noreturn]] void RaiseLastSocketError();

  String ResolveHost(const String& AHost, TIdIPVersion AIPVersion = Id_IPv4);
  static bool IsIP(const String& AIP);
  static bool IsValidIPv4MulticastGroup(const String& Value);
  static bool IsValidIPv6MulticastGroup(const String& Value);
  // Appends every IPv4 local address; leaves AAddresses alone when there is none.
  void AddLocalAddressesToList(TStrings& AAddresses);

  String HostName() { return QueryHostName(); }
  // The first IPv4 local address; empty when there is none.
  String LocalAddress();
  // The stack's own list, refilled on every call; not for concurrent callers.
  TStrings& LocalAddresses();

 protected:
  virtual String HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion) = 0;
  virtual String QueryHostName() = 0;

 private:
  std::vector<String> LocalIPv4Addresses();

  std::unique_ptr<TStringList> FLocalAddresses;  // created on first use
};

// The shared stack instance; null while no component holds a usage reference.
TIdStack* GlobalSocketStack();
// The shared stack for code that needs one; raises EIdStackError when none exists.
TIdStack& GStack();

// The registered classes, as factories. The platform's stack and socket list are registered
// from the start; tests may register others (or none) and put them back.
using TIdStackClass = std::unique_ptr<TIdStack> (*)();
using TIdSocketListClass = std::unique_ptr<TIdSocketList> (*)();
TIdStackClass GetStackClass();
void SetStackClass(TIdStackClass AClass);
TIdSocketListClass GetSocketListClass();
void SetSocketListClass(TIdSocketListClass AClass);
// The platform's own classes, defined by the platform's stack unit.
std::unique_ptr<TIdStack> CreatePlatformStack();
std::unique_ptr<TIdSocketList> CreatePlatformSocketList();

// The process-wide stack lock (re-entrant), valid until the process ends.
TCriticalSection& GStackCriticalSection();

// A set of sockets to wait on; holds at most Id_SocketListMax handles. Every operation takes
// the list's own lock; a wait works on a copy, so other threads may change the list meanwhile.
class TIdSocketList {
 public:
  static constexpr int Id_SocketListMax = 64;
  // Select waits without limit for this timeout.
  static constexpr int Id_TimeoutInfinite = -2;

  TIdSocketList() = default;
  TIdSocketList(const TIdSocketList&) = delete;
  TIdSocketList& operator=(const TIdSocketList&) = delete;
  virtual ~TIdSocketList() = default;

  // Raises EIdStackSetSizeExceeded outside 0 .. Count - 1.
  virtual TIdStackSocketHandle GetItem(int AIndex) = 0;
  TIdStackSocketHandle Items(int AIndex) { return GetItem(AIndex); }
  // Raises EIdStackSetSizeExceeded when the list is full; duplicates are not checked.
  virtual void Add(TIdStackSocketHandle AHandle) = 0;
  virtual std::unique_ptr<TIdSocketList> Clone() = 0;
  virtual int Count() = 0;
  virtual void Remove(TIdStackSocketHandle AHandle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle AHandle) = 0;
  // Waits on every given list (null ones take no part) and leaves only the ready sockets in
  // each; true when any is ready. ATimeout in ms, -2 without limit.
  static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList,
                     TIdSocketList* AExceptList, int ATimeout = Id_TimeoutInfinite);
  virtual bool SelectRead(int ATimeout = Id_TimeoutInfinite) = 0;
  // Also stores the ready sockets into VSocketList (created when null; untouched when none).
  virtual bool SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList,
                              int ATimeout = Id_TimeoutInfinite) = 0;

  static std::unique_ptr<TIdSocketList> CreateSocketList();
  // Not checked: callers release in a scope guard's lambda, which the analysis cannot follow;
  // the list's own members take FLock with a guard it does check.
  void Lock() NO_THREAD_SAFETY_ANALYSIS { FLock.Enter(); }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS { FLock.Leave(); }

 protected:
  // Select's work for lists of this kind; the base has no OS wait and answers false.
  virtual bool DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList,
                        TIdSocketList* AExceptList, int ATimeout);

  TCriticalSection FLock;
};

}  // namespace lanvex
