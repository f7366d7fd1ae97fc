/*
 * Tests the stack layer beneath the socket handles: mapping errno and getaddrinfo codes to the
 * Windows Sockets numbering, error messages and exception classes, the usage-count lifetime of the
 * shared stack, address parsing and formatting, resolving, the Internet checksum, raw bind,
 * accept, send and receive on loopback, options, local address lists, the file-transmit hook, and
 * socket lists with select. StackTest holds one usage reference and fetches GlobalSocketStack in
 * SetUp. LoopbackPair listens in its constructor, connects a pair in Connect and closes every
 * handle still set in its destructor, so tests that close a handle themselves mark it
 * Id_INVALID_SOCKET.
 */
#include "stack/IdStack.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "stack/IdStackPosix.h"

namespace lanvex {
namespace {

// Holds one usage reference on the shared stack for the test's lifetime.
class StackTest : public ::testing::Test {
 protected:
  // IncUsage must come before GlobalSocketStack, which returns nullptr while no reference is held.
  void SetUp() override {
    TIdStack::IncUsage();
    Stack = GlobalSocketStack();
    ASSERT_NE(Stack, nullptr);
  }
  void TearDown() override { TIdStack::DecUsage(); }
  // The BSD-only calls below need the concrete base; dynamic_cast to a reference throws
  // std::bad_cast if the stack is of another kind.
  TIdStackBSDBase& Bsd() { return dynamic_cast<TIdStackBSDBase&>(*Stack); }
  // Closes with linger 0, which sends a reset to the peer.
  void CloseWithReset(TIdStackSocketHandle& AHandle) {
    // l_onoff 1 with l_linger 0 makes close drop unsent data and reset the connection; the handle
    // is then marked invalid so no later close touches the number.
    const linger LLinger{1, 0};
    Bsd().SetSocketOption(AHandle, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
    ::close(static_cast<int>(AHandle));
    AHandle = Id_INVALID_SOCKET;
  }

  TIdStack* Stack = nullptr;
};

// A listening socket on loopback and, once Connect ran, a connected client/server pair.
struct LoopbackPair {
  TIdStack& S;
  TIdIPVersion Version;
  TIdStackSocketHandle Listener = Id_INVALID_SOCKET;
  TIdStackSocketHandle Client = Id_INVALID_SOCKET;
  TIdStackSocketHandle Server = Id_INVALID_SOCKET;
  std::uint16_t Port = 0;
  String PeerIP;
  std::uint16_t PeerPort = 0;
  TIdIPVersion PeerVersion = Id_IPv4;

