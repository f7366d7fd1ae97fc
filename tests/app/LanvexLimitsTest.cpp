// The programs' limits: the connection limit a machine can bear, and the shared server over
// real sockets (bodies discarded, silent peers cut, connections beyond the limit told 503).
#include "app/LanvexLimits.h"
#include "tests/support/TestScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/http/HttpTestClient.h"

namespace lanvex {
namespace {

using testing::THttpResponse;
using testing::THttpTestClient;
using testing::WaitUntil;

TEST(LanvexLimitsTest, ConnectionLimitIsWhatTheTightestResourceLeaves) {
  // Builds a usage record from seven figures in order. A limit of -1 marks a figure that is
  // unknown, as in the first case.
  const auto LUsage = [](std::int64_t AFiles, std::int64_t AOpen, std::int64_t AUserMax,
                         std::int64_t AUser, std::int64_t APidMax, std::int64_t AThreadsMax,
                         std::int64_t AThreads) {
    TLanvexMachineUsage LResult;
    LResult.OpenFilesLimit = AFiles;
    LResult.OpenFiles = AOpen;
    LResult.UserThreadsLimit = AUserMax;
    LResult.UserThreads = AUser;
    LResult.PidMax = APidMax;
    LResult.ThreadsMax = AThreadsMax;
    LResult.Threads = AThreads;
    return LResult;
  };
  const struct {
    const char* Name;
    TLanvexMachineUsage Usage;
    int Expected;
  } LKCases[] = {
      {"nothing known: the cap", LUsage(-1, 0, -1, 0, -1, -1, 0), 10000},
      {"a large machine: the cap", LUsage(1048576, 10, -1, 0, 4194304, 1000000, 500), 10000},
      // 1024 descriptors less 10 open and 64 kept.
      {"the usual descriptor limit", LUsage(1024, 10, -1, 0, 4194304, 1000000, 500), 950},
      // 10000 process ids less 500 threads and the minimum reserve of 4096.
      {"a small pid_max", LUsage(1048576, 10, -1, 0, 10000, 1000000, 500), 5404},
      {"a small pid_max nearly used up", LUsage(1048576, 10, -1, 0, 32768, 1000000, 28000), 1},
      // 5000 threads for the user less 1000 running and 256 kept.
      {"the user's thread limit", LUsage(1048576, 10, 5000, 1000, 4194304, 1000000, 500), 3744},
      // 20000 threads less 500 and a quarter kept: more than the cap.
      {"threads-max", LUsage(1048576, 10, -1, 0, 4194304, 20000, 500), 10000},
      {"threads-max smaller", LUsage(1048576, 10, -1, 0, 4194304, 12000, 500), 7404},
  };
  for (const auto& LCase : LKCases) {
    EXPECT_EQ(ConnectionLimitFor(LCase.Usage), LCase.Expected) << LCase.Name;
  }
  // Fibers take no thread: descriptors and memory bound them.
  TLanvexMachineUsage LFibers = LUsage(1048576, 10, 100, 100, 1000, 1000, 1000);
  EXPECT_EQ(ConnectionLimitFor(LFibers, true), Id_LanvexMaxFiberConnectionsCap)
      << "threads and process ids do not count";
  LFibers.MemoryAvailable = std::int64_t{1} << 30;  // 1 GiB: three quarters at 128 KiB each
  // 1073741824 × 3 / 4 = 805306368 bytes, and dividing by 131072 gives 6144.
  EXPECT_EQ(ConnectionLimitFor(LFibers, true), 6144);
  LFibers.OpenFilesLimit = 4096;
  // 4022 descriptors are fewer than the 6144 that memory allows, so descriptors set the limit now.
  EXPECT_EQ(ConnectionLimitFor(LFibers, true), 4096 - 10 - 64);
  LFibers.MemoryAvailable = 0;
  // No memory available gives the floor of 1, not 0.
  EXPECT_EQ(ConnectionLimitFor(LFibers, true), 1);
  // This machine: something it can bear, never more than the cap.
  const TLanvexMachineUsage LHere = ReadMachineUsage();
  // Above 2 because a running process has more than the three standard descriptors open.
  EXPECT_GT(LHere.OpenFiles, 2);
  EXPECT_GT(LHere.Threads, 0);
  const int LLimit = DefaultLanvexLimits().MaxConnections;
  EXPECT_GE(LLimit, 1);
  EXPECT_LE(LLimit, Id_LanvexMaxConnectionsCap);
  EXPECT_GT(ReadMachineUsage().MemoryAvailable, 0);
  const int LFiberLimit = DefaultLanvexLimits(true).MaxConnections;
  EXPECT_GE(LFiberLimit, 1);
  EXPECT_LE(LFiberLimit, Id_LanvexMaxFiberConnectionsCap);
}

// The expected values fit a sixteenth of the total, floored at 16, capped at 128 and never above
// the total. For example, 950 / 16 = 59.375 gives 59, and 100 / 16 = 6.25 rises to 16.
TEST(LanvexLimitsTest, PerAddressLimitIsASmallShareOfTheTotal) {
  const struct {
    int Total;
    int Expected;
  } LKCases[] = {
      {0, 128},      // no total: the cap
      {10000, 128},  // the cap, 1.3 % of the total
      {950, 59},     // a sixteenth
      {100, 16},     // the floor
      {2, 2},        // never more than the total
      {1, 1},
  };
  for (const auto& LCase : LKCases) {
    EXPECT_EQ(PerAddressLimitFor(LCase.Total), LCase.Expected) << LCase.Total;
  }
  const TLanvexLimits LDefault = DefaultLanvexLimits();
  EXPECT_EQ(LDefault.MaxConnectionsPerAddress, PerAddressLimitFor(LDefault.MaxConnections));
}

// The same ::1 probe as in the check tests. It decides whether the per-address test also binds and
// connects over IPv6.
bool HasIPv6Loopback() {
  const int LFd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (LFd < 0) return false;
  sockaddr_in6 LAddr{};
  LAddr.sin6_family = AF_INET6;
  LAddr.sin6_addr = in6addr_loopback;
  const bool LBound = ::bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0;
  ::close(LFd);
  return LBound;
}

class LanvexServerTest : public ::testing::Test {
 protected:
  // Keep-alive lets one client send several requests on one connection. The handler records bodies
  // that went to a discard sink and requests whose form parameters were filled. With AIPv6 set,
  // the ::1 binding takes the first binding's kernel-chosen port through the bind hook, so FPort
  // serves both families.
  void Start(const TLanvexLimits& ALimits, bool AIPv6 = false) {
    FServer.reset(CreateComponent<TLanvexHTTPServer>(nullptr));
    testing::UseTestScheduler(*FServer);
    FServer->ApplyLimits(ALimits);
    FServer->SetKeepAlive(true);
    FServer->SetOnCommandGet(
        [this](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
          // Only bodies sent to a discard sink are counted. Any other request stream adds nothing.
          if (auto* LSink = dynamic_cast<TLanvexDiscardStream*>(ARequest->PostStream())) {
            FDiscarded += LSink->Discarded();
          }
          if (!ARequest->FormParams().empty()) ++FFormsSeen;
          AResponse->SetContentText(u"Success!");
        });
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    LBinding->SetPort(0);
    if (AIPv6) {
      FServer->SetOnBeforeBind([this](TIdSocketHandle* AHandle) {
        if (AHandle != FServer->Bindings()->Items(0)) {
          AHandle->SetPort(FServer->Bindings()->Items(0)->Port());
        }
      });
      TIdSocketHandle* LSix = FServer->Bindings()->Add();
      LSix->SetIPVersion(Id_IPv6);
      LSix->SetIP(u"::1");
    }
    FServer->SetActive(true);
    // Read after SetActive, once the kernel has assigned the port.
    FPort = LBinding->Port();
  }
  // FServer is declared first and would otherwise be destroyed last, after the counters its
  // handler writes. Resetting it here stops the server before they go.
  void TearDown() override { FServer.reset(); }

