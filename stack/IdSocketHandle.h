// TIdSocketHandle: one OS socket with the local and remote address it is bound or connected to,
// passing every socket call to the shared stack; TIdSocketHandles: a server's bindings.
//
// Closing from another thread: a thread that closes a socket another thread may be blocked on
// must not release the descriptor (the number would be reused by the next accept while the old
// user still holds it). So the handle remembers the last code that waited, read or wrote on it
// (its user: a thread, or on fibers the work the fiber runs, see CurrentExecutionId).
// CloseSocket from the user closes at once; from anyone else it only shuts both directions down
// (waking the user with end-of-stream) and leaves the release to the user's next CloseSocket,
// the next AllocateSocket/Accept, or the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/IdGlobal.h"
#include "base/IdGlobalEncoding.h"
#include "platform/Sync.h"
#include "stack/IdStack.h"

namespace lanvex {

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

inline constexpr char16_t RSCouldNotBindPermission[] =
    u"Could not bind socket. Permission denied: ports below 1024 need administrator rights.";

class TIdSocketHandle : public TCollectionItem {
 public:
  // With a TIdSocketHandles collection, Port starts at its DefaultPort.
  explicit TIdSocketHandle(TCollection* ACollection = nullptr);
  ~TIdSocketHandle() override;

  String ClassName() const override { return u"TIdSocketHandle"; }
  // From another TIdSocketHandle: the addresses, ports and IP version (never the socket).
  void Assign(const TPersistent* ASource) override;