  // Binds to the family's loopback on port 0 with a backlog of 5 and reads the chosen port back
  // into Port; Connect must run before Client, Server or the peer fields are used.
  LoopbackPair(TIdStack& AStack, TIdIPVersion AVersion) : S(AStack), Version(AVersion) {
    Listener = S.NewSocketHandle(SOCK_STREAM, 0, Version);
    S.Bind(Listener, Loopback(), 0, Version);
    S.Listen(Listener, 5);
    String LIP;
    S.GetSocketName(Listener, LIP, Port);
  }
  String Loopback() const { return Version == Id_IPv4 ? u"127.0.0.1" : u"::1"; }
  // Accept waits for the client's connection and fills PeerIP, PeerPort and PeerVersion from it.
  void Connect() {
    Client = S.NewSocketHandle(SOCK_STREAM, 0, Version);
    S.Connect(Client, Loopback(), Port, Version);
    Server = S.Accept(Listener, PeerIP, PeerPort, PeerVersion);
  }
  // Closes the raw descriptor without going through the stack, and marks it invalid so a second
  // call does nothing.
  static void Close(TIdStackSocketHandle& AHandle) {
    if (AHandle != Id_INVALID_SOCKET) ::close(static_cast<int>(AHandle));
    AHandle = Id_INVALID_SOCKET;
  }
  // A handle a test already closed holds Id_INVALID_SOCKET and is skipped here.
  ~LoopbackPair() {
    Close(Client);
    Close(Server);
    Close(Listener);
  }
};

// Uses plain BSD calls rather than the stack, so it works without a usage reference; port 0 in the
// zeroed address lets bind pick any free port.
bool HasIPv6Loopback() {
  const int LFd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (LFd < 0) return false;
  sockaddr_in6 LAddr{};
  LAddr.sin6_family = AF_INET6;
  LAddr.sin6_addr = in6addr_loopback;
  const bool LOk = ::bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0;
  ::close(LFd);
  return LOk;
}

// Each errno is paired with its expected number. Pairs such as ENOBUFS and ENOMEM, or ENOTSOCK and
// EBADF, map to one number, while ENOENT and EIO expect their own value back unchanged.
TEST(SocketErrorTranslation, ErrnoMapsToWindowsSocketsNumbers) {
  const struct {
    int Errno;
    int Expected;
  } LCases[] = {
      {EADDRINUSE, 10048},    {ECONNRESET, 10054},   {ECONNABORTED, 10053}, {EPIPE, 10058},
      {ESHUTDOWN, 10058},     {ETIMEDOUT, 10060},    {EACCES, 10013},       {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},        {ENOTSOCK, 10038},     {EBADF, 10038},        {ENOTCONN, 10057},
      {ENOBUFS, 10055},       {ENOMEM, 10055},       {EINVAL, 10022},       {EMFILE, 10024},
      {ENFILE, 10024},        {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},
      {EADDRNOTAVAIL, 10049}, {EINPROGRESS, 10036},  {EALREADY, 10037},     {EMSGSIZE, 10040},
      {EAFNOSUPPORT, 10047},  {EINTR, 10004},        {ENOENT, ENOENT},      {EIO, EIO},
  };
  for (const auto& LC : LCases) EXPECT_EQ(ErrnoToSocketError(LC.Errno), LC.Expected) << LC.Errno;
}

// 0 maps to 0. The second argument supplies the errno for EAI_SYSTEM, which is then translated
// like an errno, so ECONNREFUSED gives 10061 as in the errno table.
TEST(SocketErrorTranslation, AddrInfoErrorsMapBySymbolicName) {
  const struct {
    int Error;
    int Expected;
  } LCases[] = {
      {0, 0},
      {EAI_NONAME, 11001},
      {EAI_AGAIN, 11002},
      {EAI_FAIL, 11003},
      {EAI_NODATA, 11004},
      {EAI_FAMILY, 10047},
      {EAI_SOCKTYPE, 10044},
      {EAI_SERVICE, 10109},
      {EAI_BADFLAGS, 10022},
      {EAI_MEMORY, 8},
  };
  for (const auto& LC : LCases) {
    EXPECT_EQ(AddrInfoErrorToSocketError(LC.Error, 0), LC.Expected) << LC.Error;
  }
  EXPECT_EQ(AddrInfoErrorToSocketError(EAI_SYSTEM, ECONNREFUSED), 10061);
}

// A message is "Socket Error # n", CR LF, then the text; an unknown number such as 12345 keeps the
// prefix and line break with no text. 10038 raises the subclass EIdNotASocket, while 10054 raises
// plain EIdSocketError, which the first catch must not take.
TEST_F(StackTest, SocketErrorMessagesAndClasses) {
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(10048),
            u"Socket Error # 10048\r\nAddress already in use.");
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(12345), u"Socket Error # 12345\r\n");
  EXPECT_EQ(Stack->WSTranslateSocketErrorMsg(11001), u"Socket Error # 11001\r\nHost not found.");
  try {
    Stack->RaiseSocketError(10038);
    FAIL() << "no exception";
  } catch (const EIdNotASocket& E) {
    EXPECT_EQ(E.LastError(), 10038);
    EXPECT_EQ(E.Message(), u"Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  try {
    Stack->RaiseSocketError(10054);
    FAIL() << "no exception";
  } catch (const EIdNotASocket&) {
    FAIL() << "wrong class";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10054);
  }
}

// A result of -1 whose last error, 10035, is in the ignore list returns that error instead of
// raising. A non-negative result comes back as it is. With 10060 not in the list, the check
// throws.
TEST_F(StackTest, CheckForSocketErrorIgnoresListedErrors) {
  Stack->WSSetLastError(10035);
  EXPECT_EQ(Stack->CheckForSocketError(-1, {10035, 10054}), 10035);
  EXPECT_EQ(Stack->CheckForSocketError(7, {10035}), 7);
  EXPECT_EQ(Stack->CheckForSocketError(0), 0);
  Stack->WSSetLastError(10060);
  EXPECT_THROW(Stack->CheckForSocketError(-1, {10035}), EIdSocketError);
  // A real failed call leaves its translated error for the check.
  TIdBytes LBuffer(4);
  try {
    // Receive is given a descriptor number this test never opened, so recv fails; the raised error
    // and the stored last error must both be 10038, the number EBADF maps to.
    Stack->Receive(static_cast<TIdStackSocketHandle>(1 << 20), LBuffer);
    FAIL() << "no exception";
  } catch (const EIdNotASocket& E) {
    EXPECT_EQ(E.LastError(), 10038);
    EXPECT_EQ(Stack->WSGetLastError(), 10038);
  }
}

TEST_F(StackTest, UsageCountCreatesAndFreesTheStack) {
  // The fixture holds one reference.
  TIdStack* LFirst = GlobalSocketStack();
  TIdStack::IncUsage();
  EXPECT_EQ(GlobalSocketStack(), LFirst);
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalSocketStack(), LFirst);
  // This DecUsage drops the fixture's own reference, so the count reaches 0 and the stack is
  // freed.
  TIdStack::DecUsage();
  EXPECT_EQ(GlobalSocketStack(), nullptr);
  TIdStack::DecUsage();  // at 0: nothing
  EXPECT_EQ(GlobalSocketStack(), nullptr);

