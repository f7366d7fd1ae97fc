// Shared pieces of the load and fault tests: a live HTTP server on loopback whose handler
// answers with the document it was asked for (so a crossed answer shows), counts that shrink
// under sanitizers, and the process's memory figures.
#pragma once
#include "tests/support/TestScheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/IdCustomHTTPServer.h"
#include "tests/http/HttpTestClient.h"

namespace lanvex::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Id_Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool Id_Sanitized = true;
#else
inline constexpr bool Id_Sanitized = false;
#endif
#else
inline constexpr bool Id_Sanitized = false;
#endif

// AFull in a plain build; divided by LANVEX_LOAD_DIVISOR when set, else by 10 under sanitizers.
inline int Scaled(int AFull) {
  int LDivisor = Id_Sanitized ? 10 : 1;
  if (const char* LText = std::getenv("LANVEX_LOAD_DIVISOR")) LDivisor = std::atoi(LText);
  return LDivisor > 1 ? std::max(1, AFull / LDivisor) : AFull;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long StatusKiB(const std::string& AField) {
  std::ifstream LStatus("/proc/self/status");
  std::string LLine;
  while (std::getline(LStatus, LLine)) {
    if (LLine.rfind(AField + ":", 0) == 0) return std::atol(LLine.c_str() + AField.size() + 1);
  }
  return -1;
}

// Lets this process open as many descriptors as the hard limit allows.
inline void RaiseDescriptorLimit() {
  rlimit LLimit{};
  if (::getrlimit(RLIMIT_NOFILE, &LLimit) == 0 && LLimit.rlim_cur < LLimit.rlim_max) {
    LLimit.rlim_cur = LLimit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &LLimit);
  }
}

class TLoadServer : public TIdHTTPServer {
 protected:
  using TIdHTTPServer::TIdHTTPServer;
  ~TLoadServer() override = default;

 public:
  // Failures the workers reported, by message.
  std::vector<String> TakeFailures() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return std::move(FFailures);
  }
  std::vector<String> TakeListenMessages() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return std::move(FListenMessages);
  }
  std::atomic<int> FListenFailures{0};
  std::atomic<int> FAnswered{0};

 protected:
  void InitializeDefaults() override {
    TIdHTTPServer::InitializeDefaults();
    SetOnCommandGet([this](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* A) {
      A->SetContentText(u"Success! " + ARequest->Document());
      ++FAnswered;
    });
    SetOnException([this](TIdContext*, const Exception& E) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FFailures.push_back(E.Message());
    });
    SetOnListenException([this](TIdListenerThread*, const Exception& E) {
      {
        std::lock_guard<std::mutex> LGuard(FLock);
        FListenMessages.push_back(E.Message());
      }
      ++FListenFailures;
    });
  }

 private:
  std::mutex FLock;
  std::vector<String> FFailures;
  std::vector<String> FListenMessages;
};

// Room for hundreds of peers connecting at once: with the default queue of 15, connects beyond
// it wait for the client's SYN retransmission (a second or more) and the tests only crawl.
inline constexpr int Id_LoadListenQueue = 1024;

// Starts AServer on 127.0.0.1 with a port the system picks; returns the port.
inline std::uint16_t StartOnLoopback(TIdCustomTCPServer& AServer) {
  AServer.SetListenQueue(Id_LoadListenQueue);
  TIdSocketHandle* LBinding =
      AServer.Bindings()->Count() > 0 ? AServer.Bindings()->Items(0) : AServer.Bindings()->Add();
  LBinding->SetIP(u"127.0.0.1");
  LBinding->SetPort(0);
  AServer.SetActive(true);
  return LBinding->Port();
}

// One connection, one GET; true when the answer is a whole 200 naming ADocument.
inline bool GetOnce(std::uint16_t APort, const std::string& ADocument) {
  try {
    THttpTestClient LClient(APort);
    LClient.Send("GET " + ADocument + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const THttpResponse LResponse = LClient.ReadResponse();
    return LResponse.Complete && LResponse.Status == 200 &&
           LResponse.Body == "Success! " + ADocument && LClient.WaitClosed();
  } catch (const std::exception&) {
    return false;
  }
}

// A fresh server per test; the process's threads and descriptors are back to what they were
// before it once the server is gone.
class TLoadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit();
    // A sanitizer runtime starts its helper thread with the process's first thread; let that
    // happen before the baseline is taken.
    std::thread([] {}).join();
    FThreads = ThreadCount();
    FDescriptors = OpenDescriptorCount();
    FServer.reset(CreateComponent<TLoadServer>(nullptr));
    UseTestScheduler(*FServer);
  }
  void TearDown() override {
    FServer.reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == FThreads; })) << ThreadCount();
    EXPECT_EQ(OpenDescriptorCount(), FDescriptors);
  }

  int FThreads = 0;
  int FDescriptors = 0;
  TComponentPtr<TLoadServer> FServer;
};

}  // namespace lanvex::testing
