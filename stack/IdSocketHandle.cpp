/*
 * Each TIdSocketHandle wraps one OS socket, passes every socket operation to the shared stack from
 * GStack(), and keeps the local and peer address, port and IP version. SetHandle is the only place
 * a descriptor is installed or dropped, and it keeps the read list, HandleAllocated, the socket
 * type and the Nagle setting in step with it. Waits, reads, writes and connects go through Use,
 * which records the caller as the socket's user under FConnectionHandle. CloseSocket then either
 * releases the descriptor at once or shuts it down and queues it in FPendingClose, which
 * ClosePending releases later. TIdSocketHandles holds a server's bindings and gives each new one
 * the default port.
 */
#include "stack/IdSocketHandle.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/IdAntiFreezeBase.h"
#include "platform/ScopeGuard.h"
#include "stack/IdStackBSDBase.h"

namespace lanvex {

// The read list is built in the initializer because Reset goes through SetHandle, which removes
// from and adds to it.
TIdSocketHandle::TIdSocketHandle(TCollection* ACollection)
    : TCollectionItem(ACollection), FReadSocketList(TIdSocketList::CreateSocketList()) {
  Reset(true);
  if (auto* LHandles = dynamic_cast<TIdSocketHandles*>(ACollection)) {
    FPort = LHandles->DefaultPort();
  }
}

// CloseSocket from a thread other than the user only queues the descriptor, so ClosePending must
// follow to release whatever is queued.
TIdSocketHandle::~TIdSocketHandle() {
  try {
    CloseSocket();
    // Nobody may use this object any more, so no thread can still use these descriptors.
    ClosePending();
  } catch (...) {
    // A destructor never throws; the stack ignores close failures anyway.
  }
}

void TIdSocketHandle::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TIdSocketHandle*>(ASource)) {
    FLocalPending = false;
    // Read through IP() rather than FIP, so a source whose local address is still pending resolves
    // it first and the copy holds a concrete address.
    FIP = LSource->IP();
    FPort = LSource->FPort;
    FPeerIP = LSource->FPeerIP;
    FPeerPort = LSource->FPeerPort;
    FIPVersion = LSource->FIPVersion;
    return;
  }
  TCollectionItem::Assign(ASource);
}

// The old descriptor leaves the read list unless AKeepInReadList is set, which only the
// cross-thread close in DisconnectSocket does. An invalid handle clears the type and returns
// without changing FUser.
void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle, bool AKeepInReadList,
                                const TIdSocketHandle* AInherited) {
  const TIdStackSocketHandle LOld = FHandle.load();
  if (LOld != Id_INVALID_SOCKET && !AKeepInReadList) FReadSocketList->Remove(LOld);
  FHandle = AHandle;
  FHandleAllocated = AHandle != Id_INVALID_SOCKET;
  if (AHandle == Id_INVALID_SOCKET) {
    FSocketType = 0;
    return;
  }
  {
    TCriticalSectionGuard LGuard(FConnectionHandle);
    FUser = CurrentExecutionId();
  }
  FReadSocketList->Add(AHandle);
  if (AInherited != nullptr) {
    FSocketType = AInherited->SocketType();
    FUseNagle = AInherited->UseNagle();
    return;
  }
  // Without an inherited handle, the type and Nagle state are asked of the system. For a stream
  // socket whose TCP_NODELAY is 0, FUseNagle becomes true. Other socket types leave FUseNagle
  // unchanged.
  std::int32_t LType = 0;
  GStack().GetSocketOption(AHandle, SOL_SOCKET, SO_TYPE, LType);
  FSocketType = LType;
  if (LType == SOCK_STREAM) {
    std::int32_t LNoDelay = 0;
    GStack().GetSocketOption(AHandle, IPPROTO_TCP, TCP_NODELAY, LNoDelay);
    FUseNagle = LNoDelay == 0;
  }
}

TIdStackSocketHandle TIdSocketHandle::Use() {
  TCriticalSectionGuard LGuard(FConnectionHandle);
  FUser = CurrentExecutionId();
  // Closed by another thread: the user keeps working on the shut-down descriptor, so a read
  // sees end-of-stream and a write an error, never another connection's socket.
  if (!HandleAllocated() && !FPendingClose.empty()) return FPendingClose.back();
  return FHandle.load();
}