  const TIdStackClass LClass = GetStackClass();
  // With no stack class, IncUsage cannot create a stack and throws, and no reference is left
  // behind: after the class is restored there is still no stack until the next IncUsage.
  SetStackClass(nullptr);
  try {
    TIdStack::IncUsage();
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"Stack Class is undefined.");
  }
  SetStackClass(LClass);
  EXPECT_EQ(GlobalSocketStack(), nullptr);

  TIdStack::IncUsage();  // for the fixture's TearDown
  EXPECT_NE(GlobalSocketStack(), nullptr);
  // The old pointer was freed, so Stack is refreshed for anything that runs later.
  Stack = GlobalSocketStack();
}

// Four threads each do 200 paired IncUsage and DecUsage calls while the fixture's reference keeps
// the count above 0, so the same stack object must still be there afterwards.
TEST_F(StackTest, UsageCountIsSafeFromManyThreads) {
  TIdStack* LStack = GlobalSocketStack();
  std::vector<std::thread> LThreads;
  for (int t = 0; t < 4; ++t) {
    LThreads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        TIdStack::IncUsage();
        TIdStack::DecUsage();
      }
    });
  }
  for (auto& LThread : LThreads) LThread.join();
  EXPECT_EQ(GlobalSocketStack(), LStack);
}

TEST(StackStatic, IsIP) {
  EXPECT_TRUE(TIdStack::IsIP(u"1.2.3.4"));
  EXPECT_TRUE(TIdStack::IsIP(u"0.0.0.0"));
  EXPECT_TRUE(TIdStack::IsIP(u"255.255.255.255"));
  for (const char16_t* LText :
       {u"1.2.3", u"1.2.3.4.5", u"256.1.1.1", u"a.b.c.d", u"", u"1..2.3", u"1.2.3.-1"}) {
    EXPECT_FALSE(TIdStack::IsIP(LText)) << StringToUtf8(LText);
  }
  EXPECT_TRUE(TIdStack::IsValidIPv4MulticastGroup(u"224.0.0.1"));
  EXPECT_TRUE(TIdStack::IsValidIPv4MulticastGroup(u"239.255.255.255"));
  EXPECT_FALSE(TIdStack::IsValidIPv4MulticastGroup(u"240.0.0.1"));
  EXPECT_TRUE(TIdStack::IsValidIPv6MulticastGroup(u"ff02::1"));
  EXPECT_FALSE(TIdStack::IsValidIPv6MulticastGroup(u"fe80::1"));
}

