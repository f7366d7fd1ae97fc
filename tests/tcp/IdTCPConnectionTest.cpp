/*
 * Tests how TIdTCPConnection owns, replaces and lets go of its IO handler, keeps one intercept
 * shared with that handler, and reports Disconnect. They also cover the graceful-disconnect check,
 * CreateIOHandler, and the command and reply calls, run against a socketpair peer that is fed
 * replies from a script. Most tests use socketpair handlers. TTrackedIOHandler raises a caller's
 * flag when it is destroyed, so a test can see whether the connection freed it. Tests that keep a
 * handler alive themselves end with SetIOHandler(nullptr), so the connection lets go of it before
 * the test frees it.
 */
#include "tcp/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/IdExceptionCore.h"
#include "io/IdIOHandlerStack.h"
#include "tcp/IdReplyRFC.h"
#include "tests/io/SocketPairIOHandler.h"

namespace lanvex {
namespace {

using testing::TSocketPairIOHandler;

// A socketpair handler that tells when it is freed.
class TTrackedIOHandler : public TSocketPairIOHandler {
 public:
  // Points at the caller's flag, which the destructor sets to true; if it stays null, nothing is
  // reported.
  bool* FFreed = nullptr;

 protected:
  using TSocketPairIOHandler::TSocketPairIOHandler;
  // Setting the flag here lets a test tell whether the connection or the test destroyed this
  // handler.
  ~TTrackedIOHandler() override {
    if (FFreed != nullptr) *FFreed = true;
  }
};

// Held raw: the connection decides whether it frees the handler.
TTrackedIOHandler* NewTracked(bool& VFreed) {
  // release() drops the owning pointer, so the handler is freed either by the connection (when
  // managed) or by an explicit Free in the test.
  auto* LHandler = CreateComponent<TTrackedIOHandler>(nullptr).release();
  LHandler->FFreed = &VFreed;
  return LHandler;
}

// Records what a Disconnect reports, and lets DisconnectNotifyPeer fail.
class TRecordingConnection : public TIdTCPConnection {
 public:
  // Status texts and the "OnDisconnected" marker, kept in the order they arrive, so a test can
  // compare the whole sequence.
  std::vector<String> FEvents;
  // When true, DisconnectNotifyPeer throws a socket error, to check that Disconnect does not let
  // it escape.
  bool FNotifyPeerFails = false;

 protected:
  using TIdTCPConnection::TIdTCPConnection;
  ~TRecordingConnection() override = default;

