/*
 * Implements the stack operations on BSD-style socket primitives. It maps IPv4 and IPv6 to address
 * families, clamps send ranges to the buffer, routes raw results through CheckForSocketError, and
 * converts between address text and raw in_addr and in6_addr bytes. Multicast TTL, loopback and
 * group membership all become socket options; the membership ones pass a request structure through
 * the pointer-and-size option overload. It also keeps the file-transmit hook, a process-wide
 * function pointer that starts as PlatformFileTransmit and is read and written under
 * GStackCriticalSection.
 */
#include "stack/IdStackBSDBase.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lanvex {

namespace {

// Initialized on first call; callers must hold the stack lock, as both accessors below do.
TIdFileTransmitHook& FileTransmitHookSlot() REQUIRES(GStackCriticalSection()) {
  static TIdFileTransmitHook LSlot = &PlatformFileTransmit;
  return LSlot;
}

}  // namespace

TIdFileTransmitHook FileTransmitHook() {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  return FileTransmitHookSlot();
}

void SetFileTransmitHook(TIdFileTransmitHook AHook) {
  TCriticalSectionGuard LGuard(GStackCriticalSection());
  FileTransmitHookSlot() = AHook;
}

// Any other version value leaves the switch and raises EIdIPVersionUnsupported.
int TIdStackBSDBase::FamilyOf(TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      return AF_INET;
    case Id_IPv6:
      return AF_INET6;
  }
  throw EIdIPVersionUnsupported();
}

// Id_INVALID_SOCKET from WSSocket becomes an exception built from the thread's last error, so
// callers never get the invalid handle back.
TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int ASocketType, int AProtocol,
                                                      TIdIPVersion AIPVersion, bool AOverlapped) {
  const TIdStackSocketHandle LResult =
      WSSocket(FamilyOf(AIPVersion), ASocketType, AProtocol, AOverlapped);
  if (LResult == Id_INVALID_SOCKET) RaiseLastSocketError();
  return LResult;
}

// A -1 result raises, while 0 for an orderly close and byte counts pass through; VBuffer's current
// size is the most that is read.
int TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  return CheckForSocketError(
      SocketRecv(ASocket, VBuffer.data(), static_cast<int>(VBuffer.size()), 0));
}

// Clamps the range to the buffer. With 10 bytes and AOffset 4, ASize -1 or 100 sends 6 and ASize 3
// sends 3. An offset past the end gives 0, and a zero-length send is still made.
int TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset,
                          int ASize) {
  const int LAvailable = std::max(0, static_cast<int>(ABuffer.size()) - AOffset);
  const int LCount = (ASize >= 0 && ASize < LAvailable) ? ASize : LAvailable;
  if (LCount <= 0) return CheckForSocketError(SocketSend(ASocket, nullptr, 0, 0));
  return CheckForSocketError(SocketSend(ASocket, ABuffer.data() + AOffset, LCount, 0));
}

int TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP,
                                 std::uint16_t& VPort, TIdIPVersion& VIPVersion) {
  return CheckForSocketError(RecvFrom(ASocket, VBuffer.data(), static_cast<int>(VBuffer.size()), 0,
                                      VIP, VPort, VIPVersion));
}

// Same clamping as Send; the return is the clamped count.
int TIdStackBSDBase::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset,
                            int ASize, const String& AIP, std::uint16_t APort,
                            TIdIPVersion AIPVersion) {
  const int LAvailable = std::max(0, static_cast<int>(ABuffer.size()) - AOffset);
  const int LCount = (ASize >= 0 && ASize < LAvailable) ? ASize : LAvailable;
  WSSendTo(ASocket, LCount > 0 ? ABuffer.data() + AOffset : nullptr, LCount, 0, AIP, APort,
           AIPVersion);
  return LCount;
}

// Goes through the pointer-and-length overload with a 32-bit slot that starts at 0, then copies
// that slot out to AOptVal.
void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                      std::int32_t& AOptVal) {
  std::int32_t LValue = 0;
  int LLength = sizeof(LValue);
  GetSocketOption(ASocket, ALevel, AOptName, &LValue, LLength);
  AOptVal = LValue;
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                      std::int32_t AOptVal) {
  SetSocketOption(ASocket, ALevel, AOptName, &AOptVal, sizeof(AOptVal));
}

// Any version other than IPv4 takes the IPv6 option; the byte is widened to the 32-bit option
// value, as in SetLoopBack below.
void TIdStackBSDBase::SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue,
                                      TIdIPVersion AIPVersion) {
  if (AIPVersion == Id_IPv4) {
    SetSocketOption(AHandle, IPPROTO_IP, IP_MULTICAST_TTL, AValue);
  } else {
    SetSocketOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, AValue);
  }
}