// An empty input sums to 0, and the complement of 0 is 0xFFFF.
TEST_F(StackTest, CalcCheckSumIsTheInternetChecksum) {
  EXPECT_EQ(Stack->CalcCheckSum(TIdBytes()), 0xFFFF);
  // The classic example: words 0001 f203 f4f5 f6f7 sum to ddf2, so the checksum bytes are 22 0d
  // in memory whatever the host byte order.
  const std::uint16_t LSum = Stack->CalcCheckSum({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7});
  // Reading the result's bytes in memory order makes the check the same on either host byte order.
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(&LSum);
  EXPECT_EQ(LBytes[0], 0x22);
  EXPECT_EQ(LBytes[1], 0x0d);
  // An odd trailing byte counts as is.
  EXPECT_EQ(Stack->CalcCheckSum({0x01}), static_cast<std::uint16_t>(~0x0001));
}

TEST_F(StackTest, ResolveHostShortcutsAndFailures) {
  EXPECT_EQ(Stack->ResolveHost(u"localhost", Id_IPv4), u"127.0.0.1");
  EXPECT_EQ(Stack->ResolveHost(u"LocalHost", Id_IPv6), u"::1");
  EXPECT_EQ(Stack->ResolveHost(u"10.1.2.3", Id_IPv4), u"10.1.2.3");
  EXPECT_EQ(Stack->ResolveHost(u"fe80::1:2", Id_IPv6), u"FE80:0:0:0:0:0:1:2");
  EXPECT_THROW(Stack->ResolveHost(u"x", static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
  try {
    Stack->ResolveHost(u"no-such-host.invalid", Id_IPv4);
    FAIL() << "no exception";
  } catch (const EIdSocketError& E) {
    // Without a reachable resolver some systems answer "try again" instead of "no such name".
    if (E.LastError() == 11002) GTEST_SKIP() << "resolver unreachable";
    EXPECT_EQ(E.LastError(), 11001);
    EXPECT_EQ(E.Message(), u"Socket Error # 11001\r\nHost not found.");
  }
}

// Converts text to binary and back: IPv6 returns all eight groups in upper-case hex, and IPv4
// returns dotted decimal. The 16-byte buffer is large enough for an IPv6 address. A part above 255
// raises 10022, the number EINVAL maps to.
TEST_F(StackTest, AddressTextsRoundTripAndRejectBadParts) {
  TIdStackBSDBase& LBSD = Bsd();
  std::uint8_t LAddr[16] = {};
  LBSD.TranslateStringToTInAddr(u"::1", LAddr, Id_IPv6);
  EXPECT_EQ(TIdStackBSDBase::TranslateTInAddrToString(LAddr, Id_IPv6), u"0:0:0:0:0:0:0:1");
  LBSD.TranslateStringToTInAddr(u"fe80::ab:1", LAddr, Id_IPv6);
  EXPECT_EQ(TIdStackBSDBase::TranslateTInAddrToString(LAddr, Id_IPv6), u"FE80:0:0:0:0:0:AB:1");
  LBSD.TranslateStringToTInAddr(u"192.168.0.255", LAddr, Id_IPv4);
  EXPECT_EQ(TIdStackBSDBase::TranslateTInAddrToString(LAddr, Id_IPv4), u"192.168.0.255");
  try {
    LBSD.TranslateStringToTInAddr(u"256.0.0.1", LAddr, Id_IPv4);
    FAIL() << "a part above 255 was accepted";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), 10022);
  }
}

