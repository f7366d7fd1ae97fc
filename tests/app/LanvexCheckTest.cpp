// lanvex-check's checks over loopback: a real Lanvex server (both families), a closed port,
// and a table of fake servers, hostile ones among them (silent, slow, endless header, huge
// body), each of which must end within the time-out with the outcome that names it. The
// outcomes that need a network in between (dropped, rejected) are tested with network
// namespaces in tests/e2e/lanvex_check_netns_test.py.
#include "app/LanvexCheck.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/LanvexHandler.h"
#include "app/LanvexLimits.h"

namespace lanvex {
namespace {

// The time-out given to every check and to name resolution here; the "within 1 s" texts that the
// fake-server cases expect in result lines go with this value of 1000 ms.
constexpr int Id_TimeoutMs = 1000;
// What a check may take beyond its time-out on a loaded machine, sanitizers included.
constexpr int Id_SlackMs = 2500;

// Binds a fresh IPv6 TCP socket to ::1 on port 0, the zeroed field from value-initialisation. A
// host without IPv6 fails at socket() or bind(), and the tests then skip their ::1 cases instead
// of failing. The socket is closed either way, so the probe keeps no port.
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

// A server on 127.0.0.1 that takes one connection after another and runs ABehaviour on each
// (the descriptor and a stop flag), until it is destroyed.
class TFakeServer {
 public:
  using TBehaviour = std::function<void(int AFd, const std::atomic<bool>& AStop)>;

  // Binds port 0 so the kernel picks a free port, then reads the chosen port back through
  // getsockname. The `||` chain stops at the first failing step and throws. The serving thread
  // starts last, after FListener and FPort are set, because Serve polls FListener from that
  // thread.
  explicit TFakeServer(TBehaviour ABehaviour) : FBehaviour(std::move(ABehaviour)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer size and writes back the address length.
    socklen_t LLength = sizeof(LAddr);
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) ||
        ::listen(FListener, 8) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&LAddr), &LLength) != 0) {
      throw std::runtime_error("cannot listen");
    }
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  // Raising FStop ends Serve's 20 ms poll loop and every behaviour that watches the flag. The join
  // waits for the current behaviour to return, and the listener is closed only after that, so
  // Serve never polls a closed descriptor.
  ~TFakeServer() {
    FStop = true;
    FThread.join();
    ::close(FListener);
  }
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  // Connections are served one at a time on this thread, so a second one waits in the backlog of 8
  // until the behaviour returns. The 20 ms poll makes an idle server notice FStop quickly. Each
  // connection is closed as soon as its behaviour returns, which is how a behaviour that only
  // reads becomes a peer that closes without answering.
  void Serve() {
    while (!FStop) {
      pollfd LWait{FListener, POLLIN, 0};
      if (::poll(&LWait, 1, 20) <= 0) continue;
      const int LFd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, such as one whose peer already left, is skipped and the loop polls again.
      if (LFd < 0) continue;
      FBehaviour(LFd, FStop);
      ::close(LFd);
    }
  }

  TBehaviour FBehaviour;
  int FListener = -1;
  std::uint16_t FPort = 0;
  // Atomic because the test thread sets it while the serving thread and the behaviours read it.
  std::atomic<bool> FStop{false};
  // Declared last so the thread object exists before the constructor body assigns to it.
  std::thread FThread;
};

// Sends ABytes; false once the peer is gone.
bool SendSome(int AFd, const std::string& ABytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would end
  // the test process. On this blocking socket a send waits while the peer's buffers are full, so
  // the endless writers below pause until the check closes its end, and then this returns false
  // and their loops stop.
  return ::send(AFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(ABytes.size());
}

// Reads the request's head (up to its blank line), or gives up after a while.
void ReadRequest(int AFd) {
  // The head is only consumed, never parsed, so that an answer is sent after the check's request.
  // The search runs over everything gathered, so a blank line split across two reads is still
  // found.
  std::string LHead;
  char LChunk[1024];
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LHead.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < LDeadline) {
    pollfd LWait{AFd, POLLIN, 0};
    // The 50 ms poll lets the loop recheck the 5 s deadline while the peer sends nothing.
    if (::poll(&LWait, 1, 50) <= 0) continue;
    const ssize_t LRead = ::recv(AFd, LChunk, sizeof(LChunk), 0);
    // End of stream or an error ends the read early. The caller then answers or closes as usual.
    if (LRead <= 0) return;
    LHead.append(LChunk, static_cast<std::size_t>(LRead));
  }
}