  // The base defaults are set first, then the status and disconnected handlers are installed,
  // which record into FEvents.
  void InitializeDefaults() override {
    TIdTCPConnection::InitializeDefaults();
    SetOnStatus([this](TComponent*, TIdStatus, const String& AText) { FEvents.push_back(AText); });
    SetOnDisconnected([this](TComponent*) { FEvents.push_back(u"OnDisconnected"); });
  }
  // The call is recorded before any throw, so the event list shows the notification was tried even
  // when it fails.
  void DisconnectNotifyPeer() override {
    FEvents.push_back(u"notify peer");
    if (FNotifyPeerFails) throw EIdSocketError(u"peer gone", 10054);
  }
};

// Runs the same steps once with a managed handler and once with an unmanaged one; LManaged picks
// which result is expected.
TEST(TCPConnection, ReplacingAHandlerFreesItOnlyWhenManaged) {
  for (const bool LManaged : {true, false}) {
    SCOPED_TRACE(LManaged ? "managed" : "unmanaged");
    bool LFirstFreed = false;
    bool LSecondFreed = false;
    TTrackedIOHandler* LFirst = NewTracked(LFirstFreed);
    TTrackedIOHandler* LSecond = NewTracked(LSecondFreed);
    TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
    LConnection->SetIOHandler(LFirst);
    LConnection->SetManagedIOHandler(LManaged);
    // SetIOHandler makes the connection the handler's work target, so the handler's progress
    // events reach the connection.
    EXPECT_EQ(LFirst->WorkTarget(), LConnection.get());
    EXPECT_EQ(LConnection->Socket(), nullptr) << "not a socket handler";

    // Replacing the handler frees the old one only if it was managed, and ManagedIOHandler goes
    // back to false in both modes.
    LConnection->SetIOHandler(LSecond);
    EXPECT_EQ(LFirstFreed, LManaged);
    EXPECT_FALSE(LConnection->ManagedIOHandler());
    EXPECT_EQ(LConnection->IOHandler(), LSecond);
    EXPECT_EQ(LSecond->WorkTarget(), LConnection.get());
    // An unmanaged handler that was replaced is detached, with its work target cleared, and stays
    // alive. Freeing it afterwards must not touch the connection's current handler.
    if (!LManaged) {
      EXPECT_EQ(LFirst->WorkTarget(), nullptr);
      Free(LFirst);  // no longer watched: the connection keeps its new handler
      EXPECT_EQ(LConnection->IOHandler(), LSecond);
    }

    // Freeing the connection: a managed handler goes with it, an unmanaged one is only let go.
    LConnection->SetManagedIOHandler(LManaged);
    // Destroying the connection frees the second handler only in managed mode.
    LConnection.reset();
    EXPECT_EQ(LSecondFreed, LManaged);
    // An unmanaged handler survives the connection with its work target cleared, so the test frees
    // it itself.
    if (!LManaged) {
      EXPECT_EQ(LSecond->WorkTarget(), nullptr);
      Free(LSecond);
    }
  }
}

// Calls SetManagedIOHandler(true) while the connection has no handler, then checks that the flag
// does not apply to the handler given next.
TEST(TCPConnection, ManagedWithoutAHandlerDoesNotCarryOverToTheNextOne) {
  bool LFreed = false;
  TTrackedIOHandler* LHandler = NewTracked(LFreed);
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  LConnection->SetManagedIOHandler(true);
  // Setting a handler clears ManagedIOHandler as it frees the managed one, whether there was
  // one or not: a handler given from outside is never taken over unasked.
  LConnection->SetIOHandler(LHandler);
  EXPECT_FALSE(LConnection->ManagedIOHandler());
  LConnection.reset();
  // The connection was destroyed without freeing the handler, because the managed flag had been
  // cleared when the handler was set.
  EXPECT_FALSE(LFreed);
  Free(LHandler);
  EXPECT_TRUE(LFreed);
}

// Progress from the handler's write must reach the connection's work events. Freeing the handler
// from outside must clear the connection's pointer to it and its managed flag.
TEST(TCPConnection, FreedHandlerIsForgottenAndProgressReachesTheConnection) {
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  std::vector<std::string> LWork;
  // The sender must be the connection, not the handler, which shows the events pass through the
  // handler's work target.
  LConnection->SetOnWorkBegin([&](TComponent* ASender, TWorkMode AMode, std::int64_t AMax) {
    EXPECT_EQ(ASender, LConnection.get());
    LWork.push_back(std::string(AMode == wmWrite ? "write" : "read") + " begin " +
                    std::to_string(AMax));
  });
  LConnection->SetOnWorkEnd([&](TComponent*, TWorkMode) { LWork.push_back("end"); });
  auto* LHandler = CreateComponent<TSocketPairIOHandler>(nullptr).release();
  LConnection->SetIOHandler(LHandler);
  LConnection->SetManagedIOHandler(true);
  TMemoryStream LStream;
  LStream.Write("abc", 3);
  // Writing the 3-byte stream gives exactly one begin, with maximum 3, followed by one end.
  LHandler->Write(LStream);
  EXPECT_EQ(LWork, (std::vector<std::string>{"write begin 3", "end"}));

  // The handler is freed directly even though it is managed; the connection must drop its pointer
  // instead of keeping a freed one.
  Free(LHandler);
  EXPECT_EQ(LConnection->IOHandler(), nullptr);
  EXPECT_FALSE(LConnection->ManagedIOHandler());

  // A TIdIOHandlerStack is a socket handler, so Socket() returns it; removing the handler sets
  // Socket() back to null.
  TComponentPtr<TIdIOHandlerStack> LStack(CreateComponent<TIdIOHandlerStack>(nullptr));
  LConnection->SetIOHandler(LStack.get());
  EXPECT_EQ(LConnection->Socket(), LStack.get());
  LConnection->SetIOHandler(nullptr);
  EXPECT_EQ(LConnection->Socket(), nullptr);
}

// The connection and its handler must share a single intercept: a handler that already has a
// different one is refused, and the connection's intercept cannot be changed away from its
// handler's.
TEST(TCPConnection, ConnectionAndHandlerMustAgreeOnOneIntercept) {
  TComponentPtr<TIdConnectionIntercept> LA(CreateComponent<TIdConnectionIntercept>(nullptr));
  TComponentPtr<TIdConnectionIntercept> LB(CreateComponent<TIdConnectionIntercept>(nullptr));
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  const auto LOldOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
  const auto LCarriesAOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
  TSocketPairIOHandler& LOld = *LOldOwned;
  TSocketPairIOHandler& LCarriesA = *LCarriesAOwned;
  // The intercept is set before any handler exists, so the handler given next takes it over.
  LConnection->SetIntercept(LB.get());
  LConnection->SetIOHandler(&LOld);
  EXPECT_EQ(LOld.Intercept(), LB.get()) << "the handler takes the connection's intercept";
  EXPECT_EQ(LConnection->Intercept(), LB.get());

  // LCarriesA has intercept A while the connection uses B, so the next SetIOHandler throws and the
  // old handler stays in place.
  LCarriesA.SetIntercept(LA.get());
  try {
    LConnection->SetIOHandler(&LCarriesA);
    ADD_FAILURE() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"The IOHandler already has a different Intercept assigned");
  }
  EXPECT_EQ(LConnection->IOHandler(), &LOld);