  TComponentPtr<TLanvexHTTPServer> FServer;
  std::uint16_t FPort = 0;
  // Written by the server's threads and read by the test thread.
  std::atomic<std::int64_t> FDiscarded{0};
  std::atomic<int> FFormsSeen{0};
};

// Keep-alive sends all three requests on one connection. Each later request is answered only if
// the server consumed exactly the bytes that the earlier body declared.
TEST_F(LanvexServerTest, BodiesAreCountedAndDiscardedAndTheConnectionStaysInStep) {
  Start(TLanvexLimits{});
  THttpTestClient LClient(FPort);
  const std::string LBody(8 * 1024 * 1024, 'b');
  LClient.Send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(LBody.size()) +
               "\r\n\r\n" + LBody);
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  LClient.Send(
      "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  LClient.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(LClient.ReadResponse().Body, "Success!");
  // The total equals the first body alone, 8388608 bytes. The three bytes of the chunked form add
  // nothing to it, and no form parameters are seen.
  EXPECT_EQ(FDiscarded.load(), static_cast<std::int64_t>(LBody.size()));
  EXPECT_EQ(FFormsSeen.load(), 0);
}

TEST_F(LanvexServerTest, ASilentConnectionIsClosedAfterTheReadTimeout) {
  TLanvexLimits LLimits;
  // With the header time-out at 0, a client that sends nothing is cut after the 200 ms read
  // time-out.
  LLimits.HeaderTimeout = 0;
  LLimits.ReadTimeout = 200;
  Start(LLimits);
  THttpTestClient LSilent(FPort);
  std::string LExtra;
  EXPECT_TRUE(LSilent.WaitClosed(LExtra, 5000));
  // The server must close without writing anything first.
  EXPECT_EQ(LExtra, "");
}

TEST_F(LanvexServerTest, ConnectionsBeyondTheLimitAreTold503AndClosed) {
  TLanvexLimits LLimits;
  LLimits.MaxConnections = 1;
  Start(LLimits);
  THttpTestClient LHeld(FPort);
  // An unfinished request head keeps this connection open and counted against the limit of 1.
  LHeld.Send("GET / HTTP/1.1\r\n");
  // Waiting until the first connection is counted makes sure it holds the only place before the
  // second one arrives.
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == 1; }));

  THttpTestClient LRefused(FPort);
  LRefused.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const THttpResponse LResponse = LRefused.ReadResponse();
  EXPECT_EQ(LResponse.StatusLine, "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(LResponse.Header("Retry-After"), "5");
  EXPECT_EQ(LResponse.Header("Connection"), "close");
  EXPECT_TRUE(LResponse.Complete);
  EXPECT_TRUE(LRefused.WaitClosed());

  // The held connection is still served.
  LHeld.Send("Host: h\r\n\r\n");
  EXPECT_EQ(LHeld.ReadResponse().Body, "Success!");
}