// An empty IP binds the any-address. LVersion starts as Id_IPv6, so the check proves GetSocketName
// overwrote it with the default socket's IPv4.
TEST_F(StackTest, BindToPortZeroReportsTheChosenPort) {
  const TIdStackSocketHandle LSocket = Stack->NewSocketHandle(SOCK_STREAM, 0);
  Stack->Bind(LSocket, u"", 0);
  String LIP;
  std::uint16_t LPort = 0;
  TIdIPVersion LVersion = Id_IPv6;
  Stack->GetSocketName(LSocket, LIP, LPort, LVersion);
  EXPECT_EQ(LIP, u"0.0.0.0");
  EXPECT_NE(LPort, 0);
  EXPECT_EQ(LVersion, Id_IPv4);
  // The same port again, while the first socket holds it, fails with 10048.
  const TIdStackSocketHandle LSecond = Stack->NewSocketHandle(SOCK_STREAM, 0);
  Stack->Listen(LSocket, 1);
  try {
    Stack->Bind(LSecond, u"", LPort);
    ADD_FAILURE() << "no exception";
  } catch (const EIdSocketError& E) {
    // 10048 is the number the errno table gives for EADDRINUSE.
    EXPECT_EQ(E.LastError(), 10048);
  }
  Stack->Disconnect(LSecond);
  Stack->Disconnect(LSocket);
}

// Three views must agree: the peer that Accept reported, GetPeerName on the server, and the
// client's own GetSocketName. The server's local port must match the listener's.
TEST_F(StackTest, AcceptFillsPeerAndLocalAddresses) {
  for (TIdIPVersion LVersion : {Id_IPv4, Id_IPv6}) {
    if (LVersion == Id_IPv6 && !HasIPv6Loopback()) continue;
    SCOPED_TRACE(LVersion == Id_IPv4 ? "IPv4" : "IPv6");
    LoopbackPair LPair(*Stack, LVersion);
    LPair.Connect();
    ASSERT_NE(LPair.Server, Id_INVALID_SOCKET);
    const String LLoopback = LVersion == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
    String LClientIP;
    std::uint16_t LClientPort = 0;
    Stack->GetSocketName(LPair.Client, LClientIP, LClientPort);
    EXPECT_EQ(LPair.PeerIP, LLoopback);
    EXPECT_EQ(LPair.PeerPort, LClientPort);
    EXPECT_EQ(LPair.PeerVersion, LVersion);
    String LLocalIP, LPeerIP;
    std::uint16_t LLocalPort = 0, LPeerPort = 0;
    TIdIPVersion LPeerVersion = Id_IPv4;
    Stack->GetSocketName(LPair.Server, LLocalIP, LLocalPort);
    Stack->GetPeerName(LPair.Server, LPeerIP, LPeerPort, LPeerVersion);
    EXPECT_EQ(LLocalIP, LLoopback);
    EXPECT_EQ(LLocalPort, LPair.Port);
    EXPECT_EQ(LPeerIP, LLoopback);
    EXPECT_EQ(LPeerPort, LClientPort);
    EXPECT_EQ(LPeerVersion, LVersion);
  }
}

// With the listener non-blocking and no client connecting, Accept returns Id_INVALID_SOCKET and
// leaves 10035 as the last error rather than throwing.
TEST_F(StackTest, FailedAcceptReturnsInvalidSocketWithoutRaising) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  Bsd().SetBlocking(LPair.Listener, false);
  String LIP;
  std::uint16_t LPort = 0;
  EXPECT_EQ(Stack->Accept(LPair.Listener, LIP, LPort), Id_INVALID_SOCKET);
  EXPECT_EQ(Stack->WSGetLastError(), 10035);
}

// Offset 1 with length 3 sends "ell", as the received bytes confirm. Offset 5, at the end of the
// five bytes, and offset 9, past the end, send nothing and return 0.
TEST_F(StackTest, SendAndReceiveOverLoopback) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  const TIdBytes LData = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Stack->Send(LPair.Client, LData, 1, 3), 3);
  EXPECT_EQ(Stack->Send(LPair.Client, LData, 5), 0);
  EXPECT_EQ(Stack->Send(LPair.Client, LData, 9), 0);
  TIdBytes LBuffer(16);
  ASSERT_EQ(Stack->Receive(LPair.Server, LBuffer), 3);
  EXPECT_EQ(LBuffer[0], 'e');
  EXPECT_EQ(LBuffer[2], 'l');
}