// The list is swapped out under the lock so the disconnect calls run without holding it.
void TIdSocketHandle::ClosePending() {
  std::vector<TIdStackSocketHandle> LPending;
  {
    TCriticalSectionGuard LGuard(FConnectionHandle);
    LPending.swap(FPendingClose);
  }
  for (TIdStackSocketHandle LHandle : LPending) {
    FReadSocketList->Remove(LHandle);
    GStack().Disconnect(LHandle);
  }
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  CloseSocket();
  ClosePending();
  // SetHandle then asks the new socket for its type and Nagle state.
  SetHandle(GStack().NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

bool TIdSocketHandle::TryBind(std::uint16_t APort, int& VError) {
  try {
    GStack().Bind(Handle(), FIP, APort, FIPVersion);
    UpdateBindingLocal();
    return true;
  } catch (const EIdSocketError& E) {
    // Exceptions other than EIdSocketError give 0, so Bind's Id_WSAEACCES check cannot match them.
    VError = E.LastError();
  } catch (const Exception&) {
    VError = 0;
  }
  return false;
}

void TIdSocketHandle::Bind() {
  // Linux, unlike Windows, refuses a port whose old connections linger in TIME_WAIT unless
  // SO_REUSEADDR is set; a port with a live listener is refused either way.
  SetSockOpt(SOL_SOCKET, SO_REUSEADDR, FReuseSocket == rsFalse ? 0 : 1);
  int LError = 0;
  // The range is used only when Port is 0 and both bounds are nonzero. With ClientPortMin 5000 and
  // ClientPortMax 5002, the ports tried are 5002, 5001 and 5000, and the method raises if all
  // three fail.
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax) {
      throw EIdInvalidPortRange(Format(RSInvalidPortRange, {FClientPortMin, FClientPortMax}));
    }
    for (int LPort = FClientPortMax; LPort >= FClientPortMin; --LPort) {
      if (TryBind(static_cast<std::uint16_t>(LPort), LError)) return;
    }
    throw EIdCanNotBindPortInRange(Format(RSCannotBindRange, {FClientPortMin, FClientPortMax}));
  }
  if (TryBind(FPort, LError)) return;
  // LError holds the result of the single fixed-port attempt; only a permission error gets its own
  // message.
  if (LError == Id_WSAEACCES) throw EIdCouldNotBindSocket(RSCouldNotBindPermission);
  throw EIdCouldNotBindSocket();
}

void TIdSocketHandle::Listen(int AQueueCount) {
  GStack().Listen(Handle(), AQueueCount);
}

bool TIdSocketHandle::Accept(TIdStackSocketHandle ASocket) {
  // Reset(true) drops the current descriptor without closing it.
  ClosePending();
  Reset(true);
  String LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = Id_IPv4;
  // The addresses Accept returns are not used here; they are read back afterwards through the
  // socket's own name and peer name.
  const TIdStackSocketHandle LAccepted = GStack().Accept(ASocket, LIP, LPort, LVersion);
  if (LAccepted == Id_INVALID_SOCKET) return false;
  SetHandle(LAccepted);
  UpdateBindingLocal();
  UpdateBindingPeer();
  return true;
}

// Example: a listener bound to "::" on port 8080 gives FPort 8080 and FLocalPending true, so the
// real local address is fetched on the first call to IP().
bool TIdSocketHandle::Accept(TIdSocketHandle& AListening) {
  ClosePending();
  Reset(true);
  String LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = Id_IPv4;
  const TIdStackSocketHandle LAccepted = GStack().Accept(AListening.Handle(), LIP, LPort, LVersion);
  if (LAccepted == Id_INVALID_SOCKET) return false;
  SetHandle(LAccepted, false, &AListening);
  FPeerIP = LIP;
  FPeerPort = LPort;
  FIPVersion = LVersion;
  FPort = AListening.Port();
  const String& LBound = AListening.IP();
  const bool LEveryAddress =
      LBound.empty() || LBound == u"0.0.0.0" || LBound == u"0:0:0:0:0:0:0:0" || LBound == u"::";
  if (LEveryAddress) {
    FLocalPending = true;
  } else {
    FIP = LBound;
  }
  return true;
}