  // The other direction: a different intercept for a connection whose handler has one.
  TComponentPtr<TIdTCPConnection> LOther(CreateComponent<TIdTCPConnection>(nullptr));
  // LOther has no intercept of its own and adopts A from the handler. Setting B is then refused,
  // and A is kept.
  LOther->SetIOHandler(&LCarriesA);
  EXPECT_THROW(LOther->SetIntercept(LB.get()), EIdException);
  EXPECT_EQ(LOther->Intercept(), LA.get());
  // Setting the same intercept again is accepted.
  LOther->SetIntercept(LA.get());
  // Both connections let go of the test-owned handlers before those handlers are freed at the end
  // of scope.
  LOther->SetIOHandler(nullptr);
  LConnection->SetIOHandler(nullptr);
}

// Each case checks the events of one Disconnect. The peer notification, when asked for, comes
// before "Disconnecting.". A failed notification still gives the full sequence. A handler that is
// already closed gives nothing.
TEST(TCPConnection, DisconnectReportsOnlyWhenItClosesAnOpenHandler) {
  const struct {
    const char* Name;
    bool Notify;
    bool NotifyFails;
    bool AlreadyClosed;
    // The expected FEvents, in order; it is empty when nothing should be reported.
    std::vector<String> Events;
  } LKCases[] = {
      {"notify peer",
       true,
       false,
       false,
       {u"notify peer", u"Disconnecting.", u"OnDisconnected", u"Disconnected."}},
      {"without notifying",
       false,
       false,
       false,
       {u"Disconnecting.", u"OnDisconnected", u"Disconnected."}},
      {"failing peer notification",
       true,
       true,
       false,
       {u"notify peer", u"Disconnecting.", u"OnDisconnected", u"Disconnected."}},
      {"already closed", true, false, true, {}},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    TComponentPtr<TRecordingConnection> LConnection(CreateComponent<TRecordingConnection>(nullptr));
    const auto LHandlerOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
    TSocketPairIOHandler& LHandler = *LHandlerOwned;
    LConnection->SetIOHandler(&LHandler);
    LConnection->FNotifyPeerFails = LCase.NotifyFails;
    // Closing the handler first means Disconnect finds nothing open, so it reports nothing.
    if (LCase.AlreadyClosed) LHandler.Close();
    // The no-throw check covers the failing-notification case: the socket error from
    // DisconnectNotifyPeer must not escape Disconnect.
    EXPECT_NO_THROW(LConnection->Disconnect(LCase.Notify));
    EXPECT_EQ(LConnection->FEvents, LCase.Events);
    EXPECT_FALSE(LHandler.Opened());
    EXPECT_FALSE(LConnection->Connected());
    LConnection->FEvents.clear();
    // The handler is already closed, so repeating Disconnect must add no events.
    LConnection->Disconnect(LCase.Notify);
    EXPECT_TRUE(LConnection->FEvents.empty()) << "a second Disconnect reported again";
    LConnection->SetIOHandler(nullptr);
  }
  // A connection with no handler at all also reports nothing when it disconnects.
  TComponentPtr<TRecordingConnection> LBare(CreateComponent<TRecordingConnection>(nullptr));
  LBare->Disconnect();
  EXPECT_TRUE(LBare->FEvents.empty());
}

// With no handler, CheckForGracefulDisconnect raises "Not Connected" only when it is asked to
// raise; with false it returns quietly.
TEST(TCPConnection, GracefulDisconnectCheckGoesToTheHandler) {
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  try {
    LConnection->CheckForGracefulDisconnect(true);
    ADD_FAILURE() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"Not Connected");
  }
  EXPECT_NO_THROW(LConnection->CheckForGracefulDisconnect(false));