// Disconnect is an orderly close, so Receive on the server returns 0, and the member is marked
// invalid so the destructor skips it. In the second pair, a linger-0 close instead makes Receive
// raise 10054 with its message.
TEST_F(StackTest, ReceiveReportsOrderlyCloseAndReset) {
  {
    LoopbackPair LPair(*Stack, Id_IPv4);
    LPair.Connect();
    Stack->Disconnect(LPair.Client);
    LPair.Client = Id_INVALID_SOCKET;
    TIdBytes LBuffer(16);
    EXPECT_EQ(Stack->Receive(LPair.Server, LBuffer), 0);
  }
  {
    LoopbackPair LPair(*Stack, Id_IPv4);
    LPair.Connect();
    CloseWithReset(LPair.Client);
    TIdBytes LBuffer(16);
    try {
      Stack->Receive(LPair.Server, LBuffer);
      FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
      EXPECT_EQ(E.LastError(), 10054);
      EXPECT_EQ(E.Message(), u"Socket Error # 10054\r\nConnection reset by peer.");
    }
  }
}

// Up to 100 sends of 4096 bytes go to a peer closed with a raw close, and one of them must raise
// 10058, which the errno table gives for EPIPE, or 10054; reaching the catch at all shows SIGPIPE
// did not end the process.
TEST_F(StackTest, SendToAClosedPeerRaisesInsteadOfSignalling) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  LoopbackPair::Close(LPair.Server);
  const TIdBytes LData(4096, 'x');
  // The first send may still be taken; a later one meets the reset. No SIGPIPE either way.
  try {
    for (int i = 0; i < 100; ++i) Stack->Send(LPair.Client, LData);
    FAIL() << "no exception";
  } catch (const EIdSocketError& E) {
    EXPECT_TRUE(E.LastError() == 10058 || E.LastError() == 10054) << E.LastError();
  }
}

// Receive runs on its own thread with no data ever sent, so only the shutdown can end it, and join
// would hang if Receive did not return.
TEST_F(StackTest, ShutdownSocketWakesABlockedReader) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  int LResult = -1;
  std::thread LReader([&] {
    TIdBytes LBuffer(16);
    LResult = Stack->Receive(LPair.Server, LBuffer);
  });
  // The reader may or may not be inside recv yet; either way it must see end-of-stream.
  Stack->ShutdownSocket(LPair.Server);
  LReader.join();
  EXPECT_EQ(LResult, 0);
}

// SO_TYPE on the accepted socket reads SOCK_STREAM; SetKeepAliveValues with true turns
// SO_KEEPALIVE on, and with false it turns it off again.
TEST_F(StackTest, SocketOptionsAndKeepAlive) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  std::int32_t LValue = -1;
  Stack->GetSocketOption(LPair.Server, SOL_SOCKET, SO_TYPE, LValue);
  EXPECT_EQ(LValue, SOCK_STREAM);
  Stack->SetKeepAliveValues(LPair.Server, true, 5000, 1000);
  Stack->GetSocketOption(LPair.Server, SOL_SOCKET, SO_KEEPALIVE, LValue);
  EXPECT_EQ(LValue, 1);
  Stack->SetKeepAliveValues(LPair.Server, false, 0, 0);
  Stack->GetSocketOption(LPair.Server, SOL_SOCKET, SO_KEEPALIVE, LValue);
  EXPECT_EQ(LValue, 0);
}

// A numeric text is taken as the port itself; an unknown name, or a number above 65535 such as
// 70000, throws EIdInvalidServiceName, whose message is the name followed by " is not a valid
// service.".
TEST_F(StackTest, ServiceNamesAndNumbers) {
  TIdStackBSDBase& LBSD = Bsd();
  EXPECT_EQ(LBSD.WSGetServByName(u"80"), 80);
  EXPECT_THROW(LBSD.WSGetServByName(u"no-such-service-lanvex"), EIdInvalidServiceName);
  EXPECT_THROW(LBSD.WSGetServByName(u"70000"), EIdInvalidServiceName);
  try {
    LBSD.WSGetServByName(u"bogus");
  } catch (const EIdInvalidServiceName& E) {
    EXPECT_EQ(E.Message(), u"bogus is not a valid service.");
  }
}