void TIdStackBSDBase::SetLoopBack(TIdStackSocketHandle AHandle, bool AValue,
                                  TIdIPVersion AIPVersion) {
  if (AIPVersion == Id_IPv4) {
    SetSocketOption(AHandle, IPPROTO_IP, IP_MULTICAST_LOOP, AValue ? 1 : 0);
  } else {
    SetSocketOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, AValue ? 1 : 0);
  }
}

void TIdStackBSDBase::DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                              const String& ALocalIP, TIdIPVersion AIPVersion) {
  MembershipSockOpt(AHandle, AGroupIP, ALocalIP, false, AIPVersion);
}

void TIdStackBSDBase::AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                             const String& ALocalIP, TIdIPVersion AIPVersion) {
  MembershipSockOpt(AHandle, AGroupIP, ALocalIP, true, AIPVersion);
}

// A group that fails the multicast check returns silently with no socket call. For IPv4 an empty
// ALocalIP leaves imr_interface zeroed, the any-interface address. The IPv6 request is
// zero-filled, leaving its interface index 0. AJoin picks join or leave.
void TIdStackBSDBase::MembershipSockOpt(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                        const String& ALocalIP, bool AJoin,
                                        TIdIPVersion AIPVersion) {
  if (AIPVersion == Id_IPv4) {
    if (!IsValidIPv4MulticastGroup(AGroupIP)) return;
    ip_mreq LRequest{};
    TranslateStringToTInAddr(AGroupIP, &LRequest.imr_multiaddr, Id_IPv4);
    if (!ALocalIP.empty()) TranslateStringToTInAddr(ALocalIP, &LRequest.imr_interface, Id_IPv4);
    SetSocketOption(AHandle, IPPROTO_IP, AJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &LRequest,
                    sizeof(LRequest));
  } else {
    if (!IsValidIPv6MulticastGroup(AGroupIP)) return;
    ipv6_mreq LRequest{};
    TranslateStringToTInAddr(AGroupIP, &LRequest.ipv6mr_multiaddr, Id_IPv6);
    SetSocketOption(AHandle, IPPROTO_IPV6, AJoin ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &LRequest,
                    sizeof(LRequest));
  }
}

// The caller owns the returned list, which AddServByPortToList fills.
std::unique_ptr<TStrings> TIdStackBSDBase::WSGetServByPort(std::uint16_t APortNumber) {
  auto LResult = std::make_unique<TStringList>();
  AddServByPortToList(APortNumber, *LResult);
  return LResult;
}

// AInAddr holds network-order bytes. IPv4 prints four decimal bytes; IPv6 prints eight big-endian
// 16-bit groups in hex with no zero compression, so loopback reads as seven zero groups, then 1.
String TIdStackBSDBase::TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4: {
      const auto* LBytes = static_cast<const std::uint8_t*>(AInAddr);
      return IntToStr(LBytes[0]) + u"." + IntToStr(LBytes[1]) + u"." + IntToStr(LBytes[2]) + u"." +
             IntToStr(LBytes[3]);
    }
    case Id_IPv6: {
      const auto* LBytes = static_cast<const std::uint8_t*>(AInAddr);
      String LResult;
      for (int i = 0; i < 8; ++i) {
        if (i > 0) LResult += u':';
        LResult +=
            IntToHex(static_cast<std::uint64_t>((LBytes[2 * i] << 8) | LBytes[2 * i + 1]), 1);
      }
      return LResult;
    }
  }
  throw EIdIPVersionUnsupported();
}

// Writes network-order bytes into VInAddr, which must hold 4 bytes for IPv4 or 16 for IPv6.
void TIdStackBSDBase::TranslateStringToTInAddr(const String& AIP, void* VInAddr,
                                               TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4: {
      auto* LBytes = static_cast<std::uint8_t*>(VInAddr);
      String LRest = AIP;
      for (int i = 0; i < 4; ++i) {
        const std::int32_t LValue = TextToInt(SplitOff(LRest, u".", true, true));
        if (LValue < 0 || LValue > 255) RaiseSocketError(Id_WSAEINVAL);
        LBytes[i] = static_cast<std::uint8_t>(LValue);
      }
      return;
    }
    case Id_IPv6: {
      TIdIPv6Address LGroups;
      ParseIPv6OrRaise(AIP, LGroups);
      auto* LBytes = static_cast<std::uint8_t*>(VInAddr);
      // Each group is stored high byte first, the layout in6_addr expects.
      for (std::size_t i = 0; i < LGroups.size(); ++i) {
        LBytes[2 * i] = static_cast<std::uint8_t>(LGroups[i] >> 8);
        LBytes[2 * i + 1] = static_cast<std::uint8_t>(LGroups[i] & 0xFF);
      }
      return;
    }
  }
  throw EIdIPVersionUnsupported();
}

}  // namespace lanvex