  const auto LHandlerOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
  TSocketPairIOHandler& LHandler = *LHandlerOwned;
  LConnection->SetIOHandler(&LHandler);
  // An open handler that has not seen the peer close passes the check.
  EXPECT_NO_THROW(LConnection->CheckForGracefulDisconnect(true));
  // The peer's orderly end, noticed by a read: raised only when asked.
  LHandler.PeerClose();
  EXPECT_THROW(LHandler.ReadLn(), EIdConnClosedGracefully);
  EXPECT_NO_THROW(LConnection->CheckForGracefulDisconnect(false));
  EXPECT_THROW(LConnection->CheckForGracefulDisconnect(true), EIdConnClosedGracefully);
  LConnection->SetIOHandler(nullptr);
}

// A handler class that is never installed under its name, so CreateIOHandler with that name fails.
class TNeverRegisteredIOHandler : public TIdIOHandlerStack {
 protected:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  ~TNeverRegisteredIOHandler() override = default;
};

// CreateIOHandler with no arguments makes a managed TIdIOHandlerStack, which also serves as
// Socket(). It is refused while the connection is connected.
TEST(TCPConnection, CreateIOHandlerMakesAManagedHandlerUnlessConnected) {
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  LConnection->CreateIOHandler();
  ASSERT_NE(LConnection->IOHandler(), nullptr);
  EXPECT_EQ(LConnection->IOHandler()->ClassName(), u"TIdIOHandlerStack");
  EXPECT_TRUE(LConnection->ManagedIOHandler());
  EXPECT_EQ(LConnection->Socket(), LConnection->IOHandler());

  try {
    LConnection->CreateIOHandler<TNeverRegisteredIOHandler>(u"TNeverRegisteredIOHandler");
    ADD_FAILURE() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"No IOHandler of type TNeverRegisteredIOHandler is installed.");
  }

  const auto LOpenOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
  TSocketPairIOHandler& LOpen = *LOpenOwned;
  // The socketpair handler replaces the managed stack made above and counts as connected, so the
  // next CreateIOHandler is refused.
  LConnection->SetIOHandler(&LOpen);
  ASSERT_TRUE(LConnection->Connected());
  try {
    LConnection->CreateIOHandler();
    ADD_FAILURE() << "no failure";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"Cannot change a connected IOHandler.");
  }
  // The refused call leaves the open handler in place.
  EXPECT_EQ(LConnection->IOHandler(), &LOpen);
  LConnection->SetIOHandler(nullptr);
}