// Neither loopback address appears in the local list. AddLocalAddressesToList appends the IPv4
// entries after what the list already holds, so with two IPv4 addresses LIPv4 ends with 3 items.
// LocalAddresses has the same count, and LocalAddress is the first appended entry, or empty when
// there is none.
TEST_F(StackTest, LocalAddressesLeaveOutLoopback) {
  TIdStackLocalAddressList LList;
  Stack->GetLocalAddressList(LList);
  EXPECT_EQ(LList.IndexOfIP(u"127.0.0.1"), -1);
  EXPECT_EQ(LList.IndexOfIP(u"0:0:0:0:0:0:0:1"), -1);
  TStringList LIPv4;
  LIPv4.Add(u"keep");
  Stack->AddLocalAddressesToList(LIPv4);
  EXPECT_EQ(LIPv4[0], u"keep");
  int LExpected = 0;
  for (int i = 0; i < LList.Count(); ++i) {
    if (LList.Addresses(i)->IPVersion() == Id_IPv4) {
      ++LExpected;
      EXPECT_TRUE(TIdStack::IsIP(LList.Addresses(i)->IPAddress()));
    }
  }
  EXPECT_EQ(LIPv4.Count(), LExpected + 1);
  EXPECT_EQ(Stack->LocalAddresses().Count(), LExpected);
  EXPECT_EQ(Stack->LocalAddress(), LExpected > 0 ? LIPv4[1] : String());
}

// mkstemp replaces the six X characters with a unique name and opens the file. The 100000 bytes
// need several reads with the 65536-byte buffer. The reader drains the client until Receive
// returns 0 after the server is shut down. A missing file makes the hook return 0.
TEST_F(StackTest, FileTransmitSendsTheWholeFile) {
  char LName[] = "/tmp/lanvex-stack-XXXXXX";
  const int LFile = ::mkstemp(LName);
  ASSERT_GE(LFile, 0);
  const std::string LContent(100000, 'z');
  ASSERT_EQ(::write(LFile, LContent.data(), LContent.size()),
            static_cast<ssize_t>(LContent.size()));
  ::close(LFile);
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  std::size_t LReceived = 0;
  std::thread LReader([&] {
    TIdBytes LBuffer(65536);
    for (int LCount; (LCount = Stack->Receive(LPair.Client, LBuffer)) > 0;) {
      LReceived += static_cast<std::size_t>(LCount);
    }
  });
  const std::int64_t LSent = FileTransmitHook()(LPair.Server, Utf8ToString(LName));
  Stack->ShutdownSocket(LPair.Server);
  LReader.join();
  EXPECT_EQ(LSent, static_cast<std::int64_t>(LContent.size()));
  EXPECT_EQ(LReceived, LContent.size());
  EXPECT_EQ(FileTransmitHook()(LPair.Server, u"/nonexistent/lanvex"), 0);

  // To a reset peer: returns 0 and the process sees no SIGPIPE.
  LoopbackPair LDead(*Stack, Id_IPv4);
  LDead.Connect();
  CloseWithReset(LDead.Client);
  std::int64_t LResult = -1;
  // Up to 20 tries, because an early transmit may still be taken before the reset is noticed; the
  // loop stops once a call returns 0.
  for (int i = 0; i < 20 && LResult != 0; ++i) {
    LResult = FileTransmitHook()(LDead.Server, Utf8ToString(LName));
  }
  EXPECT_EQ(LResult, 0);
  // Deletes the temporary file that mkstemp created.
  std::remove(LName);
}

// ---- socket lists