const String& TIdSocketHandle::IP() const {
  if (FLocalPending) ResolveLocal();
  return FIP;
}

TIdIPVersion TIdSocketHandle::IPVersion() const {
  return FIPVersion;
}

// The flag is cleared first, so a failed lookup is not tried again. FIPVersion is left unchanged
// because LVersion is never copied back.
void TIdSocketHandle::ResolveLocal() const {
  FLocalPending = false;
  if (!HandleAllocated()) return;
  String LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = FIPVersion;
  try {
    GStack().GetSocketName(Handle(), LIP, LPort, LVersion);
    FIP = LIP;
  } catch (const Exception&) {
    // A socket already reset by its peer has no name any more; the address stays unknown.
  }
}

void TIdSocketHandle::Connect() {
  // Use() makes the connecting thread the user. The lock and the HandleAllocated check keep the
  // binding lookups off a socket that another thread closed during the connect.
  GStack().Connect(Use(), FPeerIP, FPeerPort, FIPVersion);
  TCriticalSectionGuard LGuard(FConnectionHandle);
  if (HandleAllocated()) {
    UpdateBindingLocal();
    UpdateBindingPeer();
  }
}

void TIdSocketHandle::Connect(int ATimeout) {
  if (ATimeout <= 0) {
    Connect();
    return;
  }
  GStack().Connect(Use(), FPeerIP, FPeerPort, FIPVersion, ATimeout);
  TCriticalSectionGuard LGuard(FConnectionHandle);
  if (HandleAllocated()) {
    UpdateBindingLocal();
    UpdateBindingPeer();
  }
}

// FHandleAllocated is cleared before the disconnect, so a second call finds nothing to do. Pending
// descriptors are released here only by the user.
void TIdSocketHandle::CloseSocket() {
  TCriticalSectionGuard LGuard(FConnectionHandle);
  if (HandleAllocated()) {
    FHandleAllocated = false;
    DisconnectSocket();
  }
  if (!FPendingClose.empty() && FUser == CurrentExecutionId()) ClosePending();
}

void TIdSocketHandle::CloseSocketOfEndedUsers() {
  // Use makes the caller the user, so CloseSocket takes the immediate path and also releases
  // pending descriptors.
  static_cast<void>(Use());
  CloseSocket();
}

void TIdSocketHandle::SetBlocking(bool ABlocking) {
  auto* LStack = dynamic_cast<TIdStackBSDBase*>(&GStack());
  if (LStack == nullptr) throw EIdStackError(u"The socket stack cannot change the blocking mode.");
  LStack->SetBlocking(Handle(), ABlocking);
}

void TIdSocketHandle::DisconnectSocket() {
  // The number is read before SetHandle replaces it with Id_INVALID_SOCKET.
  const TIdStackSocketHandle LHandle = Handle();
  if (FUser == CurrentExecutionId()) {
    // Out of the read list before the number is released.
    SetHandle(Id_INVALID_SOCKET);
    GStack().Disconnect(LHandle);
    return;
  }
  // Another thread may be blocked on it: wake it, keep the number reserved, and leave it in
  // the read list so a wait that starts now returns at once instead of waiting on nothing.
  GStack().ShutdownSocket(LHandle);
  FPendingClose.push_back(LHandle);
  SetHandle(Id_INVALID_SOCKET, true);
}

int TIdSocketHandle::Receive(TIdBytes& VBuffer) {
  // Use() makes the reader the socket's user and gives it the shut-down descriptor if another
  // thread has closed the socket.
  return GStack().Receive(Use(), VBuffer);
}

int TIdSocketHandle::Send(const TIdBytes& ABuffer, int AOffset, int ASize) {
  return GStack().Send(Use(), ABuffer, AOffset, ASize);
}