  // Closes any current socket, then creates one of IPVersion.
  void AllocateSocket(int ASocketType = 1, int AProtocol = 0);
  // Binds to IP/Port, or with Port 0 and both ends of the client range set, to the first free
  // port from ClientPortMax down to ClientPortMin. Raises EIdCouldNotBindSocket,
  // EIdInvalidPortRange or EIdCanNotBindPortInRange; the OS error itself is not passed on.
  void Bind();
  void Listen(int AQueueCount);
  // Accepts one pending connection of the listening socket ASocket into this (free) handle and
  // fills both addresses; false when the OS accept failed.
  bool Accept(TIdStackSocketHandle ASocket);
  // The same from the listening handle AListening, which answers what an accepted socket
  // inherits (its type, Nagle's setting, the local port, and the local address when it is
  // bound to one): fewer system calls per connection. The local address of a socket accepted
  // on every address is asked of the system when it is first read.
  bool Accept(TIdSocketHandle& AListening);
  virtual void Connect();
  // As Connect, giving up after ATimeout ms with socket error 10060; 0 or less: no limit.
  void Connect(int ATimeout);
  // Safe against a concurrent close; a second call does nothing.
  virtual void CloseSocket();
  // Closes at once, for a caller that knows every other user of the socket has ended (a
  // listening socket whose workers stopped): nothing is left for a user's next call.
  void CloseSocketOfEndedUsers();
  // Non-blocking: a call that would wait fails with WSAEWOULDBLOCK instead.
  void SetBlocking(bool ABlocking);
  // Up to VBuffer.size() bytes; 0 when the peer closed in order.
  int Receive(TIdBytes& VBuffer);
  // From AOffset, ASize bytes (-1: to the end); returns how many the OS took.
  int Send(const TIdBytes& ABuffer, int AOffset = 0, int ASize = -1);
  int Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  // Waits up to AMSec ms (-1 and -2: without limit) for data; a handle closed before or during
  // the wait raises EIdConnClosedGracefully.
  bool Readable(int AMSec = -1);
  bool Select(int ATimeout);
  // Drops the handle without closing it.
  void Reset(bool AResetLocal = true);
  void UpdateBindingLocal();
  void UpdateBindingPeer();
  void SetBinding(const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetPeer(const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void GetSockOpt(int ALevel, int AOptName, std::int32_t& VOptVal);
  void SetSockOpt(int ALevel, int AOptName, std::int32_t AOptVal);
  void SetNagleOpt(bool AEnabled);
  void SetTTL(int AValue);
  void SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval);

  // Datagram and multicast pass-throughs.
  void SendTo(const String& AIP, std::uint16_t APort, const String& AData,
              TIdIPVersion AIPVersion = Id_IPv4, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void SendTo(const String& AIP, std::uint16_t APort, const TIdBytes& ABuffer,
              TIdIPVersion AIPVersion = Id_IPv4);
  void SendTo(const String& AIP, std::uint16_t APort, const TIdBytes& ABuffer, int AOffset,
              int ASize, TIdIPVersion AIPVersion = Id_IPv4);
  int RecvFrom(TIdBytes& ABuffer, String& VIP, std::uint16_t& VPort, TIdIPVersion& VIPVersion);
  void Broadcast(const String& AData, std::uint16_t APort, const String& AIP = String(),
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void Broadcast(const TIdBytes& AData, std::uint16_t APort, const String& AIP = String());
  void AddMulticastMembership(const String& AGroupIP);
  void DropMulticastMembership(const String& AGroupIP);
  void SetLoopBack(bool AValue);
  void SetMulticastTTL(std::uint8_t AValue);

  bool HandleAllocated() const { return FHandleAllocated.load(); }
  TIdStackSocketHandle Handle() const { return FHandle.load(); }
  std::int32_t SocketType() const { return FSocketType.load(); }

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  std::uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(std::uint16_t AValue) { FClientPortMin = AValue; }
  std::uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(std::uint16_t AValue) { FClientPortMax = AValue; }
  const String& IP() const;
  void SetIP(const String& AValue) {
    FLocalPending = false;
    FIP = AValue;
  }
  TIdIPVersion IPVersion() const;
  // Raises EIdCannotSetIPVersionWhenConnected for a different value while allocated.
  void SetIPVersion(TIdIPVersion AValue);
  std::uint16_t Port() const { return FPort; }
  void SetPort(std::uint16_t AValue) { FPort = AValue; }
  const String& PeerIP() const { return FPeerIP; }
  void SetPeerIP(const String& AValue) { FPeerIP = AValue; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  void SetPeerPort(std::uint16_t AValue) { FPeerPort = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue);
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool AValue) { FOverLapped = AValue; }

 protected:
  // The close step of CloseSocket, under the handle's lock (see the top of this file).
  virtual void DisconnectSocket() REQUIRES(FConnectionHandle);

 private:
  // Installs AHandle (the read list, HandleAllocated, SocketType, UseNagle follow it; with
  // AInherited they are taken from that handle instead of asked of the system).
  void SetHandle(TIdStackSocketHandle AHandle, bool AKeepInReadList = false,
                 const TIdSocketHandle* AInherited = nullptr);
  // Fills the local address asked for lazily (see Accept).
  void ResolveLocal() const;
  // Makes the calling thread the socket's user; returns the descriptor to work on.
  TIdStackSocketHandle Use();
  // Releases descriptors left open by a close from another thread.
  void ClosePending();
  // One bind attempt on APort; false (with the OS error in VError) on failure.
  bool TryBind(std::uint16_t APort, int& VError);
  // Raises EIdConnClosedGracefully when not allocated, else waits with Select.
  bool WaitReadable(int ATimeout);

  std::uint16_t FClientPortMin = 0;
  std::uint16_t FClientPortMax = 0;
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  // Filled on first read by the socket's user when FLocalPending (see Accept).
  mutable String FIP;
  mutable bool FLocalPending = false;
  String FPeerIP;
  std::uint16_t FPort = 0;
  std::uint16_t FPeerPort = 0;
  std::unique_ptr<TIdSocketList> FReadSocketList;
  std::atomic<std::int32_t> FSocketType{0};
  bool FOverLapped = false;
  mutable TIdIPVersion FIPVersion = Id_IPv4;
  TCriticalSection FConnectionHandle;
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TExecutionId FUser GUARDED_BY(FConnectionHandle) = 0;
  std::vector<TIdStackSocketHandle> FPendingClose GUARDED_BY(FConnectionHandle);
};

using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;

// The bindings of a server; items are owned by the collection.
class TIdSocketHandles : public TCollection {
 public:
  explicit TIdSocketHandles(TPersistent* AOwner = nullptr);

  String ClassName() const override { return u"TIdSocketHandles"; }

  // A new binding whose Port is DefaultPort.
  TIdSocketHandle* Add();
  TIdSocketHandle* Items(int AIndex) const {
    return static_cast<TIdSocketHandle*>(TCollection::Items(AIndex));
  }
  // Assigns AValue into the item at AIndex.
  void SetItems(int AIndex, const TIdSocketHandle* AValue) { Items(AIndex)->Assign(AValue); }
  // The last binding whose Handle is AHandle; null when none.
  TIdSocketHandle* BindingByHandle(TIdStackSocketHandle AHandle) const;

  std::uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t AValue) { FDefaultPort = AValue; }

 private:
  std::uint16_t FDefaultPort = 0;
};

}  // namespace lanvex