TEST_F(StackTest, SocketListKeepsItsLimitAndOrder) {
  // Fills the list to Id_SocketListMax, which the count check shows is 64, with handles 100 to
  // 163; a 65th Add throws, as does Items with any index outside 0 to 63.
  auto LList = TIdSocketList::CreateSocketList();
  for (int i = 0; i < TIdSocketList::Id_SocketListMax; ++i) {
    LList->Add(TIdStackSocketHandle{100} + static_cast<TIdStackSocketHandle>(i));
  }
  EXPECT_THROW(LList->Add(999), EIdStackSetSizeExceeded);
  EXPECT_EQ(LList->Count(), 64);
  EXPECT_THROW(LList->Items(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(LList->Items(-1), EIdStackSetSizeExceeded);
  LList->Remove(100);  // the last entry moves into the gap
  // 163, the last of 100 to 163, now sits at index 0.
  EXPECT_EQ(LList->Items(0), 163u);
  EXPECT_EQ(LList->Count(), 63);
  LList->Remove(5);  // absent: ignored
  EXPECT_EQ(LList->Count(), 63);
  EXPECT_TRUE(LList->ContainsSocket(150));
  // The clone is a separate list: clearing the original leaves the clone's 63 entries.
  auto LClone = LList->Clone();
  LList->Clear();
  EXPECT_EQ(LClone->Count(), 63);
  EXPECT_FALSE(LList->ContainsSocket(150));
}

TEST_F(StackTest, SocketListWaitsOnDescriptorsAbove1023) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  // dup2 puts a copy of the server socket at descriptor 1500, above the numbers a standard
  // 1024-entry fd_set can hold. A 20 ms wait fails while nothing has been sent; after one byte,
  // the read wait succeeds and SelectReadList returns a new list holding only 1500.
  const int LHigh = ::dup2(static_cast<int>(LPair.Server), 1500);
  ASSERT_EQ(LHigh, 1500);
  auto LList = TIdSocketList::CreateSocketList();
  LList->Add(static_cast<TIdStackSocketHandle>(LHigh));
  EXPECT_FALSE(LList->SelectRead(20));
  Stack->Send(LPair.Client, {'x'});
  EXPECT_TRUE(LList->SelectRead(5000));
  std::unique_ptr<TIdSocketList> LReady;
  EXPECT_TRUE(LList->SelectReadList(LReady, 5000));
  ASSERT_NE(LReady, nullptr);
  ASSERT_EQ(LReady->Count(), 1);
  EXPECT_EQ(LReady->Items(0), 1500u);
  ::close(LHigh);
  // A closed descriptor is "not a socket".
  EXPECT_THROW(LList->SelectRead(0), EIdNotASocket);
}

// Select trims each list in place to the ready sockets. Only LB has data, so LA.Server is removed,
// while LA.Client stays as writable. With all lists null and a zero wait, Select returns false.
TEST_F(StackTest, SelectLeavesOnlyReadySocketsInEachList) {
  LoopbackPair LA(*Stack, Id_IPv4);
  LA.Connect();
  LoopbackPair LB(*Stack, Id_IPv4);
  LB.Connect();
  Stack->Send(LB.Client, {'y'});
  auto LRead = TIdSocketList::CreateSocketList();
  LRead->Add(LA.Server);
  LRead->Add(LB.Server);
  auto LWrite = TIdSocketList::CreateSocketList();
  LWrite->Add(LA.Client);
  EXPECT_TRUE(TIdSocketList::Select(LRead.get(), LWrite.get(), nullptr, 5000));
  ASSERT_EQ(LRead->Count(), 1);
  EXPECT_EQ(LRead->Items(0), LB.Server);
  ASSERT_EQ(LWrite->Count(), 1);
  EXPECT_EQ(LWrite->Items(0), LA.Client);
  EXPECT_FALSE(TIdSocketList::Select(nullptr, nullptr, nullptr, 0));
}

// The close runs on another thread while this one waits with Id_TimeoutInfinite; the orderly close
// makes the server readable, which ends the wait. Client is marked invalid after the join because
// Disconnect already closed it.
TEST_F(StackTest, PeerCloseCountsAsReadable) {
  LoopbackPair LPair(*Stack, Id_IPv4);
  LPair.Connect();
  auto LList = TIdSocketList::CreateSocketList();
  LList->Add(LPair.Server);
  std::thread LCloser([&] { Stack->Disconnect(LPair.Client); });
  EXPECT_TRUE(LList->SelectRead(TIdSocketList::Id_TimeoutInfinite));
  LCloser.join();
  LPair.Client = Id_INVALID_SOCKET;
}

}  // namespace
}  // namespace lanvex
