#include "io/IdIOHandlerStack.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "io/IdServerIOHandlerStack.h"
#include "tests/tcp/LoopbackClient.h"

namespace lanvex {
namespace {

using testing::TLoopbackClient;

// A server-side TIdIOHandlerStack accepted from a loopback listener, with its client.
class IOHandlerStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServerIO.reset(CreateComponent<TIdServerIOHandlerStack>(nullptr));
    FListener = std::make_unique<TIdSocketHandle>();
    FListener->SetIP(u"127.0.0.1");
    FListener->AllocateSocket();
    FListener->Bind();
    FListener->Listen(15);
    FClient = std::make_unique<TLoopbackClient>(FListener->Port());
    FHandler.reset(
        static_cast<TIdIOHandlerStack*>(FServerIO->Accept(FListener.get(), nullptr, nullptr)));
    ASSERT_NE(FHandler, nullptr);
  }
  void TearDown() override {
    FHandler.reset();
    FListener.reset();
    FServerIO.reset();
  }

  TComponentPtr<TIdServerIOHandlerStack> FServerIO;  // holds the socket stack
  std::unique_ptr<TIdSocketHandle> FListener;
  std::unique_ptr<TLoopbackClient> FClient;
  TComponentPtr<TIdIOHandlerStack> FHandler;
};

TEST_F(IOHandlerStackTest, AcceptedHandlerIsOpenWithPeerAddress) {
  EXPECT_TRUE(FHandler->Opened());
  EXPECT_TRUE(FHandler->Connected());
  EXPECT_EQ(FHandler->Binding()->PeerIP(), u"127.0.0.1");
  EXPECT_EQ(FHandler->IPVersion(), Id_IPv4);
  FClient->Send("hello\r\n");
  EXPECT_EQ(FHandler->ReadLn(), u"hello");
  FHandler->WriteLn(u"back");
  EXPECT_EQ(FClient->ReadLine(), "back");
}

TEST_F(IOHandlerStackTest, StaysConnectedWhileUnreadBytesRemainAfterPeerClose) {
  FClient->Send("x");
  FClient->Close();
  ASSERT_TRUE(FHandler->Readable(5000));
  EXPECT_TRUE(FHandler->Connected());
  EXPECT_EQ(FHandler->ReadByte(), 'x');
  EXPECT_FALSE(FHandler->Connected());
  EXPECT_THROW(FHandler->ReadLn(), EIdConnClosedGracefully);
}

TEST_F(IOHandlerStackTest, PeerResetDuringReadRaisesSocketError) {
  // A client that closes with unread input makes the OS send a reset instead of a close.
  FHandler->Write(u"never read by the client");
  ASSERT_TRUE(FHandler->Connected());
  FClient->Close();
  try {
    FHandler->ReadLn();
    FAIL() << "the read returned";
  } catch (const EIdSocketError& E) {
    EXPECT_EQ(E.LastError(), Id_WSAECONNRESET);
  }
}

TEST_F(IOHandlerStackTest, ShutdownFromAnotherThreadWakesABlockedRead) {
  auto LRead = std::async(std::launch::async, [&] {
    try {
      FHandler->ReadLn();
      return String(u"returned");
    } catch (const EIdConnClosedGracefully&) {
      return String(u"closed");
    } catch (const Exception& E) {
      return E.Message();
    }
  });
  // Give the reader time to block; the shutdown must wake it whenever it comes.
  ASSERT_EQ(LRead.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  FHandler->Binding()->CloseSocket();
  ASSERT_EQ(LRead.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(LRead.get(), u"closed");
  std::string LData;
  EXPECT_EQ(FClient->WaitEnd(5000, LData), TLoopbackClient::eClosed);
  EXPECT_EQ(LData, "");
}

TEST(IOHandlerSocketTest, DestinationOmitsTheDefaultPort) {
  TComponentPtr<TIdIOHandlerStack> LHandler(CreateComponent<TIdIOHandlerStack>(nullptr));
  LHandler->SetDefaultPort(80);
  LHandler->SetHost(u"h");
  const struct {
    int Port;
    const char16_t* Expected;
  } LCases[] = {{8080, u"h:8080"}, {80, u"h"}, {0, u"h"}};
  for (const auto& LCase : LCases) {
    LHandler->SetPort(LCase.Port);
    EXPECT_EQ(LHandler->Destination(), LCase.Expected);
  }
  LHandler->SetDestination(u"example:x");
  EXPECT_EQ(LHandler->Host(), u"example");
  EXPECT_EQ(LHandler->Port(), 80);
  LHandler->SetDestination(u"nocolon");
  EXPECT_EQ(LHandler->Host(), u"example");
}

TEST(IOHandlerSocketTest, WriteFileOfAMissingFileReturnsZero) {
  TComponentPtr<TIdIOHandlerStack> LHandler(CreateComponent<TIdIOHandlerStack>(nullptr));
  EXPECT_EQ(LHandler->WriteFile(u"/nonexistent/lanvex-missing-file", true), 0);
}

}  // namespace
}  // namespace lanvex
