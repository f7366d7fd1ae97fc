/*
 * Tests the socket-backed IO handler stack and the server-side stack that accepts connections for
 * it. The fixture binds a loopback listener, connects a TLoopbackClient and takes the handler that
 * the server stack accepts. Tests then drive reads, writes, peer close, peer reset and a
 * cross-thread socket close through that handler. Further tests cover Destination formatting,
 * WriteFile on a missing file, SSL-base encryption hooks gated by PassThrough,
 * MakeClientIOHandler, and the process-wide handler registry, which searches from the last
 * registered class.
 */
#include "io/IdIOHandlerStack.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "io/IdSSL.h"
#include "io/IdServerIOHandlerStack.h"
#include "tests/support/LoopbackClient.h"

namespace lanvex {
namespace {

using testing::TLoopbackClient;

// A server-side TIdIOHandlerStack accepted from a loopback listener, with its client.
class IOHandlerStackTest : public ::testing::Test {
 protected:
  // The client connects before Accept runs, so a connection is already pending when Accept is
  // called. The static_cast relies on the server stack's default socket class producing a
  // TIdIOHandlerStack, and ASSERT_NE checks only for null.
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
  // Teardown runs in reverse dependency order: the accepted handler first, then the listener, then
  // the server stack that holds the socket stack.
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

// The client sends one byte and closes. Connected must stay true while that byte is unread, turn
// false once it is consumed, and the next line read must then report a graceful close.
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
  // The asserted Write leaves bytes in the client's receive queue, so its Close resets the
  // connection instead of closing it.
  ASSERT_TRUE(FHandler->Connected());
  FClient->Close();
  try {
    FHandler->ReadLn();
    FAIL() << "the read returned";
  } catch (const EIdSocketError& E) {
    // The reset must surface as a socket error carrying the connection-reset code, not as a
    // graceful close.
    EXPECT_EQ(E.LastError(), Id_WSAECONNRESET);
  }
}

// A reader thread blocks in ReadLn until the test thread closes the socket underneath it. The
// thread reports "closed" for a graceful close, or the message of any other exception, so the
// final check also shows what went wrong.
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
  // The client must see an orderly end of stream with no bytes, which shows that nothing was
  // written during the shutdown.
  EXPECT_EQ(FClient->WaitEnd(5000, LData), TLoopbackClient::eClosed);
  EXPECT_EQ(LData, "");
}

// Destination appends ":port" only when the port is nonzero and differs from the default: 8080
// gives "h:8080", while 80 and 0 both give "h".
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
  // A port that is not a number leaves the default port of 80, even though the loop left the port
  // at 0; a destination with no colon leaves the host unchanged.
  LHandler->SetDestination(u"example:x");
  EXPECT_EQ(LHandler->Host(), u"example");
  EXPECT_EQ(LHandler->Port(), 80);
  LHandler->SetDestination(u"nocolon");
  EXPECT_EQ(LHandler->Host(), u"example");
}

// Unlike the generic handler's WriteFile, this call with true as the second argument returns 0 for
// a missing file instead of raising.
TEST(IOHandlerSocketTest, WriteFileOfAMissingFileReturnsZero) {
  TComponentPtr<TIdIOHandlerStack> LHandler(CreateComponent<TIdIOHandlerStack>(nullptr));
  EXPECT_EQ(LHandler->WriteFile(u"/nonexistent/lanvex-missing-file", true), 0);
}

// Toggles the case of ASCII letters: an "encryption" a plain client can read.
void ToggleLetters(TIdBytes& VBytes, std::size_t AOffset, std::size_t ALength) {
  // XOR with 0x20 flips the case of an ASCII letter, for example 'P' (0x50) becomes 'p' (0x70).
  // Other bytes are untouched, and the range from AOffset to AOffset + ALength must lie inside
  // VBytes.
  for (std::size_t i = AOffset; i < AOffset + ALength; ++i) {
    const unsigned char c = VBytes[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) VBytes[i] = c ^ 0x20;
  }
}

// The encryption hooks toggle letter case around the plain socket's send and receive, and count
// their own calls in FHookCalls.
class TToggleSSLIOHandler : public TIdSSLIOHandlerSocketBase {
 protected:
  using TIdSSLIOHandlerSocketBase::TIdSSLIOHandlerSocketBase;
  ~TToggleSSLIOHandler() override = default;

 public:
  int FHookCalls = 0;

