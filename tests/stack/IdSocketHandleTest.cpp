/*
 * Exercises TIdSocketHandle on real loopback sockets: defaults taken from an owning
 * TIdSocketHandles list, binding to port zero and to client port ranges, the exact messages for
 * taken and privileged ports, connect with and without a time-out, accept, send and receive,
 * closing across threads, and list lookup and assignment. The fixture holds one stack usage
 * reference for each test, so the handles' socket calls have a stack to use. StartListening and
 * ConnectPair set the IP version, address and port before AllocateSocket, because the version
 * cannot change once a socket is allocated. IPv6 cases are skipped when ::1 cannot be bound.
 */
#include "stack/IdSocketHandle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace lanvex {
namespace {

class SocketHandleTest : public ::testing::Test {
 protected:
  // Every test opens sockets through the shared stack, so a usage reference is taken before the
  // test body and dropped after it; the two calls must pair up or the count drifts from test to
  // test.
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  // Allocates, binds to loopback on APort and listens.
  static void StartListening(TIdSocketHandle& AHandle, std::uint16_t APort,
                             TIdIPVersion AVersion = Id_IPv4) {
    // The version is set first because SetIPVersion throws a change once a socket is allocated;
    // APort 0 lets the system choose, and Bind reads the chosen port back into Port().
    AHandle.SetIPVersion(AVersion);
    AHandle.SetIP(AVersion == Id_IPv4 ? u"127.0.0.1" : u"::1");
    AHandle.SetPort(APort);
    AHandle.AllocateSocket();
    AHandle.Bind();
    AHandle.Listen(15);
  }
  // A client connected to AListener, and the server side accepted into AServer.
  static void ConnectPair(TIdSocketHandle& AListener, TIdSocketHandle& AClient,
                          TIdSocketHandle& AServer) {
    // The client takes the listener's version and aims at its bound IP and port; the server handle
    // is filled by Accept from the listener's raw handle.
    AClient.SetIPVersion(AListener.IPVersion());
    AClient.AllocateSocket();
    AClient.SetPeerIP(AListener.IP());
    AClient.SetPeerPort(AListener.Port());
    AClient.Connect();
    // Waiting up to 5000 ms for the listener to become readable means a connection is queued, so
    // the Accept that follows returns at once.
    ASSERT_TRUE(AListener.Readable(5000));
    ASSERT_TRUE(AServer.Accept(AListener.Handle()));
  }
  static bool DescriptorOpen(TIdStackSocketHandle AHandle) {
    // F_GETFD fails with -1 on a number that is not an open descriptor, so this tells whether the
    // raw number is still held without reading from it or changing it.
    return ::fcntl(static_cast<int>(AHandle), F_GETFD) != -1;
  }
};

// Binds a throwaway IPv6 handle to ::1 on a system-chosen port; any EIdException from allocating
// or binding means there is no usable IPv6 loopback. The probe's socket is closed when LProbe goes
// out of scope.
bool HasIPv6Loopback() {
  TIdSocketHandle LProbe;
  LProbe.SetIPVersion(Id_IPv6);
  LProbe.SetIP(u"::1");
  try {
    LProbe.AllocateSocket();
    LProbe.Bind();
    return true;
  } catch (const EIdException&) {
    return false;
  }
}

// A handle made by Add and one constructed with the list as owner both take the list's default
// port 8080; nothing is allocated yet, so the handle is invalid and the socket type reads 0.
TEST_F(SocketHandleTest, NewHandleDefaults) {
  TIdSocketHandles LHandles;
  LHandles.SetDefaultPort(8080);
  TIdSocketHandle* LHandle = LHandles.Add();
  EXPECT_EQ(LHandle->Port(), 8080);
  EXPECT_FALSE(LHandle->HandleAllocated());
  EXPECT_EQ(LHandle->Handle(), Id_INVALID_SOCKET);
  EXPECT_EQ(LHandle->SocketType(), 0);
  EXPECT_TRUE(LHandle->UseNagle());
  EXPECT_EQ(LHandle->ReuseSocket(), rsOSDependent);
  EXPECT_EQ(LHandle->IPVersion(), Id_IPv4);
  TIdSocketHandle LDirect(&LHandles);
  EXPECT_EQ(LDirect.Port(), 8080);
}

TEST_F(SocketHandleTest, BindToPortZeroReadsTheChosenPortBack) {
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket();
  EXPECT_TRUE(LHandle.HandleAllocated());
  EXPECT_EQ(LHandle.SocketType(), SOCK_STREAM);
  LHandle.Bind();
  EXPECT_NE(LHandle.Port(), 0);
  EXPECT_EQ(LHandle.IP(), u"0.0.0.0");
  // A range with only one end set is ignored.
  TIdSocketHandle LOneEnd;
  LOneEnd.SetClientPortMax(1);
  LOneEnd.AllocateSocket();
  LOneEnd.Bind();
  EXPECT_NE(LOneEnd.Port(), 0);
}

TEST_F(SocketHandleTest, BindOnALivePortGivesTheExactMessage) {
  TIdSocketHandle LListener;
  StartListening(LListener, 0);
  TIdSocketHandle LSecond;
  LSecond.SetIP(u"127.0.0.1");
  LSecond.SetPort(LListener.Port());
  LSecond.AllocateSocket();
  try {
    LSecond.Bind();
    FAIL() << "no exception";
  } catch (const EIdCouldNotBindSocket& E) {
    EXPECT_EQ(E.Message(), u"Could not bind socket. Address and port are already in use.");
  }
}

// A minimum of 6000 above a maximum of 5000 is rejected before any bind is tried, and Port() stays
// 0.
TEST_F(SocketHandleTest, PortRangeErrors) {
  TIdSocketHandle LHandle;
  LHandle.SetClientPortMin(6000);
  LHandle.SetClientPortMax(5000);
  LHandle.AllocateSocket();
  try {
    LHandle.Bind();
    FAIL() << "no exception";
  } catch (const EIdInvalidPortRange& E) {
    EXPECT_EQ(E.Message(), u"Invalid Port Range (6000 - 5000)");
  }
  EXPECT_EQ(LHandle.Port(), 0);

  // Occupy three consecutive ports with live listeners, then ask for exactly that range.
  std::vector<std::unique_ptr<TIdSocketHandle>> LTaken;
  // Up to 20 rounds look for three consecutive free ports: the first listener takes a
  // system-chosen port, then LBase+1 and LBase+2 are tried, and if either is taken the round
  // starts over. A base above 65533 is skipped because LBase+2 would pass 65535.
  std::uint16_t LBase = 0;
  for (int LAttempt = 0; LAttempt < 20 && LTaken.size() < 3; ++LAttempt) {
    LTaken.clear();
    auto LFirst = std::make_unique<TIdSocketHandle>();
    StartListening(*LFirst, 0);
    LBase = LFirst->Port();
    if (LBase > 65533) continue;
    LTaken.push_back(std::move(LFirst));
    for (int i = 1; i < 3; ++i) {
      auto LNext = std::make_unique<TIdSocketHandle>();
      try {
        StartListening(*LNext, static_cast<std::uint16_t>(LBase + i));
      } catch (const EIdCouldNotBindSocket&) {
        break;
      }
      LTaken.push_back(std::move(LNext));
    }
  }
  ASSERT_EQ(LTaken.size(), 3u);
  TIdSocketHandle LRange;
  LRange.SetIP(u"127.0.0.1");
  LRange.SetClientPortMin(LBase);
  LRange.SetClientPortMax(static_cast<std::uint16_t>(LBase + 2));
  LRange.AllocateSocket();
  try {
    LRange.Bind();
    FAIL() << "no exception";
  } catch (const EIdCanNotBindPortInRange& E) {
    // Format fills the two %d slots from the list in order; a base of 40000 would give "(40000 -
    // 40002)".
    EXPECT_EQ(E.Message(), Format(u"Can not bind in port range (%d - %d)", {LBase, LBase + 2}));
  }
  // Freeing the top port lets the range bind there (tried from the top down).
  LTaken[2]->CloseSocket();
  // The same allocated handle is bound again after the failed range bind, so a failed range bind
  // leaves the handle usable.
  LRange.Bind();
  EXPECT_EQ(LRange.Port(), LBase + 2);
}

// The child reports by exit code: 0 for the expected permission message, 1 for another bind
// message, 2 when the bind succeeded, 3 when it could not drop root, 4 for any other exception.
// Ending with _exit skips atexit handlers and static destructors in the child, so only the parent
// records results.
TEST_F(SocketHandleTest, PrivilegedPortGivesThePermissionMessage) {
  // Root may bind anywhere: try as an unprivileged user in a child process.
  const pid_t LChild = ::fork();
  ASSERT_GE(LChild, 0);
  if (LChild == 0) {
    // A child running as root switches to uid 65534 before binding; if setuid fails it exits with
    // 3 and the parent skips.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    TIdSocketHandle LHandle;
    LHandle.SetIP(u"127.0.0.1");
    LHandle.SetPort(1);
    try {
      LHandle.AllocateSocket();
      LHandle.Bind();
      ::_exit(2);  // the system lets anyone bind low ports
    } catch (const EIdCouldNotBindSocket& E) {
      ::_exit(E.Message() == RSCouldNotBindPermission ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
  }
  int LStatus = 0;
  ASSERT_EQ(::waitpid(LChild, &LStatus, 0), LChild);
  ASSERT_TRUE(WIFEXITED(LStatus));
  // Codes 2 and 3 mean the check cannot be made on this host, so the test is skipped rather than
  // failed; any code other than 0 then fails.
  if (WEXITSTATUS(LStatus) == 2 || WEXITSTATUS(LStatus) == 3) {
    GTEST_SKIP() << "low ports are not privileged here";
  }
  EXPECT_EQ(WEXITSTATUS(LStatus), 0);
}

// For each family, the accepted handle carries the listener's local address and port and the
// client's port as its peer; IPv6 loopback comes back as the full eight-group text
// 0:0:0:0:0:0:0:1, not ::1.
TEST_F(SocketHandleTest, AcceptFillsLocalAndPeerAddresses) {
  for (TIdIPVersion LVersion : {Id_IPv4, Id_IPv6}) {
    if (LVersion == Id_IPv6 && !HasIPv6Loopback()) continue;
    SCOPED_TRACE(LVersion == Id_IPv4 ? "IPv4" : "IPv6");
    const String LLoopback = LVersion == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
    TIdSocketHandle LListener, LClient, LServer;
    StartListening(LListener, 0, LVersion);
    ConnectPair(LListener, LClient, LServer);
    EXPECT_EQ(LServer.IP(), LLoopback);
    EXPECT_EQ(LServer.Port(), LListener.Port());
    EXPECT_EQ(LServer.PeerIP(), LLoopback);
    EXPECT_EQ(LServer.PeerPort(), LClient.Port());
    EXPECT_EQ(LServer.IPVersion(), LVersion);
    EXPECT_EQ(LClient.PeerPort(), LListener.Port());
    EXPECT_EQ(LServer.SocketType(), SOCK_STREAM);
  }
}

TEST_F(SocketHandleTest, IPv4AndIPv6BindingsOfOnePortCoexist) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no ::1";
  TIdSocketHandle LIPv4, LIPv6;
  LIPv4.AllocateSocket();
  LIPv4.Bind();
  LIPv6.SetIPVersion(Id_IPv6);
  LIPv6.SetPort(LIPv4.Port());
  LIPv6.AllocateSocket();
  LIPv6.Bind();
  EXPECT_EQ(LIPv6.Port(), LIPv4.Port());
  std::int32_t LV6Only = 0;
  LIPv6.GetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, LV6Only);
  EXPECT_EQ(LV6Only, 1);
}

// A connect with a time-out: answered, refused (nothing listens) and unanswered (the listener's
// queue is full, so the system drops further handshakes), each on both families; the socket is
// left blocking as it was.
TEST_F(SocketHandleTest, ConnectWithATimeoutConnectsIsRefusedOrTimesOut) {
  for (TIdIPVersion LVersion : {Id_IPv4, Id_IPv6}) {
    if (LVersion == Id_IPv6 && !HasIPv6Loopback()) continue;
    SCOPED_TRACE(LVersion == Id_IPv4 ? "IPv4" : "IPv6");
    TIdSocketHandle LListener;
    StartListening(LListener, 0, LVersion);
    // This second Listen on the already listening handle replaces the backlog of 15 that
    // StartListening set.
    LListener.Listen(0);  // a queue of one connection
    // Each call builds a fresh handle that is allocated and aimed at the given port but not yet
    // connected, so every case starts from a new socket.
    const auto LClient = [&](std::uint16_t APort) {
      auto LHandle = std::make_unique<TIdSocketHandle>();
      LHandle->SetIPVersion(LVersion);
      LHandle->AllocateSocket();
      LHandle->SetPeerIP(LListener.IP());
      LHandle->SetPeerPort(APort);
      return LHandle;
    };
    // Success gives 0 and a socket error gives its number, so the three outcomes compare as plain
    // integers.
    const auto LErrorOf = [](TIdSocketHandle& AHandle, int ATimeout) {
      try {
        AHandle.Connect(ATimeout);
        return 0;
      } catch (const EIdSocketError& E) {
        return E.LastError();
      }
    };
    auto LFirst = LClient(LListener.Port());
    ASSERT_EQ(LErrorOf(*LFirst, 5000), 0);
    EXPECT_EQ(LFirst->PeerPort(), LListener.Port());
    EXPECT_NE(LFirst->Port(), 0);
    // A clear O_NONBLOCK flag shows that the time-out connect put the socket back into blocking
    // mode.
    EXPECT_EQ(::fcntl(static_cast<int>(LFirst->Handle()), F_GETFL) & O_NONBLOCK, 0);
    // The queue holds the first one now; later handshakes go unanswered.
    std::vector<std::unique_ptr<TIdSocketHandle>> LQueued;
    int LError = 0;
    // Up to four more clients get 300 ms each, and the loop stops at the first failure, which must
    // be the time-out code. Each handle is kept in LQueued, so its connection stays open and keeps
    // occupying the queue.
    for (int i = 0; i < 4 && LError == 0; ++i) {
      LQueued.push_back(LClient(LListener.Port()));
      LError = LErrorOf(*LQueued.back(), 300);
    }
    EXPECT_EQ(LError, Id_WSAETIMEDOUT);

    TIdSocketHandle LProbe;  // a port that was just free
    StartListening(LProbe, 0, LVersion);
    const std::uint16_t LClosed = LProbe.Port();
    // Once the probe is closed, nothing listens on that port, so a connect there is refused.
    LProbe.CloseSocket();
    auto LRefused = LClient(LClosed);
    EXPECT_EQ(LErrorOf(*LRefused, 5000), Id_WSAECONNREFUSED);
  }
}

// Accept on the invalid handle fails without raising, and the handle stays unallocated.
TEST_F(SocketHandleTest, FailedAcceptReturnsFalseAndLeavesTheHandleFree) {
  TIdSocketHandle LHandle;
  EXPECT_FALSE(LHandle.Accept(Id_INVALID_SOCKET));
  EXPECT_FALSE(LHandle.HandleAllocated());
  EXPECT_EQ(LHandle.Handle(), Id_INVALID_SOCKET);
}

// Sending the string returns its byte count of 4. Once that data is read, Readable(10) is false.
// After the client closes, the server becomes readable and Receive returns 0 for end of stream.
TEST_F(SocketHandleTest, ReceiveAndSendAcrossAPair) {
  TIdSocketHandle LListener, LClient, LServer;
  StartListening(LListener, 0);
  ConnectPair(LListener, LClient, LServer);
  EXPECT_EQ(LClient.Send(u"ping"), 4);
  ASSERT_TRUE(LServer.Readable(5000));
  TIdBytes LBuffer(16);
  ASSERT_EQ(LServer.Receive(LBuffer), 4);
  EXPECT_EQ(LBuffer[0], 'p');
  EXPECT_FALSE(LServer.Readable(10));
  LClient.CloseSocket();
  ASSERT_TRUE(LServer.Readable(5000));
  EXPECT_EQ(LServer.Receive(LBuffer), 0);
}

// LRaw is taken before each close so the number can be checked after the handle lets go of it. A
// second CloseSocket on a closed handle must not throw, and the handle can then be allocated
// again. The descriptor from that new allocation is closed by the destructor at the end of the
// block.
TEST_F(SocketHandleTest, CloseTwiceIsHarmlessAndDestroyCloses) {
  TIdStackSocketHandle LRaw;
  {
    TIdSocketHandle LHandle;
    LHandle.AllocateSocket();
    LRaw = LHandle.Handle();
    EXPECT_TRUE(DescriptorOpen(LRaw));
    LHandle.CloseSocket();
    EXPECT_FALSE(DescriptorOpen(LRaw));
    EXPECT_FALSE(LHandle.HandleAllocated());
    EXPECT_EQ(LHandle.SocketType(), 0);
    LHandle.CloseSocket();
    LHandle.AllocateSocket();
    LRaw = LHandle.Handle();
  }
  EXPECT_FALSE(DescriptorOpen(LRaw));
}

// Setting the version the handle already has is allowed while allocated; only a change throws, and
// after CloseSocket the change succeeds.
TEST_F(SocketHandleTest, IPVersionCannotChangeWhileAllocated) {
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket();
  EXPECT_NO_THROW(LHandle.SetIPVersion(Id_IPv4));
  try {
    LHandle.SetIPVersion(Id_IPv6);
    FAIL() << "no exception";
  } catch (const EIdCannotSetIPVersionWhenConnected& E) {
    EXPECT_EQ(E.Message(), u"Cannot change IPVersion when connected");
  }
  LHandle.CloseSocket();
  LHandle.SetIPVersion(Id_IPv6);
  EXPECT_EQ(LHandle.IPVersion(), Id_IPv6);
}

// The value is read back from the live socket after each change: UseNagle false sets TCP_NODELAY
// and true clears it.
TEST_F(SocketHandleTest, NagleFollowsUseNagle) {
  TIdSocketHandle LHandle;
  LHandle.AllocateSocket();
  std::int32_t LNoDelay = -1;
  LHandle.SetUseNagle(false);
  LHandle.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, LNoDelay);
  EXPECT_NE(LNoDelay, 0);
  LHandle.SetUseNagle(true);
  LHandle.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, LNoDelay);
  EXPECT_EQ(LNoDelay, 0);
}

