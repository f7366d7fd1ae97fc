// The socket stack over POSIX sockets (linked directly) and its poll-based socket list.
// OS error codes are translated into the Windows Sockets numbers the rest of the system reasons
// about, in the two tables below.
#pragma once

#include <vector>

#include "stack/IdStackBSDBase.h"

namespace lanvex {

// errno -> Windows Sockets number; an errno without a row passes through unchanged.
int ErrnoToSocketError(int AErrno);
// getaddrinfo/getnameinfo result -> Windows Sockets number; EAI_SYSTEM uses AErrno.
int AddrInfoErrorToSocketError(int AError, int AErrno);

class TIdStackPosix : public TIdStackBSDBase {
 public:
  using TIdStack::Accept;
  using TIdStack::GetPeerName;
  using TIdStack::GetSocketName;
  using TIdStack::HostToNetwork;
  using TIdStack::NetworkToHost;
  using TIdStackBSDBase::GetSocketOption;
  using TIdStackBSDBase::SetSocketOption;

  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                              TIdIPVersion& VIPVersion) override;
  void Bind(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
            TIdIPVersion AIPVersion = Id_IPv4) override;
  void Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  // Non-blocking connect and a poll for writability, EINTR retried with the time left.
  void Connect(TIdStackSocketHandle ASocket, const String& AIP, std::uint16_t APort,
               TIdIPVersion AIPVersion, int ATimeout) override;
  void Disconnect(TIdStackSocketHandle ASocket) override;
  void ShutdownSocket(TIdStackSocketHandle ASocket) override;
  int IOControl(TIdStackSocketHandle s, std::uint32_t cmd, std::uint32_t& arg) override;
  void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                   TIdIPVersion& VIPVersion) override;
  void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, std::uint16_t& VPort,
                     TIdIPVersion& VIPVersion) override;
  String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = Id_IPv4) override;
  std::uint16_t HostToNetwork(std::uint16_t AValue) override;
  std::uint32_t HostToNetwork(std::uint32_t AValue) override;
  std::uint64_t HostToNetwork(std::uint64_t AValue) override;
  std::uint16_t NetworkToHost(std::uint16_t AValue) override;
  std::uint32_t NetworkToHost(std::uint32_t AValue) override;
  std::uint64_t NetworkToHost(std::uint64_t AValue) override;
  void Listen(TIdStackSocketHandle ASocket, int ABackLog) override;
  // The calling thread's last socket error, already in Windows Sockets numbering.
  int WSGetLastError() override;
  void WSSetLastError(int AErr) override;
  String WSTranslateSocketErrorMsg(int AErr) override;
  std::uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer,
                           TIdPacketInfo& APkt) override;
  bool SupportsIPv6() override;
  void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                          int AInterval) override;
  void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int AOffset, const String& AIP,
                     std::uint16_t APort, TIdIPVersion AIPVersion) override;
  // Every address of every interface that is up and not a loopback interface.
  void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) override;

  bool CheckIPVersionSupport(TIdIPVersion AIPVersion) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, void* AOptVal,
                       int& AOptLen) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                       int AOptLen) override;
  std::uint16_t WSGetServByName(const String& AServiceName) override;
  void AddServByPortToList(std::uint16_t APortNumber, TStrings& AAddresses) override;
  int RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, String& VIP,
               std::uint16_t& VPort, TIdIPVersion& VIPVersion) override;
  void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                const String& AIP, std::uint16_t APort, TIdIPVersion AIPVersion) override;
  TIdStackSocketHandle WSSocket(int AFamily, int AStruct, int AProtocol,
                                bool AOverlapped = false) override;
  void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
  bool WouldBlock(int AResult) override;

 protected:
  String HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion) override;
  String QueryHostName() override;
  void SocketClose(TIdStackSocketHandle ASocket) override;
  int SocketRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength,
                 int AFlags) override;
  int SocketSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength,
                 int AFlags) override;
  int SocketShutdown(TIdStackSocketHandle ASocket, int AHow) override;

 private:
  [[noreturn]] void RaiseAddrInfoError(int AError);
};

// The socket list waiting with poll(): any descriptor number works; the 64-handle limit is the
// list's own count. POLLIN, POLLHUP and POLLERR count as readable (the next read reports the
// condition); POLLNVAL raises socket error 10038.
class TIdSocketListPosix : public TIdSocketList {
 public:
  TIdStackSocketHandle GetItem(int AIndex) override;
  void Add(TIdStackSocketHandle AHandle) override;
  std::unique_ptr<TIdSocketList> Clone() override;
  int Count() override;
  void Remove(TIdStackSocketHandle AHandle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle AHandle) override;
  bool SelectRead(int ATimeout = Id_TimeoutInfinite) override;
  bool SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList,
                      int ATimeout = Id_TimeoutInfinite) override;

 protected:
  bool DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                int ATimeout) override;

 private:
  std::vector<TIdStackSocketHandle> Snapshot();
  // Replaces the content with ASockets (at most Id_SocketListMax, as they came from a list).
  void Assign(const std::vector<TIdStackSocketHandle>& ASockets);

  std::vector<TIdStackSocketHandle> FFDs GUARDED_BY(FLock);
};

}  // namespace lanvex
