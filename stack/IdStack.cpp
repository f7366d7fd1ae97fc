/*
 * Keeps the one process-wide socket stack alive by reference count, and implements the stack
 * operations that need no OS call. IncUsage and DecUsage change GStackUsageCount lock-free while
 * it stays above zero. They take GStackCriticalSection only for the steps that create the stack
 * from the registered factory or free it, and GlobalSocketStack reads the published pointer
 * without the lock. The factory slots for the stack and socket list sit behind the same lock. The
 * rest are helpers built on the pure virtual operations: error texts and raising, address checks,
 * host shortcuts, the Internet checksum and local-address lists.
 */
#include "stack/IdStack.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <sys/socket.h>

namespace lanvex {

namespace {

// Pairs a Windows Sockets error number with its English text for WSTranslateSocketErrorMsg.
struct TSocketErrorText {
  int FError;
  const char16_t* FText;
};

// Searched linearly; a number missing here, such as 11001, still gets a message, only with empty
// text.
constexpr TSocketErrorText Id_SocketErrorTexts[] = {
    {10004, u"Interrupted system call."},
    {10009, u"Bad file number."},
    {10013, u"Access denied."},
    {10014, u"Buffer fault."},
    {10022, u"Invalid argument."},
    {10024, u"Too many open files."},
    {10035, u"Operation would block."},
    {10036, u"Operation now in progress."},
    {10037, u"Operation already in progress."},
    {10038, u"Socket operation on non-socket."},
    {10039, u"Destination address required."},
    {10040, u"Message too long."},
    {10041, u"Protocol wrong type for socket."},
    {10042, u"Bad protocol option."},
    {10043, u"Protocol not supported."},
    {10044, u"Socket type not supported."},
    {10045, u"Operation not supported on socket."},
    {10046, u"Protocol family not supported."},
    {10047, u"Address family not supported by protocol family."},
    {10048, u"Address already in use."},
    {10049, u"Cannot assign requested address."},
    {10050, u"Network is down."},
    {10051, u"Network is unreachable."},
    {10052, u"Net dropped connection or reset."},
    {10053, u"Software caused connection abort."},
    {10054, u"Connection reset by peer."},
    {10055, u"No buffer space available."},
    {10056, u"Socket is already connected."},
    {10057, u"Socket is not connected."},
    {10058, u"Cannot send or receive after socket is closed."},
    {10059, u"Too many references, cannot splice."},
    {10060, u"Connection timed out."},
    {10061, u"Connection refused."},
    {10062, u"Too many levels of symbolic links."},
    {10063, u"File name too long."},
    {10064, u"Host is down."},
    {10065, u"No route to host."},
    {10066, u"Directory not empty"},
};

// Changed without the lock while it stays above 0 (every write buffer of every request counts);
// the 0 to 1 and 1 to 0 steps, which create and free the stack, take GStackCriticalSection().
std::atomic<std::uint32_t> GStackUsageCount{0};
// Set and cleared under GStackCriticalSection(); read lock-free by socket users.
std::atomic<TIdStack*> GStackInstance{nullptr};

// Initialized on first call, so it holds CreatePlatformStack even when first read during other
// static initialization; REQUIRES means every caller holds GStackCriticalSection, as
// GetStackClass, SetStackClass and IncUsage do.
TIdStackClass& StackClassSlot() REQUIRES(GStackCriticalSection()) {
  static TIdStackClass LSlot = &CreatePlatformStack;
  return LSlot;
}

// Same pattern for the socket-list factory that TIdSocketList::CreateSocketList reads.
TIdSocketListClass& SocketListClassSlot() REQUIRES(GStackCriticalSection()) {
  static TIdSocketListClass LSlot = &CreatePlatformSocketList;
  return LSlot;
}

}  // namespace

// Assigning a default-constructed value restores every field to its initializer: empty addresses,
// zero ports, interfaces and TTL, and IPv4 for both versions.
void TIdPacketInfo::Reset() {
  *this = TIdPacketInfo();
}

// Plain text comparison with no normalization, so two spellings of one address do not match; the
// first match wins.
int TIdStackLocalAddressList::IndexOfIP(const String& AIP) const {
  for (int i = 0; i < Count(); ++i) {
    if (Addresses(i)->IPAddress() == AIP) return i;
  }
  return -1;
}

// Both the version and the text must match; the first such entry wins.
int TIdStackLocalAddressList::IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const {
  for (int i = 0; i < Count(); ++i) {
    if (Addresses(i)->IPVersion() == AIPVersion && Addresses(i)->IPAddress() == AIP) return i;
  }
  return -1;
}

TCriticalSection& GStackCriticalSection() {
  // Never destroyed: components may be freed during static destruction.
  static auto* LLock = new TCriticalSection;
  return *LLock;
}

// The acquire load pairs with the release store in IncUsage, so a caller that sees a pointer also
// sees the fully constructed stack.
TIdStack* GlobalSocketStack() {
  return GStackInstance.load(std::memory_order_acquire);
}

// For callers that cannot go on without a stack: null becomes EIdStackError instead of a null
// reference.
TIdStack& GStack() {
  TIdStack* LStack = GlobalSocketStack();
  if (LStack == nullptr) throw EIdStackError(u"No socket stack: no component holds it.");
  return *LStack;
}

TIdStackClass GetStackClass() {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  return StackClassSlot();
}

void SetStackClass(TIdStackClass AClass) {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  StackClassSlot() = AClass;
}

TIdSocketListClass GetSocketListClass() {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  return SocketListClassSlot();
}

void SetSocketListClass(TIdSocketListClass AClass) {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  SocketListClassSlot() = AClass;
}

TIdStack::~TIdStack() = default;

// Fast path: while the count is above zero the stack exists, so a CAS just adds one.
// compare_exchange_weak reloads LCount on failure, and the loop falls through once it sees 0.
// Example: 3 becomes 4 without the lock, while 0 goes to the locked path.
void TIdStack::IncUsage() {
  std::uint32_t LCount = GStackUsageCount.load(std::memory_order_acquire);
  while (LCount > 0) {
    if (GStackUsageCount.compare_exchange_weak(LCount, LCount + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  // Rechecked under the lock because another thread may have created the stack between the failed
  // fast path and here; only a thread that still sees 0 builds it.
  if (GStackUsageCount.load(std::memory_order_acquire) == 0) {
    if (GStackInstance.load() != nullptr) EIdException::Toss(u"Stack already created.");
    if (StackClassSlot() == nullptr) EIdException::Toss(u"Stack Class is undefined.");
    // The factory's unique_ptr is released into the raw global, which DecUsage deletes. The
    // pointer is stored before the count rises, so a thread that later takes the fast path finds
    // it set.
    GStackInstance.store(StackClassSlot()().release(), std::memory_order_release);
  }
  GStackUsageCount.fetch_add(1, std::memory_order_acq_rel);
}

// Mirrors IncUsage: counts above 1 drop without the lock, but the last reference at 1 goes through
// the lock so freeing cannot race with creating. Example: 2 becomes 1 lock-free, while 1 takes the
// lock.
void TIdStack::DecUsage() {
  std::uint32_t LCount = GStackUsageCount.load(std::memory_order_acquire);
  while (LCount > 1) {
    if (GStackUsageCount.compare_exchange_weak(LCount, LCount - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  // An unbalanced call at 0 changes nothing rather than wrapping the unsigned count.
  if (GStackUsageCount.load(std::memory_order_acquire) == 0) return;
  // Another user may have come in meanwhile: only the step from 1 to 0 frees the stack.
  if (GStackUsageCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // exchange clears the global before the delete, so GlobalSocketStack returns null from then
    // on.
    delete GStackInstance.exchange(nullptr);
  }
}

// For callers that do not need the IP version; it lands in a discarded local, as in the two name
// overloads below.
TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle ASocket, String& VIP,
                                      std::uint16_t& VPort) {
  TIdIPVersion LVersion;
  return Accept(ASocket, VIP, VPort, LVersion);
}

void TIdStack::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort) {
  TIdIPVersion LVersion;
  GetPeerName(ASocket, VIP, VPort, LVersion);
}

void TIdStack::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort) {
  TIdIPVersion LVersion;
  GetSocketName(ASocket, VIP, VPort, LVersion);
}

// Converts each 16-bit group on its own through the 16-bit overload and keeps the group order;
// NetworkToHost below does the same.
TIdIPv6Address TIdStack::HostToNetwork(const TIdIPv6Address& AValue) {
  TIdIPv6Address LResult;
  for (std::size_t i = 0; i < LResult.size(); ++i) LResult[i] = HostToNetwork(AValue[i]);
  return LResult;
}

TIdIPv6Address TIdStack::NetworkToHost(const TIdIPv6Address& AValue) {
  TIdIPv6Address LResult;
  for (std::size_t i = 0; i < LResult.size(); ++i) LResult[i] = NetworkToHost(AValue[i]);
  return LResult;
}

// Fills RSStackError with the number and the table text. For example, 10061 gives "Socket Error #
// 10061", then "Connection refused." on the next line.
String TIdStack::WSTranslateSocketErrorMsg(int AErr) {
  String LText;
  for (const auto& LEntry : Id_SocketErrorTexts) {
    if (LEntry.FError == AErr) {
      LText = LEntry.FText;
      break;
    }
  }
  return Format(RSStackError, {AErr, LText});
}

// WSTranslateSocketErrorMsg is virtual, so a derived stack's own texts reach both exception types.
void TIdStack::RaiseSocketError(int AErr) {
  const String LMsg = WSTranslateSocketErrorMsg(AErr);
  if (AErr == Id_WSAENOTSOCK) throw EIdNotASocket(LMsg, AErr);
  throw EIdSocketError(LMsg, AErr);
}

// Passes -1 as the size, meaning everything from AOffset to the end of ABuffer.
int TIdStack::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset,
                     const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) {
  return SendTo(ASocket, ABuffer, AOffset, -1, AIP, APort, AIPVersion);
}

void TIdStack::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int /*ATimeMS*/,
                                  int /*AInterval*/) {
  SetSocketOption(ASocket, SOL_SOCKET, SO_KEEPALIVE, AEnabled ? 1 : 0);
}

std::uint16_t TIdStack::CalcCheckSum(const TIdBytes& AData) {
  std::uint32_t LSum = 0;
  // Rounds the size down to even: with 5 bytes, words start at 0 and 2, and byte 4 is handled
  // alone below.
  const std::size_t LEven = AData.size() & ~std::size_t(1);
  for (std::size_t i = 0; i < LEven; i += 2) {
    std::uint16_t LWord;
    std::memcpy(&LWord, AData.data() + i, 2);
    LSum += LWord;
  }
  // A trailing odd byte is added as its own value, not shifted.
  if (LEven < AData.size()) LSum += AData[LEven];
  // Folds the carries back in. Example: bytes FF FF FF FF sum to 0x1FFFE, which folds to 0x1 +
  // 0xFFFE = 0xFFFF; the second fold adds nothing, and the complement is 0.
  LSum = (LSum >> 16) + (LSum & 0xFFFF);
  LSum += LSum >> 16;
  return static_cast<std::uint16_t>(~LSum);
}

int TIdStack::CheckForSocketError(int AResult) {
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

// For an ignored error the return is the error number itself, not -1. A would-block call listed
// with 10035 returns 10035, so the caller tells the cases apart by value.
int TIdStack::CheckForSocketError(int AResult, std::initializer_list<int> AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  const int LErr = WSGetLastError();
  if (std::find(AIgnore.begin(), AIgnore.end(), LErr) != AIgnore.end()) return LErr;
  RaiseSocketError(LErr);
}

void TIdStack::RaiseLastSocketError() {
  RaiseSocketError(WSGetLastError());
}

// Both branches answer "localhost" in any letter case with the loopback address and no lookup.
// Text that is already an address comes back as is (IPv6 in expanded form), and only other names
// reach HostNameToAddress. Versions outside the two fall out of the switch and raise.
String TIdStack::ResolveHost(const String& AHost, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      if (SameText(AHost, u"LOCALHOST")) return u"127.0.0.1";
      if (IsIP(AHost)) return AHost;
      return HostNameToAddress(AHost, Id_IPv4);
    case Id_IPv6: {
      if (SameText(AHost, u"LOCALHOST")) return u"::1";
      String LCanonical = ExpandIPv6Text(AHost);
      if (!LCanonical.empty()) return LCanonical;
      return HostNameToAddress(AHost, Id_IPv6);
    }
  }
  throw EIdIPVersionUnsupported();
}

bool TIdStack::IsIP(const String& AIP) {
  StringView LRest = AIP;
  for (int i = 0; i < 4; ++i) {
    StringView LPart = LRest;
    LRest = StringView();
    if (i < 3) {
      const std::size_t LDot = LPart.find(u'.');
      if (LDot != StringView::npos) {
        LRest = LPart.substr(LDot + 1);
        LPart = LPart.substr(0, LDot);
      }
    }
    const std::int32_t LValue = TextToInt(String(LPart), -1);
    if (LValue < 0 || LValue > 255) return false;
  }
  return true;
}

bool TIdStack::IsValidIPv4MulticastGroup(const String& Value) {
  if (!IsIP(Value)) return false;
  const std::int32_t LFirst = TextToInt(Value.substr(0, Value.find(u'.')), -1);
  return LFirst >= 224 && LFirst <= 239;
}

// An empty expansion means the text is not IPv6 and fails the size check; otherwise the expanded
// text must begin with "FF".
bool TIdStack::IsValidIPv6MulticastGroup(const String& Value) {
  const String LCanonical = ExpandIPv6Text(Value);
  return LCanonical.size() >= 2 && LCanonical.compare(0, 2, u"FF") == 0;
}

// Asks the derived stack for the full list and keeps only the IPv4 entries, in list order.
std::vector<String> TIdStack::LocalIPv4Addresses() {
  TIdStackLocalAddressList LList;
  GetLocalAddressList(LList);
  std::vector<String> LResult;
  for (int i = 0; i < LList.Count(); ++i) {
    if (LList.Addresses(i)->IPVersion() == Id_IPv4)
      LResult.push_back(LList.Addresses(i)->IPAddress());
  }
  return LResult;
}

// BeginUpdate and EndUpdate bracket the appends; the early return keeps an empty result from
// touching AAddresses.
void TIdStack::AddLocalAddressesToList(TStrings& AAddresses) {
  const std::vector<String> LAddresses = LocalIPv4Addresses();
  if (LAddresses.empty()) return;
  AAddresses.BeginUpdate();
  for (const String& LAddress : LAddresses) AAddresses.Add(LAddress);
  AAddresses.EndUpdate();
}

String TIdStack::LocalAddress() {
  const std::vector<String> LAddresses = LocalIPv4Addresses();
  return LAddresses.empty() ? String() : LAddresses.front();
}

// The same TStringList is cleared and refilled on every call, so a reference from an earlier call
// sees the new contents.
TStrings& TIdStack::LocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  FLocalAddresses->Clear();
  AddLocalAddressesToList(*FLocalAddresses);
  return *FLocalAddresses;
}

// The factory is read under the stack lock, but it is called after GetSocketListClass has released
// it.
std::unique_ptr<TIdSocketList> TIdSocketList::CreateSocketList() {
  const TIdSocketListClass LClass = GetSocketListClass();
  if (LClass == nullptr) EIdException::Toss(u"Socket list class is undefined.");
  return LClass();
}

// The first non-null list, in read, write, except order, decides whose DoSelect runs, so that
// list's kind governs the wait; with all three null it returns false without waiting.
bool TIdSocketList::Select(TIdSocketList* AReadList, TIdSocketList* AWriteList,
                           TIdSocketList* AExceptList, int ATimeout) {
  TIdSocketList* LAny = AReadList ? AReadList : AWriteList ? AWriteList : AExceptList;
  if (LAny == nullptr) return false;
  return LAny->DoSelect(AReadList, AWriteList, AExceptList, ATimeout);
}

bool TIdSocketList::DoSelect(TIdSocketList*, TIdSocketList*, TIdSocketList*, int) {
  return false;
}

}  // namespace lanvex