 protected:
  std::int32_t ReceiveEncrypted(TIdBytes& VBuffer) override {
    ++FHookCalls;
    // The plain socket's receive, past the encryption base that would call this hook again.
    const std::int32_t LCount =
        TIdIOHandlerStack::ReceiveChunk(VBuffer);  // NOLINT(bugprone-parent-virtual-call)
    // Only the LCount bytes actually received are toggled; a zero or negative count is passed back
    // unchanged.
    if (LCount > 0) ToggleLetters(VBuffer, 0, static_cast<std::size_t>(LCount));
    return LCount;
  }
  std::int32_t SendEncrypted(const TIdBytes& ABuffer, std::int32_t AOffset,
                             std::int32_t ALength) override {
    ++FHookCalls;
    // The copy keeps the caller's buffer unmodified. Only the AOffset..AOffset+ALength slice is
    // toggled before the plain socket sends it.
    TIdBytes LCopy(ABuffer);
    ToggleLetters(LCopy, static_cast<std::size_t>(AOffset), static_cast<std::size_t>(ALength));
    return TIdIOHandlerStack::SendChunk(LCopy, AOffset,  // NOLINT(bugprone-parent-virtual-call)
                                        ALength);
  }
};

// The encryption hooks see the bytes exactly while PassThrough is off; the bases' hooks are
// abstract.
TEST_F(IOHandlerStackTest, EncryptionHooksCarryTheBytesOnlyWithoutPassThrough) {
  // Swapping the socket class changes what later Accepts produce; the fixture's FHandler was
  // accepted earlier with the default class.
  FServerIO->SetIOHandlerSocketClass([] { return CreateComponent<TToggleSSLIOHandler>(nullptr); });
  TLoopbackClient LClient(FListener->Port());
  TComponentPtr<TToggleSSLIOHandler> LSSL(
      static_cast<TToggleSSLIOHandler*>(FServerIO->Accept(FListener.get(), nullptr, nullptr)));
  ASSERT_NE(LSSL, nullptr);
  // PassThrough starts on, so bytes cross unchanged and neither hook runs.
  EXPECT_TRUE(LSSL->PassThrough());
  LSSL->WriteLn(u"Plain");
  EXPECT_EQ(LClient.ReadLine(), "Plain");
  LClient.Send("Text\r\n");
  EXPECT_EQ(LSSL->ReadLn(), u"Text");
  EXPECT_EQ(LSSL->FHookCalls, 0);

  LSSL->SetPassThrough(false);
  LSSL->WriteLn(u"Plain");
  EXPECT_EQ(LClient.ReadLine(), "pLAIN");
  LClient.Send("Text\r\n");
  EXPECT_EQ(LSSL->ReadLn(), u"tEXT");
  // At least one send and one receive went through the hooks, so the count is two or more.
  EXPECT_GE(LSSL->FHookCalls, 2);

  TComponentPtr<TIdSSLIOHandlerSocketBase> LBase(
      CreateComponent<TIdSSLIOHandlerSocketBase>(nullptr));
  EXPECT_THROW(LBase->Clone(), EAbstractError);
  EXPECT_THROW(LBase->StartSSL(), EAbstractError);
  FServerIO->SetIOHandlerSocketClass(
      [] { return CreateComponent<TIdSSLIOHandlerSocketBase>(nullptr); });
  TLoopbackClient LOther(FListener->Port());
  TComponentPtr<TIdSSLIOHandlerSocketBase> LAbstract(static_cast<TIdSSLIOHandlerSocketBase*>(
      FServerIO->Accept(FListener.get(), nullptr, nullptr)));
  ASSERT_NE(LAbstract, nullptr);
  // With PassThrough off, the base class's abstract hooks are reached, so both the write and the
  // read raise EAbstractError.
  LAbstract->SetPassThrough(false);
  EXPECT_THROW(LAbstract->WriteLn(u"x"), EAbstractError);
  LOther.Send("y\r\n");
  EXPECT_THROW(LAbstract->ReadLn(), EAbstractError);
}