// Waits until the peer closes or the server stops.
void WaitForClose(int AFd, const std::atomic<bool>& AStop) {
  char LChunk[1024];
  while (!AStop) {
    pollfd LWait{AFd, POLLIN, 0};
    // Incoming bytes are read and dropped. Only end of stream or an error ends the wait, apart
    // from AStop.
    if (::poll(&LWait, 1, 20) > 0 && ::recv(AFd, LChunk, sizeof(LChunk), 0) <= 0) return;
  }
}

TCheckResult Check(std::uint16_t APort, const TCheckOptions& AOptions,
                   const std::string& AAddress = "127.0.0.1") {
  TCheckTarget LTarget;
  std::string LError;
  EXPECT_TRUE(ParseCheckTarget(AAddress.find(':') != std::string::npos
                                   ? "[" + AAddress + "]:" + std::to_string(APort)
                                   : AAddress + ":" + std::to_string(APort),
                               LTarget, LError))
      << LError;
  std::vector<TCheckAddress> LAddresses;
  EXPECT_TRUE(ResolveCheckHost(LTarget.Host, AOptions.TimeoutMs, LAddresses, LError)) << LError;
  // An empty list yields a default result, so the caller's expectations fail on its outcome
  // instead of reading front() of an empty vector.
  if (LAddresses.empty()) return TCheckResult();
  return CheckAddress(LTarget, LAddresses.front(), AOptions);
}

// Refused texts are marked by Port 0. Accepted texts show port 80 and path "/" as defaults, a
// scheme matched without regard to case, a query kept as part of the path, and IPv6 hosts stored
// without brackets.
TEST(LanvexCheckTest, TargetsAreParsedOrRefused) {
  const struct {
    const char* Text;
    const char* Host;
    int Port;  // 0: refused
    const char* Path;
  } LKCases[] = {
      {"example.org", "example.org", 80, "/"},
      {"example.org:8080", "example.org", 8080, "/"},
      {"192.0.2.1:81", "192.0.2.1", 81, "/"},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080, "/"},
      {"[::1]", "::1", 80, "/"},
      {"2001:db8::1", "2001:db8::1", 80, "/"},
      {"http://example.org", "example.org", 80, "/"},
      {"HTTP://example.org:8000/a/b?c=d", "example.org", 8000, "/a/b?c=d"},
      {"http://[::1]:9/x", "::1", 9, "/x"},
      {"https://example.org", nullptr, 0, nullptr},
      {"ftp://example.org", nullptr, 0, nullptr},
      {"example.org:0", nullptr, 0, nullptr},
      {"example.org:65536", nullptr, 0, nullptr},
      {"example.org:", nullptr, 0, nullptr},
      {"example.org:x", nullptr, 0, nullptr},
      {"[::1", nullptr, 0, nullptr},
      {"[nothing]:80", nullptr, 0, nullptr},
      {"1:2:3", nullptr, 0, nullptr},
      {"user@example.org", nullptr, 0, nullptr},
      {"", nullptr, 0, nullptr},
      {"http://:80/", nullptr, 0, nullptr},
      {"http://example.org/a b", nullptr, 0, nullptr},
  };
  for (const auto& LCase : LKCases) {
    TCheckTarget LTarget;
    std::string LError;
    const bool LParsed = ParseCheckTarget(LCase.Text, LTarget, LError);
    EXPECT_EQ(LParsed, LCase.Port != 0) << LCase.Text << ": " << LError;
    // This covers both a refusal and a mismatch already reported above. In either case the fields
    // are not compared, and a refusal must come with a message.
    if (!LParsed || LCase.Port == 0) {
      EXPECT_FALSE(LError.empty()) << LCase.Text;
      continue;
    }
    EXPECT_EQ(LTarget.Host, LCase.Host) << LCase.Text;
    EXPECT_EQ(LTarget.Port, LCase.Port) << LCase.Text;
    EXPECT_EQ(LTarget.Path, LCase.Path) << LCase.Text;
  }
}