// Command and reply operations against a peer that answers from a script.
class TCPConnectionCommandTest : public ::testing::Test {
 protected:
  // Every test starts with the peer already set as the connection's handler.
  TCPConnectionCommandTest() {
    FPeer.SetReadTimeout(5000);  // a script that runs short fails instead of hanging
    FConnection->SetIOHandler(&FPeer);
  }
  // The connection lets go of the peer before the members are destroyed; FPeerOwned is destroyed
  // before FConnection.
  ~TCPConnectionCommandTest() override { FConnection->SetIOHandler(nullptr); }

  TComponentPtr<TIdTCPConnection> FConnection{CreateComponent<TIdTCPConnection>(nullptr)};
  TComponentPtr<TSocketPairIOHandler> FPeerOwned{CreateComponent<TSocketPairIOHandler>(nullptr)};
  // A reference into FPeerOwned, declared after it so that it is bound only once the handler
  // exists.
  TSocketPairIOHandler& FPeer = *FPeerOwned;
};

// Each case feeds the peer one reply and sends "NOOP". It then checks the exact line written, the
// code returned or thrown, and the reply kept in LastCmdResult, including when the reply is
// refused.
TEST_F(TCPConnectionCommandTest, SendCmdWritesOneLineAndChecksTheReplyCode) {
  const struct {
    const char* Name;
    std::string Reply;
    // The codes SendCmd accepts; an empty list accepts any code.
    std::vector<std::int16_t> Allowed;
    int Code;      // the code read
    bool Refused;  // EIdReplyRFCError expected
    std::vector<String> Text;
  } LKCases[] = {
      {"single line", "250 OK\r\n", {250}, 250, false, {u"OK"}},
      {"continued lines",
       "220-first\r\n220-second\r\n220 last\r\n",
       {220},
       220,
       false,
       {u"first", u"second", u"last"}},
      {"blank lines before the reply are skipped",
       "\r\n   \r\n\r\n250 ok\r\n",
       {250},
       250,
       false,
       {u"ok"}},
      {"one of several allowed", "251 moved\r\n", {250, 251}, 251, false, {u"moved"}},
      {"anything allowed", "550 no\r\n", {}, 550, false, {u"no"}},
      {"code not allowed", "500 bad\r\n", {250}, 500, true, {u"bad"}},
  };
  for (const auto& LCase : LKCases) {
    SCOPED_TRACE(LCase.Name);
    // The reply is queued before the command is sent, so the reply read finds it already waiting.
    FPeer.Feed(LCase.Reply);
    if (LCase.Refused) {
      try {
        FConnection->SendCmd(u"NOOP", LCase.Allowed);
        ADD_FAILURE() << "no failure";
      } catch (const EIdReplyRFCError& E) {
        EXPECT_EQ(E.ErrorCode(), LCase.Code);
        EXPECT_EQ(E.Message(), u"bad");
      }
    } else {
      EXPECT_EQ(FConnection->SendCmd(u"NOOP", LCase.Allowed), LCase.Code);
    }
    // Reading takes the written bytes off the peer, so each case sees only what its own command
    // wrote.
    EXPECT_EQ(FPeer.PeerReadAvailable(), "NOOP\r\n");
    EXPECT_EQ(FConnection->LastCmdResult()->NumericCode(), LCase.Code);
    std::vector<String> LText;
    // The reply lines are collected in order, so a continued reply such as 220-first / 220-second
    // / 220 last compares as three texts.
    LText.reserve(static_cast<std::size_t>(FConnection->LastCmdResult()->Text().Count()));
    for (int i = 0; i < FConnection->LastCmdResult()->Text().Count(); ++i) {
      LText.push_back(FConnection->LastCmdResult()->Text()[i]);
    }
    EXPECT_EQ(LText, LCase.Text);
  }
}

