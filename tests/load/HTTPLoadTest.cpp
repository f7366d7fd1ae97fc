// Sustained load on a live HTTP server: many concurrent one-request connections, each answer
// checked, and one very large request body; threads, descriptors and memory come back to their
// baseline afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Streams.h"
#include "tests/load/LoadTestSupport.h"

namespace lanvex {
namespace {

using testing::GetOnce;
using testing::Id_Sanitized;
using testing::OpenDescriptorCount;
using testing::Scaled;
using testing::StartOnLoopback;
using testing::StatusKiB;
using testing::ThreadCount;
using testing::THttpResponse;
using testing::THttpTestClient;
using testing::TLoadServer;
using testing::WaitUntil;

// Starts the server in SetUp so every test has FPort ready. The base SetUp must run first, because
// it creates FServer and takes the thread and descriptor baseline.
class HTTPLoadTest : public testing::TLoadFixture {
 protected:
  void SetUp() override {
    TLoadFixture::SetUp();
    FPort = StartOnLoopback(*FServer);
  }

  std::uint16_t FPort = 0;
};

// Each request names a document unique to its client and round, and GetOnce accepts only a body
// naming that exact document, so a crossed answer counts as wrong. FAnswered counts handler calls,
// so equal totals show that no request was dropped or answered twice.
TEST_F(HTTPLoadTest, ConcurrentClientsEachGetTheirOwnCorrectAnswer) {
  const int LClients = Scaled(200);
  const int LPerClient = 100;
  std::atomic<int> LCorrect{0};
  std::atomic<int> LWrong{0};
  std::vector<std::thread> LThreads;
  for (int c = 0; c < LClients; ++c) {
    LThreads.emplace_back([&, c] {
      for (int r = 0; r < LPerClient; ++r) {
        const std::string LDocument = "/c" + std::to_string(c) + "/r" + std::to_string(r);
        ++(GetOnce(FPort, LDocument) ? LCorrect : LWrong);
      }
    });
  }
  for (std::thread& LThread : LThreads) LThread.join();
  EXPECT_EQ(LWrong.load(), 0);
  EXPECT_EQ(LCorrect.load(), LClients * LPerClient);
  EXPECT_EQ(FServer->FAnswered.load(), LClients * LPerClient);
  EXPECT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == 0; }));
  EXPECT_TRUE(FServer->TakeFailures().empty());
  EXPECT_EQ(FServer->FListenFailures.load(), 0);
}

// Takes whatever is written and keeps only its length and a running sum of its bytes.
class TCountingStream : public TStream {
 public:
  // Reads always return 0, so the stream looks empty to anyone reading it back; only Write's
  // bookkeeping matters.
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  // Advances the position like a file and grows the size only to the furthest byte written, so a
  // Seek back and a rewrite do not inflate it.
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    const auto* LBytes = static_cast<const unsigned char*>(ABuffer);
    for (std::int64_t i = 0; i < ACount; ++i) FSum += LBytes[i];
    FPosition += ACount;
    FSize = std::max(FSize, FPosition);
    return ACount;
  }
  // Seeking from the end is relative to FSize; no bounds are checked.
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    FPosition = AOrigin == soBeginning ? AOffset
                : AOrigin == soCurrent ? FPosition + AOffset
                                       : FSize + AOffset;
    return FPosition;
  }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }

  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
  // The sum of 100 MiB of bytes below 251 stays near 2.6e10, far below the 64-bit wrap.
  std::uint64_t FSum = 0;
};

constexpr std::int64_t Id_MiB = 1024 * 1024;

// Sends a POST of ASize bytes (byte i is i % 251) and returns the answer.
THttpResponse PostLargeBody(std::uint16_t APort, std::int64_t ASize) {
  THttpTestClient LClient(APort);
  LClient.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(ASize) +
               "\r\n\r\n");
  // The piece is refilled for each mebibyte because the pattern depends on the absolute offset:
  // byte LSent+i is (LSent+i) % 251. Only the last send is cut short. For example, 2.5 MiB goes
  // out as 1, 1 and 0.5 MiB.
  std::string LPiece(Id_MiB, '\0');
  for (std::int64_t LSent = 0; LSent < ASize; LSent += Id_MiB) {
    for (std::int64_t i = 0; i < Id_MiB; ++i) LPiece[i] = static_cast<char>((LSent + i) % 251);
    LClient.Send(LPiece.substr(0, static_cast<std::size_t>(std::min(Id_MiB, ASize - LSent))));
  }
  return LClient.ReadResponse(false, 60000);
}