TEST(LanvexCheckTest, NamesResolveToEveryAddressOrSaySo) {
  std::vector<TCheckAddress> LAddresses;
  std::string LError;
  ASSERT_TRUE(ResolveCheckHost("localhost", Id_TimeoutMs, LAddresses, LError)) << LError;
  EXPECT_TRUE(std::any_of(LAddresses.begin(), LAddresses.end(),
                          [](const TCheckAddress& A) { return A.Address == "127.0.0.1"; }));
  // The vector still holds localhost's entries here, so a size of exactly 1 requires each call to
  // replace the list, not append to it. A literal resolves to itself in lower-case compressed
  // form: "2001:DB8:0:0::1" becomes "2001:db8::1".
  ASSERT_TRUE(ResolveCheckHost("2001:DB8:0:0::1", Id_TimeoutMs, LAddresses, LError));
  ASSERT_EQ(LAddresses.size(), 1u);
  EXPECT_EQ(LAddresses[0].Address, "2001:db8::1");
  EXPECT_EQ(LAddresses[0].Version, Id_IPv6);
  // A name under .invalid never exists.
  EXPECT_FALSE(ResolveCheckHost("nothing.invalid", 3000, LAddresses, LError));
  EXPECT_FALSE(LError.empty());
}

// Lanvex itself, on both families, with and without the text expected; and a port where
// nothing listens.
TEST(LanvexCheckTest, ALanvexAnswersAndAClosedPortIsRefused) {
  // The handler reads this message by reference, so the SetText call further down changes the
  // answer without restarting the server.
  TLanvexMessage LMessage(u"Port open");
  TComponentPtr<TLanvexHTTPServer> LServer(CreateComponent<TLanvexHTTPServer>(nullptr));
  LServer->SetOnCommandGet([&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* AResponse) {
    AnswerWithMessage(LMessage, AResponse);
  });
  const bool LIPv6 = HasIPv6Loopback();
  TIdSocketHandle* LFour = LServer->Bindings()->Add();
  LFour->SetIP(u"127.0.0.1");
  LFour->SetPort(0);  // not the HTTP default of 80, which a test beside this one may hold
  if (LIPv6) {
    // The hook also runs for LFour itself, which keeps port 0 and gets a kernel-chosen port. The
    // ::1 binding, added after it, copies that port, so both families listen on one port and the
    // single LPort reaches either.
    LServer->SetOnBeforeBind([&](TIdSocketHandle* AHandle) {
      if (AHandle != LFour) AHandle->SetPort(LFour->Port());
    });
    TIdSocketHandle* LSix = LServer->Bindings()->Add();
    LSix->SetIPVersion(Id_IPv6);
    LSix->SetIP(u"::1");
  }
  LServer->SetActive(true);
  // Read only after SetActive, once the kernel has assigned the port.
  const std::uint16_t LPort = LFour->Port();

  TCheckOptions LOptions;
  LOptions.TimeoutMs = Id_TimeoutMs;
  for (const std::string LAddress : {"127.0.0.1", "::1"}) {
    if (LAddress == "::1" && !LIPv6) continue;
    TCheckResult LResult = Check(LPort, LOptions, LAddress);
    EXPECT_EQ(OutcomeName(LResult.Outcome), std::string("lanvex")) << ResultLine(LResult, LOptions);
    EXPECT_EQ(LResult.Text, "Port open");
    // IPv6 addresses are bracketed in the line. The time comes from LResult.Ms, so the comparison
    // does not depend on how long the check took.
    EXPECT_EQ(ResultLine(LResult, LOptions), (LAddress == "::1" ? "[::1]:" : "127.0.0.1:") +
                                                 std::to_string(LPort) +
                                                 ": reachable: Lanvex answered \"Port open\" in " +
                                                 std::to_string(LResult.Ms) + " ms");
  }
  // With an expected text set, a match still gives Lanvex, and a different body gives WrongText
  // with exit code 1.
  LOptions.Text = "Port open";
  EXPECT_EQ(Check(LPort, LOptions).Outcome, TCheckOutcome::Lanvex);
  LOptions.Text = "Success!";
  const TCheckResult LWrong = Check(LPort, LOptions);
  EXPECT_EQ(LWrong.Outcome, TCheckOutcome::WrongText);
  EXPECT_EQ(ExitCodeOf(LWrong.Outcome), 1);
  EXPECT_NE(ResultLine(LWrong, LOptions).find("not the text expected, \"Success!\""),
            std::string::npos);
  // Characters its charset lacks leave as "?", and the text expected is compared so too.
  LMessage.SetText(u"Порт");
  LOptions.Text = "Порт";
  const TCheckResult LCyrillic = Check(LPort, LOptions);
  EXPECT_EQ(LCyrillic.Outcome, TCheckOutcome::Lanvex);
  // Four characters the charset lacks become four question marks.
  EXPECT_EQ(LCyrillic.Text, "????");

  // Stopping and destroying the server frees the port, so the same check finds nothing listening
  // and reports Refused with exit code 3. Clearing Text makes the outcome depend on the connection
  // alone.
  LServer->SetActive(false);
  LServer.reset();
  LOptions.Text.reset();
  const TCheckResult LRefused = Check(LPort, LOptions);
  EXPECT_EQ(LRefused.Outcome, TCheckOutcome::Refused);
  EXPECT_EQ(ExitCodeOf(LRefused.Outcome), 3);
  EXPECT_NE(ResultLine(LRefused, LOptions).find("refused: the connection was reset"),
            std::string::npos);
}