// In the text forms the codes are strings. An empty allowed value accepts any reply, and a numeric
// -1 does the same in the numeric form.
TEST_F(TCPConnectionCommandTest, TextFormsCompareTheCodeIgnoringCase) {
  FPeer.Feed("354 go on\r\n");
  EXPECT_EQ(FConnection->SendCmd(u"DATA", u"354"), u"354");
  EXPECT_EQ(FPeer.PeerReadAvailable(), "DATA\r\n");
  FPeer.Feed("221 bye\r\n");
  EXPECT_EQ(FConnection->GetResponse(u""), u"221");
  FPeer.Feed("221 bye\r\n");
  EXPECT_THROW(FConnection->GetResponse(u"250"), EIdReplyRFCError);
  FPeer.Feed("250 ok\r\n");
  EXPECT_EQ(FConnection->GetResponse(static_cast<std::int16_t>(-1)), 250);

  // The response is returned as given ("abc"), while the comparison with "ABC" ignores case.
  EXPECT_EQ(FConnection->CheckResponse(u"abc", u"ABC"), u"abc");
  EXPECT_EQ(FConnection->CheckResponse(u"abc", u""), u"abc");
  EXPECT_THROW(FConnection->CheckResponse(u"abc", u"abd"), EIdReplyRFCError);
  // With an empty list, the numeric CheckResponse accepts any code and returns it.
  EXPECT_EQ(FConnection->CheckResponse(std::int16_t{404}, {}), 404);
  EXPECT_THROW(FConnection->CheckResponse(std::int16_t{404}, {200}), EIdReplyRFCError);
}

// WriteHeader turns "Name=value" into "Name: value", splitting at the first '=' only. Lines
// without '=' are left unchanged, and a blank line ends the header. WriteRFCStrings doubles a
// leading '.' and ends the lines with a lone ".".
TEST_F(TCPConnectionCommandTest, WriteHeaderAndRFCStringsFormatTheirLines) {
  TStringList LHeader;
  LHeader.Add(u"Name=value");
  LHeader.Add(u"Other=a=b");
  LHeader.Add(u"NoEquals");
  FConnection->WriteHeader(LHeader);
  EXPECT_EQ(FPeer.PeerReadAvailable(), "Name: value\r\nOther: a=b\r\nNoEquals\r\n\r\n");
  // SendSizes holds one entry per send, so one entry means the whole header went out in a single
  // write.
  EXPECT_EQ(FPeer.SendSizes().size(), 1u) << "one buffered write";
  EXPECT_FALSE(FPeer.WriteBufferingActive());

  // Buffering opened by the caller stays open and holds the header.
  FPeer.WriteBufferOpen();
  // When the caller has already opened buffering, WriteHeader leaves it open, and nothing reaches
  // the peer until WriteBufferClose.
  FConnection->WriteHeader(LHeader);
  EXPECT_TRUE(FPeer.WriteBufferingActive());
  EXPECT_EQ(FPeer.PeerReadAvailable(), "");
  FPeer.WriteBufferClose();
  EXPECT_EQ(FPeer.PeerReadAvailable(), "Name: value\r\nOther: a=b\r\nNoEquals\r\n\r\n");

  TStringList LLines;
  LLines.Add(u"a");
  LLines.Add(u".b");
  // ".b" is sent as "..b" so that it cannot be read as the final "." line.
  FConnection->WriteRFCStrings(LLines);
  EXPECT_EQ(FPeer.PeerReadAvailable(), "a\r\n..b\r\n.\r\n");
}

// Each command call made without a handler raises EIdNotConnected with the text "Not Connected".
TEST(TCPConnection, CommandOperationsNeedAHandler) {
  TComponentPtr<TIdTCPConnection> LConnection(CreateComponent<TIdTCPConnection>(nullptr));
  TStringList LLines;
  LLines.Add(u"x=y");
  const std::function<void()> LKCalls[] = {
      [&] { LConnection->SendCmd(u"NOOP"); },
      [&] { LConnection->GetResponse(std::int16_t{250}); },
      [&] { LConnection->WriteHeader(LLines); },
      [&] { LConnection->WriteRFCStrings(LLines); },
  };
  for (const auto& LCall : LKCalls) {
    try {
      LCall();
      ADD_FAILURE() << "no failure";
    } catch (const EIdNotConnected& E) {
      EXPECT_EQ(E.Message(), u"Not Connected");
    }
  }
}

}  // namespace
}  // namespace lanvex