// Sums the same pattern PostLargeBody sends. For example, ASize 3 gives 0+1+2 = 3.
std::uint64_t ExpectedSum(std::int64_t ASize) {
  std::uint64_t LSum = 0;
  for (std::int64_t i = 0; i < ASize; ++i) LSum += static_cast<std::uint64_t>(i % 251);
  return LSum;
}

TEST_F(HTTPLoadTest, HundredMebibyteBodyIsReadOnceAndFreed) {
  const std::int64_t LSize = 100 * Id_MiB;
  // Set by the worker before it answers, read here after the answer.
  std::atomic<std::uint64_t> LSumSeen{0};
  std::atomic<std::int64_t> LSizeSeen{-1};
  std::atomic<TCountingStream*> LCounting{nullptr};
  std::atomic<bool> LUseCountingStream{true};
  // While the flag is set, the server gets a counting stream. Otherwise VStream is left untouched
  // and the server's default stream holds the body.
  FServer->SetOnCreatePostStream([&](TIdContext*, TIdHeaderList*, TStream*& VStream) {
    if (LUseCountingStream) {
      LCounting = new TCountingStream();
      VStream = LCounting;
    }
  });
  FServer->SetOnCommandGet([&](TIdContext*, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* A) {
    TStream* LStream = ARequest->PostStream();
    LSizeSeen = LStream->Size();
    // The counting stream keeps no bytes, so its running sum is taken. The stored body is instead
    // rewound to position 0 and summed in 1 MiB reads.
    if (LCounting != nullptr) {
      LSumSeen = LCounting.load()->FSum;
    } else {
      std::vector<unsigned char> LBuffer(Id_MiB);
      std::uint64_t LSum = 0;
      LStream->SetPosition(0);
      for (std::int64_t LRead; (LRead = LStream->Read(LBuffer.data(), Id_MiB)) > 0;) {
        for (std::int64_t i = 0; i < LRead; ++i) LSum += LBuffer[i];
      }
      LSumSeen = LSum;
    }
    A->SetContentText(u"received");
  });
  const std::uint64_t LExpectedSum = ExpectedSum(LSize);

  // Into a stream that stores nothing: what the process holds besides is the read path's own.
  const long LPeakBefore = StatusKiB("VmHWM");
  THttpResponse LResponse = PostLargeBody(FPort, LSize);
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LSizeSeen.load(), LSize);
  EXPECT_EQ(LSumSeen.load(), LExpectedSum);
  if (!Id_Sanitized) {
    EXPECT_LT(StatusKiB("VmHWM") - LPeakBefore, 16 * 1024);
  }

  // Into the default memory stream, then freed with the request.
  LUseCountingStream = false;
  // Clearing the pointer as well as the flag sends the handler down the branch that reads the
  // stored body.
  LCounting = nullptr;
  LSumSeen = 0;
  const long LResidentBefore = StatusKiB("VmRSS");
  LResponse = PostLargeBody(FPort, LSize);
  EXPECT_EQ(LResponse.Status, 200);
  EXPECT_EQ(LSizeSeen.load(), LSize);
  EXPECT_EQ(LSumSeen.load(), LExpectedSum);
  // The body stream is freed with its request, so the memory check waits until no context is left.
  ASSERT_TRUE(WaitUntil([&] { return FServer->Contexts()->Count() == 0; }));
  if (!Id_Sanitized) {
    EXPECT_TRUE(WaitUntil([&] { return StatusKiB("VmRSS") - LResidentBefore < 16 * 1024; }))
        << StatusKiB("VmRSS") - LResidentBefore << " KiB more than before";
  }
}

}  // namespace
}  // namespace lanvex