// Every fake server ends within the time-out with the outcome that names it.
TEST(LanvexCheckTest, NoPeerHoldsACheckPastItsTimeOut) {
  // A head like Lanvex's answer (200, Connection: close, that charset) without a Server header.
  // The cases below append a length and a body.
  const std::string LLanvexHead =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n";
  const struct {
    const char* Name;
    TFakeServer::TBehaviour Behaviour;
    TCheckOutcome Outcome;
    const char* InLine;  // a part of the line that must show
  } LKCases[] = {
      {"silent", [](int AFd, const std::atomic<bool>& AStop) { WaitForClose(AFd, AStop); },
       TCheckOutcome::NoHttp, "connected, but no HTTP answer within 1 s"},
      {"closes without answering", [](int AFd, const std::atomic<bool>&) { ReadRequest(AFd); },
       TCheckOutcome::NoHttp, "the connection closed before any answer"},
      {"resets",
       [](int AFd, const std::atomic<bool>&) {
         // SO_LINGER on with a zero time makes the close in Serve send a reset instead of a normal
         // close, after the request was read.
         ReadRequest(AFd);
         const linger LNow{1, 0};
         ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &LNow, sizeof(LNow));
       },
       TCheckOutcome::NoHttp, "reset"},
      {"another protocol",
       [](int AFd, const std::atomic<bool>& AStop) {
         // Sent before any request. The check quotes this first line without its CRLF.
         SendSome(AFd, "SSH-2.0-OpenSSH_9.2p1\r\n");
         WaitForClose(AFd, AStop);
       },
       TCheckOutcome::NoHttp, "the answer is not HTTP: \"SSH-2.0-OpenSSH_9.2p1\""},
      {"a line that never ends",
       [](int AFd, const std::atomic<bool>& AStop) {
         // The line has no ending, so the check waits until its time-out and then quotes the bytes
         // it got.
         SendSome(AFd, "220 ready");
         WaitForClose(AFd, AStop);
       },
       TCheckOutcome::NoHttp, "no HTTP answer within 1 s (it sent \"220 ready\")"},
      {"slow: a byte now and then",
       [](int AFd, const std::atomic<bool>& AStop) {
         // One byte of the head every 50 ms, cycling through it by i % size, so the head never
         // ends. About 20 bytes arrive within the 1 s time-out. Bytes keep arriving well inside
         // any per-read wait, so only a limit on the whole answer keeps LTook within its bound.
         ReadRequest(AFd);
         const std::string LHead = "HTTP/1.1 200 OK\r\nServer: drip\r\n";
         for (std::size_t i = 0; !AStop; ++i) {
           if (!SendSome(AFd, std::string(1, LHead[i % LHead.size()]))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       },
       TCheckOutcome::NoHttp, "within 1 s"},
      {"an endless header",
       [](int AFd, const std::atomic<bool>& AStop) {
         ReadRequest(AFd);
         SendSome(AFd, "HTTP/1.1 200 OK\r\n");
         // Each line is 10 + 100 + 2 = 112 bytes, so about 585 lines pass 64 KiB (65536 / 112 is
         // about 585.1).
         while (!AStop && SendSome(AFd, "X-Filler: " + std::string(100, 'y') + "\r\n")) {
         }
       },
       TCheckOutcome::NoHttp, "the answer's header goes on past 64 KiB"},
      {"one endless header line",
       [](int AFd, const std::atomic<bool>& AStop) {
         ReadRequest(AFd);
         // A single header line that never ends, sent in 4096-byte pieces. Sixteen pieces reach 64
         // KiB, so the limit must count a line still in progress.
         SendSome(AFd, "HTTP/1.1 200 OK\r\nX-Filler: ");
         while (!AStop && SendSome(AFd, std::string(4096, 'y'))) {
         }
       },
       TCheckOutcome::NoHttp, "the answer's header goes on past 64 KiB"},
      {"a huge body in Lanvex's shape",
       [LLanvexHead](int AFd, const std::atomic<bool>& AStop) {
         ReadRequest(AFd);
         // A declared length above the 32-bit range, followed by endless 64 KiB pieces. The check
         // must still end within the time-out and report the head's status.
         SendSome(AFd, LLanvexHead + "Content-Length: 10000000000\r\n\r\n");
         while (!AStop && SendSome(AFd, std::string(65536, 'z'))) {
         }
       },
       TCheckOutcome::OtherServer, "another server answered: 200 OK, no Server header"},
      {"a body that stops half-way",
       [LLanvexHead](int AFd, const std::atomic<bool>& AStop) {
         ReadRequest(AFd);
         // Only 4 of the 8 declared bytes arrive, then the peer stays open. The check must report
         // the short body instead of taking the answer.
         SendSome(AFd, LLanvexHead + "Content-Length: 8\r\n\r\nSucc");
         WaitForClose(AFd, AStop);
       },
       TCheckOutcome::NoHttp, "the answer's body stopped after 4 of 8 bytes"},
      {"another server",
       [](int AFd, const std::atomic<bool>&) {
         ReadRequest(AFd);
         // A complete 404 answer. Its status and Server header appear in the line.
         SendSome(AFd,
                  "HTTP/1.1 404 Not Found\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\n"
                  "Content-Length: 9\r\n\r\nnot found");
       },
       TCheckOutcome::OtherServer, "another server answered: 404 Not Found, Server: nginx/1.22.1"},
      {"another server, chunked, without end",
       [](int AFd, const std::atomic<bool>& AStop) {
         ReadRequest(AFd);
         SendSome(AFd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // "1000" is hexadecimal for 4096, the size of each chunk that follows. No terminating
         // zero-size chunk is ever sent.
         while (!AStop && SendSome(AFd, "1000\r\n" + std::string(4096, 'c') + "\r\n")) {
         }
       },
       TCheckOutcome::OtherServer, "another server answered: 200 OK"},
      {"Lanvex through a proxy",
       [LLanvexHead](int AFd, const std::atomic<bool>&) {
         ReadRequest(AFd);
         // A Via header added on the way does not change the outcome: the 8-byte body "Success!"
         // still reads as Lanvex.
         SendSome(AFd, LLanvexHead + "Via: 1.1 squid\r\nContent-Length: 8\r\n\r\nSuccess!");
       },
       TCheckOutcome::Lanvex, "Lanvex answered \"Success!\""},
  };
  TCheckOptions LOptions;
  LOptions.TimeoutMs = Id_TimeoutMs;
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    // Each case gets a new server on a new port. Its destructor runs at the end of the iteration,
    // outside the measured span, so a behaviour still inside ReadRequest's 5 s wait slows the test
    // but not LTook.
    TFakeServer LServer(LCase.Behaviour);
    const auto LStarted = std::chrono::steady_clock::now();
    const TCheckResult LResult = Check(LServer.Port(), LOptions);
    const auto LTook = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - LStarted)
                           .count();
    const std::string LLine = ResultLine(LResult, LOptions);
    EXPECT_EQ(OutcomeName(LResult.Outcome), std::string(OutcomeName(LCase.Outcome))) << LLine;
    EXPECT_NE(LLine.find(LCase.InLine), std::string::npos) << LLine;
    // The check, resolution included, must end within 1000 + 2500 ms.
    EXPECT_LT(LTook, Id_TimeoutMs + Id_SlackMs) << LLine;
  }
}