int TIdSocketHandle::Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding) {
  // TextToBytes converts the text, and -1 sends the whole buffer.
  return Send(TextToBytes(AData, AByteEncoding), 0, -1);
}

bool TIdSocketHandle::WaitReadable(int ATimeout) {
  if (!HandleAllocated()) throw EIdConnClosedGracefully();
  bool LResult;
  try {
    LResult = Select(ATimeout);
  } catch (const EIdSocketError&) {
    // Closed by another thread just before the wait began (nothing left to wait on).
    if (!HandleAllocated()) throw EIdConnClosedGracefully();
    throw;
  }
  // Closed by another thread during the wait: its shutdown is what woke us.
  if (!HandleAllocated()) throw EIdConnClosedGracefully();
  return LResult;
}

// When anti-freeze is in use, the wait runs in slices of IdleTimeOut ms (at least 1). Example:
// AMSec 250 with a slice of 100 waits 100, then 100, then a final 50. An infinite wait loops until
// the socket is readable or WaitReadable raises on a close.
bool TIdSocketHandle::Readable(int AMSec) {
  if (AMSec == -1) AMSec = TIdSocketList::Id_TimeoutInfinite;
  if (TIdAntiFreezeBase::ShouldUse()) {
    const int LSlice = std::max(1, TIdAntiFreezeBase::Instance()->IdleTimeOut());
    if (AMSec == TIdSocketList::Id_TimeoutInfinite) {
      while (!WaitReadable(LSlice)) {
      }
      return true;
    }
    for (; AMSec > LSlice; AMSec -= LSlice) {
      if (WaitReadable(LSlice)) return true;
    }
  }
  return WaitReadable(AMSec);
}

bool TIdSocketHandle::Select(int ATimeout) {
  // The return value of Use is not needed here; the call only records the caller as the user, so a
  // close from another thread during the wait takes the shutdown path.
  Use();
  const bool LResult = FReadSocketList->SelectRead(ATimeout);
  // The argument tells DoProcess whether the wait ended with nothing readable.
  TIdAntiFreezeBase::DoProcess(!LResult);
  return LResult;
}

