// The part of the socket stack that is the same for any BSD-style socket library: socket
// creation, receive and send on thin OS wrappers, integer and multicast options, and the
// conversion between address texts and OS address structures.
#pragma once

#include <cstdint>
#include <memory>

#include "stack/IdStack.h"

namespace lanvex {

// Sends a whole file over a connected socket; returns the file's size, or 0 when the file
// could not be opened or the transfer failed. Never raises SIGPIPE.
using TIdFileTransmitHook = std::int64_t (*)(TIdStackSocketHandle ASocket, const String& AFileName);
// The registered whole-file sending routine (the platform's own by default).
TIdFileTransmitHook FileTransmitHook();
void SetFileTransmitHook(TIdFileTransmitHook AHook);
// The platform's routine, defined by the platform's stack unit.
std::int64_t PlatformFileTransmit(TIdStackSocketHandle ASocket, const String& AFileName);

class TIdStackBSDBase : public TIdStack {
 public:
  using TIdStack::GetSocketOption;
  using TIdStack::SendTo;
  using TIdStack::SetSocketOption;

  TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol,
                                       TIdIPVersion AIPVersion = Id_IPv4,
                                       bool AOverlapped = false) override;
  int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset = 0,
           int ASize = -1) override;
  int ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP,
                  std::uint16_t& VPort, TIdIPVersion& VIPVersion) override;
  int SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize,
             const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                       std::int32_t& AOptVal) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                       std::int32_t AOptVal) override;
  void SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue,
                       TIdIPVersion AIPVersion) override;
  void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) override;
  void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                               const String& ALocalIP, TIdIPVersion AIPVersion) override;
  void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                              const String& ALocalIP, TIdIPVersion AIPVersion) override;

  virtual bool CheckIPVersionSupport(TIdIPVersion AIPVersion) = 0;
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                               void* AOptVal, int& AOptLen) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                               const void* AOptVal, int AOptLen) = 0;
  // A service name's port; a decimal text is taken as the port itself.
  virtual std::uint16_t WSGetServByName(const String& AServiceName) = 0;
  virtual std::unique_ptr<TStrings> WSGetServByPort(std::uint16_t APortNumber);
  // The service's name, then its aliases.
  virtual void AddServByPortToList(std::uint16_t APortNumber, TStrings& AAddresses) = 0;
  // The OS result unchecked (negative on failure).
  virtual int RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                       String& VIP, std::uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
  virtual void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength,
                        int AFlags, const String& AIP, std::uint16_t APort,
                        TIdIPVersion AIPVersion) = 0;
  // The OS result unchecked.
  virtual TIdStackSocketHandle WSSocket(int AFamily, int AStruct, int AProtocol,
                                        bool AOverlapped = false) = 0;
  virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
  virtual bool WouldBlock(int AResult) = 0;

  // Dotted decimal for IPv4; eight upper-case hexadecimal groups without leading zeros and
  // without "::" shortening for IPv6 (0:0:0:0:0:0:0:1). AInAddr is an in_addr or in6_addr.
  static String TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion);
  // The reverse; an IPv4 part outside 0..255 raises socket error 10022 rather than wrapping.
  void TranslateStringToTInAddr(const String& AIP, void* VInAddr, TIdIPVersion AIPVersion);

 protected:
  virtual void SocketClose(TIdStackSocketHandle ASocket) = 0;
  virtual int SocketRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength,
                         int AFlags) = 0;
  virtual int SocketSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength,
                         int AFlags) = 0;
  virtual int SocketShutdown(TIdStackSocketHandle ASocket, int AHow) = 0;

  static int FamilyOf(TIdIPVersion AIPVersion);

 private:
  void MembershipSockOpt(TIdStackSocketHandle AHandle, const String& AGroupIP,
                         const String& ALocalIP, bool AJoin, TIdIPVersion AIPVersion);
};

}  // namespace lanvex