TEST(LanvexCheckTest, JsonHoldsTheLineAndItsParts) {
  TCheckTarget LTarget;
  std::string LError;
  // The quotes in the path test JSON escaping: each '"' appears as \" in "target" and "path".
  ASSERT_TRUE(ParseCheckTarget("http://example.org:8080/\"q\"", LTarget, LError));
  TCheckResult LResult;
  LResult.Target = LTarget;
  LResult.Address = {"2001:db8::1", Id_IPv6};
  LResult.Outcome = TCheckOutcome::Rejected;
  LResult.Ms = 3;
  LResult.Kind = "administratively prohibited";
  LResult.From = "2001:db8::fe";
  TCheckOptions LOptions;
  // When the host is a name, the line names the address in parentheses after it. In the earlier
  // test a target that is itself the address appears once, without them.
  EXPECT_EQ(ResultLine(LResult, LOptions),
            "example.org:8080 (2001:db8::1): rejected by the network: administratively "
            "prohibited (ICMP from 2001:db8::fe)");
  // Fields the result leaves empty are written as null. "target" keeps the text as parsed, scheme
  // included, and Rejected maps to exit code 4.
  EXPECT_EQ(ResultJson(LResult, LOptions),
            "{\"target\":\"http://example.org:8080/\\\"q\\\"\",\"host\":\"example.org\","
            "\"port\":8080,\"path\":\"/\\\"q\\\"\",\"address\":\"2001:db8::1\",\"family\":\"ipv6\","
            "\"outcome\":\"rejected\",\"exit\":4,\"ms\":3,\"status\":null,\"reason\":null,"
            "\"server\":null,\"via\":null,\"text\":null,\"expected\":null,"
            "\"kind\":\"administratively prohibited\",\"icmp_from\":\"2001:db8::fe\","
            "\"detail\":null,\"line\":\"example.org:8080 (2001:db8::1): rejected by the network: "
            "administratively prohibited (ICMP from 2001:db8::fe)\"}");
  // An unresolved target has no address, so its line holds only host and port, and its exit code
  // is 8.
  const TCheckResult LUnresolved = UnresolvedResult(LTarget, "Name or service not known");
  EXPECT_EQ(ResultLine(LUnresolved, LOptions),
            "example.org:8080: name not resolved: Name or service not known");
  EXPECT_EQ(ExitCodeOf(LUnresolved.Outcome), 8);
}

}  // namespace
}  // namespace lanvex