// A handle that was never allocated counts as closed, so Readable raises instead of waiting.
TEST_F(SocketHandleTest, ReadableOnAClosedHandleRaisesClosedGracefully) {
  TIdSocketHandle LHandle;
  EXPECT_THROW(LHandle.Readable(0), EIdConnClosedGracefully);
}

// The close rule: another thread's close wakes the user's blocked wait, and the descriptor
// number stays reserved until the user itself lets go of it.
TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesTheWaiterAndDefersRelease) {
  TIdSocketHandle LListener, LClient, LServer;
  StartListening(LListener, 0);
  ConnectPair(LListener, LClient, LServer);
  const TIdStackSocketHandle LRaw = LServer.Handle();
  // The promise makes sure the waiter has become the socket's user before the main thread closes,
  // so the close meets a socket in use rather than an idle one.
  std::promise<void> LWaiting;
  auto LWaiter = std::async(std::launch::async, [&] {
    LServer.Readable(0);  // becomes the socket's user
    LWaiting.set_value();
    try {
      // -1 waits with no limit, so only the other thread's close can end this wait; returning
      // without an exception is a failure.
      LServer.Readable(-1);
      ADD_FAILURE() << "Readable returned";
    } catch (const EIdConnClosedGracefully&) {
    }
    EXPECT_TRUE(DescriptorOpen(LRaw));
    LServer.CloseSocket();  // the user's own close releases the number
    EXPECT_FALSE(DescriptorOpen(LRaw));
  });
  LWaiting.get_future().wait();
  LServer.CloseSocket();
  // The 10-second bound turns a waiter that never wakes into a failure; get() rethrows anything
  // the thread raised.
  ASSERT_EQ(LWaiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  LWaiter.get();
  // The peer sees the connection end.
  ASSERT_TRUE(LClient.Readable(5000));
  TIdBytes LBuffer(4);
  EXPECT_EQ(LClient.Receive(LBuffer), 0);
}

// Uses the same ordering as the test above, but the user is blocked in Receive; the close from the
// main thread makes Receive return 0 rather than raise.
TEST_F(SocketHandleTest, CloseFromAnotherThreadWakesABlockedReceive) {
  TIdSocketHandle LListener, LClient, LServer;
  StartListening(LListener, 0);
  ConnectPair(LListener, LClient, LServer);
  std::promise<void> LUsing;
  auto LReader = std::async(std::launch::async, [&] {
    LServer.Readable(0);  // becomes the socket's user
    LUsing.set_value();
    TIdBytes LBuffer(4);
    return LServer.Receive(LBuffer);
  });
  LUsing.get_future().wait();
  LServer.CloseSocket();
  ASSERT_EQ(LReader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(LReader.get(), 0);
}

// A served connection closed from the server side leaves TIME_WAIT on the port; the listener
// is stopped the way a server stops it (from another thread, while its thread waits in 250 ms
// steps), and a new listener binds the same port at once.
TEST_F(SocketHandleTest, StopAndStartOnTheSamePortAfterServing) {
  std::uint16_t LPort = 0;
  {
    TIdSocketHandle LListener;
    StartListening(LListener, 0);
    LPort = LListener.Port();
    std::atomic<bool> LStop{false};
    std::atomic<int> LServed{0};
    // The loop polls with Select(250), so it checks LStop at least every 250 ms. Each connection
    // is sent three bytes and closed from the server side, which is what leaves TIME_WAIT on the
    // port.
    std::thread LAcceptLoop([&] {
      while (!LStop) {
        if (!LListener.Select(250)) continue;
        TIdSocketHandle LConnection;
        if (!LConnection.Accept(LListener.Handle())) continue;
        LConnection.Send(u"bye");
        LConnection.CloseSocket();
        ++LServed;
      }
      // The main thread has normally closed the listener already, so this second close must do no
      // harm.
      LListener.CloseSocket();
    });
    TIdSocketHandle LClient;
    LClient.AllocateSocket();
    LClient.SetPeerIP(u"127.0.0.1");
    LClient.SetPeerPort(LPort);
    LClient.Connect();
    TIdBytes LBuffer(16);
    int LTotal = 0;
    // Reads until Receive returns 0 at the server's close or Readable times out after 5000 ms;
    // "bye" makes 3 bytes.
    for (int LCount; LClient.Readable(5000) && (LCount = LClient.Receive(LBuffer)) > 0;) {
      LTotal += LCount;
    }
    EXPECT_EQ(LTotal, 3);
    LClient.CloseSocket();
    LStop = true;
    // LStop is set first, so once the close wakes the loop, or its 250 ms step ends, the loop
    // exits on its next check.
    LListener.CloseSocket();
    LAcceptLoop.join();
    EXPECT_EQ(LServed, 1);
  }
  // Without address reuse the lingering connection still holds the port.
  TIdSocketHandle LNoReuse;
  LNoReuse.SetReuseSocket(rsFalse);
  EXPECT_THROW(StartListening(LNoReuse, LPort), EIdCouldNotBindSocket);
  // LAgain keeps the default rsOSDependent reuse setting and must bind the same port while
  // TIME_WAIT is still there.
  TIdSocketHandle LAgain;
  EXPECT_NO_THROW(StartListening(LAgain, LPort));
  EXPECT_EQ(LAgain.Port(), LPort);
}

// With nothing allocated, both handles hold Id_INVALID_SOCKET, and looking up that value returns
// LSecond, the later of the two. Once LFirst is allocated, its handle finds it, and a number no
// handle holds gives nullptr.
TEST_F(SocketHandleTest, BindingByHandleAndAssign) {
  TIdSocketHandles LHandles;
  TIdSocketHandle* LFirst = LHandles.Add();
  TIdSocketHandle* LSecond = LHandles.Add();
  EXPECT_EQ(LHandles.BindingByHandle(Id_INVALID_SOCKET), LSecond);
  LFirst->AllocateSocket();
  EXPECT_EQ(LHandles.BindingByHandle(LFirst->Handle()), LFirst);
  EXPECT_EQ(LHandles.BindingByHandle(12345), nullptr);
  LFirst->SetBinding(u"10.0.0.1", 81, Id_IPv4);
  LFirst->SetPeer(u"10.0.0.2", 82, Id_IPv4);
  // SetItems copies the binding and peer settings into the handle at index 1 but not the socket,
  // so LSecond stays unallocated.
  LHandles.SetItems(1, LFirst);
  EXPECT_EQ(LSecond->IP(), u"10.0.0.1");
  EXPECT_EQ(LSecond->Port(), 81);
  EXPECT_EQ(LSecond->PeerIP(), u"10.0.0.2");
  EXPECT_EQ(LSecond->PeerPort(), 82);
  EXPECT_FALSE(LSecond->HandleAllocated());
}

}  // namespace
}  // namespace lanvex