// With AResetLocal false, FIP and FPort are kept, so a pending local address must be resolved
// while the handle still exists.
void TIdSocketHandle::Reset(bool AResetLocal) {
  // A local address kept beyond the socket must be known before the socket goes.
  if (FLocalPending && !AResetLocal) ResolveLocal();
  FLocalPending = false;
  SetHandle(Id_INVALID_SOCKET);
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::UpdateBindingLocal() {
  FLocalPending = false;
  // This overwrites FIP, FPort and FIPVersion with what the system reports.
  GStack().GetSocketName(Handle(), FIP, FPort, FIPVersion);
}

void TIdSocketHandle::UpdateBindingPeer() {
  GStack().GetPeerName(Handle(), FPeerIP, FPeerPort, FIPVersion);
}

// Explicit values cancel any lazy lookup of the local address.
void TIdSocketHandle::SetBinding(const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) {
  FLocalPending = false;
  FIP = AIP;
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetPeer(const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::GetSockOpt(int ALevel, int AOptName, std::int32_t& VOptVal) {
  GStack().GetSocketOption(Handle(), ALevel, AOptName, VOptVal);
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, std::int32_t AOptVal) {
  GStack().SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
}

// Nagle enabled means TCP_NODELAY 0. Nothing happens on an unallocated or non-stream socket, and
// FUseNagle is not changed here.
void TIdSocketHandle::SetNagleOpt(bool AEnabled) {
  if (HandleAllocated() && SocketType() == SOCK_STREAM) {
    SetSockOpt(IPPROTO_TCP, TCP_NODELAY, AEnabled ? 0 : 1);
  }
}

void TIdSocketHandle::SetTTL(int AValue) {
  // Any version other than Id_IPv4 sets the IPv6 hop limit.
  if (FIPVersion == Id_IPv4) {
    SetSockOpt(IPPROTO_IP, IP_TTL, AValue);
  } else {
    SetSockOpt(IPPROTO_IPV6, IPV6_UNICAST_HOPS, AValue);
  }
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval) {
  GStack().SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::SendTo(const String& AIP, std::uint16_t APort, const String& AData,
                             TIdIPVersion AIPVersion, const IIdTextEncodingPtr& AByteEncoding) {
  SendTo(AIP, APort, TextToBytes(AData, AByteEncoding), 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const String& AIP, std::uint16_t APort, const TIdBytes& ABuffer,
                             TIdIPVersion AIPVersion) {
  SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const String& AIP, std::uint16_t APort, const TIdBytes& ABuffer,
                             int AOffset, int ASize, TIdIPVersion AIPVersion) {
  // Handle() is used directly, so unlike Send this call does not make the caller the socket's
  // user.
  GStack().SendTo(Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

int TIdSocketHandle::RecvFrom(TIdBytes& ABuffer, String& VIP, std::uint16_t& VPort,
                              TIdIPVersion& VIPVersion) {
  return GStack().ReceiveFrom(Handle(), ABuffer, VIP, VPort, VIPVersion);
}

void TIdSocketHandle::Broadcast(const String& AData, std::uint16_t APort, const String& AIP,
                                const IIdTextEncodingPtr& AByteEncoding) {
  Broadcast(TextToBytes(AData, AByteEncoding), APort, AIP);
}

void TIdSocketHandle::Broadcast(const TIdBytes& AData, std::uint16_t APort, const String& AIP) {
  String LIP = Trim(AIP);
  // A blank address means the limited broadcast address, which only IPv4 has; any other address is
  // resolved with FIPVersion.
  if (LIP.empty()) {
    if (FIPVersion == Id_IPv6) throw EIdIPVersionUnsupported();
    LIP = u"255.255.255.255";
  } else {
    LIP = GStack().ResolveHost(LIP, FIPVersion);
  }
  SetSockOpt(SOL_SOCKET, SO_BROADCAST, 1);
  // The guard puts SO_BROADCAST back to the BroadcastEnabled setting even when SendTo raises.
  TScopeGuard LRestored(
      [this] { SetSockOpt(SOL_SOCKET, SO_BROADCAST, FBroadcastEnabled ? 1 : 0); });
  SendTo(LIP, APort, AData, FIPVersion);
}

void TIdSocketHandle::AddMulticastMembership(const String& AGroupIP) {
  // IP() serves as the interface address, so a pending local address is resolved first.
  GStack().AddMulticastMembership(Handle(), AGroupIP, IP(), FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const String& AGroupIP) {
  GStack().DropMulticastMembership(Handle(), AGroupIP, IP(), FIPVersion);
}

void TIdSocketHandle::SetLoopBack(bool AValue) {
  GStack().SetLoopBack(Handle(), AValue, FIPVersion);
}

void TIdSocketHandle::SetMulticastTTL(std::uint8_t AValue) {
  GStack().SetMulticastTTL(Handle(), AValue, FIPVersion);
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (FBroadcastEnabled == AValue) return;
  FBroadcastEnabled = AValue;
  // An unallocated handle only stores the value; Broadcast later restores the socket option to it.
  if (HandleAllocated()) SetSockOpt(SOL_SOCKET, SO_BROADCAST, AValue ? 1 : 0);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  // The IP version can be changed only while no socket is allocated.
  if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected();
  FIPVersion = AValue;
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
  if (FUseNagle == AValue) return;
  FUseNagle = AValue;
  SetNagleOpt(AValue);
}

TIdSocketHandles::TIdSocketHandles(TPersistent* AOwner)
    : TCollection(AOwner, [](TCollection* ACollection) -> TCollectionItem* {
        return new TIdSocketHandle(ACollection);
      }) {}

TIdSocketHandle* TIdSocketHandles::Add() {
  auto* LResult = static_cast<TIdSocketHandle*>(TCollection::Add());
  LResult->SetPort(FDefaultPort);
  return LResult;
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
  // The search runs from the last item down, so the last binding with that handle is the one
  // returned.
  for (int i = Count() - 1; i >= 0; --i) {
    if (Items(i)->Handle() == AHandle) return Items(i);
  }
  return nullptr;
}

}  // namespace lanvex