// Each call returns a distinct, unowned, unopened handler built by the current socket class
// factory. The plain server handler returns null, and the SSL server base raises EAbstractError.
TEST(ServerIOHandlerTest, MakeClientIOHandlerGivesANewUnopenedHandler) {
  TComponentPtr<TIdServerIOHandlerStack> LStack(CreateComponent<TIdServerIOHandlerStack>(nullptr));
  TComponentPtr<TIdIOHandler> LMade(LStack->MakeClientIOHandler(nullptr));
  ASSERT_NE(LMade, nullptr);
  EXPECT_EQ(LMade->ClassName(), u"TIdIOHandlerStack");
  EXPECT_EQ(LMade->Owner(), nullptr);
  EXPECT_FALSE(LMade->Opened());
  TComponentPtr<TIdIOHandler> LSecond(LStack->MakeClientIOHandler(nullptr));
  EXPECT_NE(LSecond.get(), LMade.get());

  LStack->SetIOHandlerSocketClass([] { return CreateComponent<TToggleSSLIOHandler>(nullptr); });
  TComponentPtr<TIdIOHandler> LToggle(LStack->MakeClientIOHandler(nullptr));
  EXPECT_NE(dynamic_cast<TToggleSSLIOHandler*>(LToggle.get()), nullptr);

  TComponentPtr<TIdServerIOHandler> LBase(CreateComponent<TIdServerIOHandler>(nullptr));
  EXPECT_EQ(LBase->MakeClientIOHandler(nullptr), nullptr);
  TComponentPtr<TIdServerIOHandlerSSLBase> LSSL(
      CreateComponent<TIdServerIOHandlerSSLBase>(nullptr));
  EXPECT_THROW(LSSL->MakeClientIOHandler(nullptr), EAbstractError);
}

// Classes only this test registers (the registry is process-wide and keeps them).
class TRegistryBase : public TIdIOHandlerStack {
 protected:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  ~TRegistryBase() override = default;

 public:
  String ClassName() const override { return u"TRegistryBase"; }
};
class TRegisteredA : public TRegistryBase {
 protected:
  using TRegistryBase::TRegistryBase;
  ~TRegisteredA() override = default;

 public:
  String ClassName() const override { return u"TRegisteredA"; }
};
class TRegisteredB : public TRegistryBase {
 protected:
  using TRegistryBase::TRegistryBase;
  ~TRegisteredB() override = default;

 public:
  String ClassName() const override { return u"TRegisteredB"; }
};

// The first null result and exception rely on no earlier run in this process having registered A
// or B, because registrations persist.
TEST(IOHandlerRegistryTest, SearchesFromTheLastRegisteredAndNamesAMissingType) {
  TComponentPtr<TComponent> LOwner(CreateComponent<TComponent>(nullptr));
  TIdIOHandler* LDefault = TIdIOHandler::MakeDefaultIOHandler(LOwner.get());
  ASSERT_NE(LDefault, nullptr);
  EXPECT_EQ(LDefault->ClassName(), u"TIdIOHandlerStack");
  EXPECT_EQ(LDefault->Owner(), LOwner.get());

  EXPECT_EQ(TIdIOHandler::TryMakeIOHandler<TRegistryBase>(), nullptr);
  try {
    TIdIOHandler::MakeIOHandler<TRegistryBase>(u"TRegistryBase");
    ADD_FAILURE() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"No IOHandler of type TRegistryBase is installed.");
  }

  // Returns the made handler's class name, or "none" for null, and checks that the owner argument
  // was passed through.
  const auto LMade = [&](auto* AHandler) {
    String LName = AHandler != nullptr ? AHandler->ClassName() : String(u"none");
    if (AHandler != nullptr) {
      EXPECT_EQ(AHandler->Owner(), LOwner.get());
    }
    return LName;
  };
  TIdIOHandler::RegisterIOHandler<TRegisteredA>();
  EXPECT_EQ(LMade(TIdIOHandler::TryMakeIOHandler<TRegistryBase>(LOwner.get())), u"TRegisteredA");
  TIdIOHandler::RegisterIOHandler<TRegisteredB>();
  TIdIOHandler::RegisterIOHandler<TRegisteredA>();  // already there: stays before B
  EXPECT_EQ(LMade(TIdIOHandler::MakeIOHandler<TRegistryBase>(u"TRegistryBase", LOwner.get())),
            u"TRegisteredB");
  EXPECT_EQ(LMade(TIdIOHandler::TryMakeIOHandler<TRegisteredA>(LOwner.get())), u"TRegisteredA");
  // B comes back because it is the latest registration that derives from TIdIOHandlerStack.
  EXPECT_EQ(LMade(TIdIOHandler::TryMakeIOHandler<TIdIOHandlerStack>(LOwner.get())),
            u"TRegisteredB");

  // The default class is restored right after the handler is made, before any expectation, so a
  // failing expectation cannot leave the changed default behind for later tests.
  TIdIOHandler::SetDefaultClass<TRegisteredA>();
  const String LNewDefault = LMade(TIdIOHandler::MakeDefaultIOHandler(LOwner.get()));
  TIdIOHandler::SetDefaultClass<TIdIOHandlerStack>();  // the rest of the process relies on it
  EXPECT_EQ(LNewDefault, u"TRegisteredA");
  EXPECT_EQ(LMade(TIdIOHandler::MakeDefaultIOHandler(LOwner.get())), u"TIdIOHandlerStack");
}

}  // namespace
}  // namespace lanvex