// One address holds more than its share; the others are answered at once, the crowd beyond the
// share is told 503, and a place given back lets the next one in. IPv6 counts by /64.
TEST_F(LanvexServerTest, OneAddressBeyondItsShareIsTold503WhileOthersAreServed) {
  TLanvexLimits LLimits;
  LLimits.MaxConnections = 100;
  LLimits.MaxConnectionsPerAddress = 3;
  const bool LIPv6 = HasIPv6Loopback();
  Start(LLimits, LIPv6);
  std::vector<std::unique_ptr<THttpTestClient>> LHeld;
  for (int i = 0; i < 3; ++i) {
    LHeld.push_back(std::make_unique<THttpTestClient>(FPort, "127.0.0.1"));
    LHeld.back()->Send("GET / HTTP/1.1\r\n");  // unfinished: each holds its place
  }
  // All three unfinished connections must be counted before the crowd arrives, or some of the
  // crowd could take a place.
  ASSERT_TRUE(WaitUntil([&] { return FServer->ConnectionsFrom(u"127.0.0.1", Id_IPv4) == 3; }));

  for (int i = 0; i < 5; ++i) {
    THttpTestClient LCrowd(FPort, "127.0.0.1");
    LCrowd.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const THttpResponse LRefused = LCrowd.ReadResponse();
    EXPECT_EQ(LRefused.StatusLine, "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(LRefused.Header("Retry-After"), "5");
    EXPECT_TRUE(LCrowd.WaitClosed());
  }
  std::vector<std::string> LOthers = {"127.0.0.2"};
  if (LIPv6) LOthers.push_back("::1");
  for (const std::string& LOther : LOthers) {
    THttpTestClient LClient(FPort, LOther);
    LClient.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(LClient.ReadResponse().Body, "Success!") << LOther;
  }
  EXPECT_EQ(FServer->ConnectionsFrom(u"127.0.0.1", Id_IPv4), 3);

  if (LIPv6) {
    // Another address of the same /64 network counts with ::1.
    THttpTestClient LSix(FPort, "::1");
    LSix.Send("GET / HTTP/1.1\r\n");
    // ::1 and 0:0:0:0:0:0:0:2 share their first 64 bits, so a count for the latter includes ::1.
    // 0:0:0:1:0:0:0:1 differs in the fourth group, so it lies in another /64 and counts 0.
    EXPECT_TRUE(
        WaitUntil([&] { return FServer->ConnectionsFrom(u"0:0:0:0:0:0:0:2", Id_IPv6) == 1; }));
    EXPECT_EQ(FServer->ConnectionsFrom(u"0:0:0:1:0:0:0:1", Id_IPv6), 0);
  }

  LHeld.pop_back();  // closed: its worker frees the connection and its place
  // The place is freed only once the server has seen the close, so the new client waits for the
  // count to fall to 2.
  ASSERT_TRUE(WaitUntil([&] { return FServer->ConnectionsFrom(u"127.0.0.1", Id_IPv4) == 2; }));
  {
    THttpTestClient LNext(FPort, "127.0.0.1");
    LNext.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(LNext.ReadResponse().Body, "Success!");
  }
  LHeld.clear();
  // Closing every held client brings the count back to 0, so no place stays taken.
  EXPECT_TRUE(WaitUntil([&] { return FServer->ConnectionsFrom(u"127.0.0.1", Id_IPv4) == 0; }));
}

}  // namespace
}  // namespace lanvex
