/*
 * Tests the HTTP session list and its cleaner thread: ID generation, lookup by ID and remote host,
 * purging of stale sessions by timestamp, start and end events that fire once per session,
 * concurrent use, and the cleaner's passes. CountingList wraps a default list with a ten-minute
 * timeout and counts the start and end events, and each test compares those counters with how many
 * sessions it created, ended or purged. Ending a session clears its Owner and removes it from the
 * list before the end handler runs, which CountingList's end handler checks on every end.
 */
#include "http/IdCustomHTTPServerSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/IdException.h"

namespace lanvex {
namespace {

// One minute in the day units that Now() timestamps use, so subtracting 11 * Id_Minute ages a
// timestamp by eleven minutes.
constexpr double Id_Minute = 1.0 / Id_MinsPerDay;

// A default list whose start and end events count per session.
struct CountingList {
  TComponentPtr<TIdHTTPDefaultSessionList> List{
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr)};
  TIdHTTPDefaultSessionList* Raw = List.get();  // for handlers that run while List is freed
  std::atomic<int> Starts{0};
  std::atomic<int> Ends{0};

  CountingList() {
    // 600000 ms is ten minutes, so a session aged eleven minutes is stale and one aged nine
    // minutes is not.
    List->SetSessionTimeout(600000);
    // The counters are atomic because the concurrency and cleaner tests fire these handlers from
    // other threads.
    List->SetOnSessionStart([this](TIdHTTPSession*) { ++Starts; });
    List->SetOnSessionEnd([this](TIdHTTPSession* ASession) {
      ++Ends;
      // Ending happens after the session left the list.
      EXPECT_FALSE(Raw->GetSession(ASession->SessionID(), String()));
    });
  }
  int Count() { return List->SessionList().Count(); }
};

// Every ID must be 15 characters long and use only characters of the session ID alphabet.
TEST(IdHTTPSession, GeneratedIdsHaveFifteenCharactersOfTheAlphabet) {
  const String LAlphabet = Id_IdSessionIDAlphabet;
  std::set<String> LSeen;
  for (int i = 0; i < 200; ++i) {
    const String LId = GenerateSessionID();
    ASSERT_EQ(LId.size(), 15u);
    for (const Char c : LId) ASSERT_NE(LAlphabet.find(c), String::npos);
    LSeen.insert(LId);
  }
  // All 200 IDs must differ; one repeat leaves the set with 199 entries and fails.
  EXPECT_EQ(LSeen.size(), 200u);
}

// Lookup matches the ID without regard to case; a given remote host must also match, while an
// empty host skips that check.
TEST(IdHTTPSession, GetSessionMatchesIdIgnoringCaseAndTheRemoteAddress) {
  CountingList c;
  const TIdHTTPSessionPtr LSession = c.List->CreateSession(u"10.0.0.1", u"AbCdEfGhIjKlMnO");
  EXPECT_EQ(LSession->Owner(), c.List.get());
  EXPECT_EQ(c.List->GetSession(u"abcdefghijklmno", u"10.0.0.1"), LSession);
  EXPECT_FALSE(c.List->GetSession(u"AbCdEfGhIjKlMnO", u"10.0.0.2"));
  EXPECT_EQ(c.List->GetSession(u"ABCDEFGHIJKLMNO", String()), LSession);
  EXPECT_FALSE(c.List->GetSession(u"other", String()));

  // CreateUniqueSession makes up a 15-character ID itself and keeps the host, so the list now
  // holds two started sessions.
  const TIdHTTPSessionPtr LUnique = c.List->CreateUniqueSession(u"10.0.0.1");
  EXPECT_EQ(LUnique->SessionID().size(), 15u);
  EXPECT_EQ(LUnique->RemoteHost(), u"10.0.0.1");
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Starts, 2);
}

// old and refreshed are aged eleven minutes and recent nine; the lookup of refreshed below resets
// its age, so only old and the never-used session pass the ten-minute timeout.
TEST(IdHTTPSession, PurgeEndsStaleSessionsAndALookupResetsTheAge) {
  CountingList c;
  const TIdHTTPSessionPtr LOld = c.List->CreateSession(u"a", u"old");
  const TIdHTTPSessionPtr LRecent = c.List->CreateSession(u"a", u"recent");
  const TIdHTTPSessionPtr LRefreshed = c.List->CreateSession(u"a", u"refreshed");
  LOld->SetLastTimeStamp(Now() - 11 * Id_Minute);
  LRecent->SetLastTimeStamp(Now() - 9 * Id_Minute);
  LRefreshed->SetLastTimeStamp(Now() - 11 * Id_Minute);
  // Never used: stale at the next purge.
  auto LUnused = std::make_shared<TIdHTTPSession>(c.List.get());
  c.List->Add(LUnused);
  EXPECT_EQ(c.List->GetSession(u"refreshed", u"a"), LRefreshed);

  // A purge without force ends only stale sessions: old and unused go (Ends 2) and both lose their
  // owner.
  c.List->PurgeStaleSessions(false);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Ends, 2);
  EXPECT_EQ(LOld->Owner(), nullptr);
  EXPECT_EQ(LUnused->Owner(), nullptr);
  EXPECT_TRUE(c.List->GetSession(u"recent", String()));
  EXPECT_TRUE(c.List->GetSession(u"refreshed", String()));

  // A forced purge ends every session still listed, the two fresh ones included, which brings Ends
  // to 4; Starts is also 4 because Add started the unused session.
  c.List->PurgeStaleSessions(true);
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Ends, 4);
  EXPECT_EQ(c.Starts, 4);
}

TEST(IdHTTPSession, EachSessionStartsAndEndsExactlyOnce) {
  CountingList c;
  // A session made elsewhere is started and owned by the list it is added to.
  auto LAdded = std::make_shared<TIdHTTPSession>(nullptr, u"mine", u"h");
  c.List->Add(LAdded);
  // Adding the same session twice keeps one entry and one start event.
  c.List->Add(LAdded);
  EXPECT_EQ(LAdded->Owner(), c.List.get());
  EXPECT_EQ(c.Count(), 1);
  const TIdHTTPSessionPtr LCreated = c.List->CreateSession(u"h", u"made");
  EXPECT_EQ(c.Starts, 2);

  // Ending returns true only on the first call; the second finds the session gone and fires no
  // second end.
  EXPECT_TRUE(c.List->EndSession(LCreated.get()));
  EXPECT_FALSE(c.List->EndSession(LCreated.get()));
  LCreated->Content()->Add(u"still usable after its end");
  // ForgetSession drops a session from the list without an end event, so Ends stays at 1 through
  // Clear.
  c.List->ForgetSession(LAdded.get());
  EXPECT_EQ(c.Count(), 0);
  c.List->Clear();
  EXPECT_EQ(c.Ends, 1);

  // Freeing the list ends what is left in it, once.
  c.List->CreateSession(u"h", u"left");
  // Freeing the list ends only "left", bringing Ends to 2; "mine" was forgotten and "made" was
  // already ended.
  c.List.reset();
  EXPECT_EQ(c.Ends, 2);
  EXPECT_EQ(c.Starts, 3);
}

// The end handler's exception leaves the purge, but by then the session has been taken out of the
// list and its owner cleared.
TEST(IdHTTPSession, FailingEndHandlerStillDetachesTheSession) {
  CountingList c;
  const TIdHTTPSessionPtr LSession = c.List->CreateSession(u"h", u"x");
  c.List->SetOnSessionEnd([](TIdHTTPSession*) { throw EIdException(u"end failed"); });
  EXPECT_THROW(c.List->PurgeStaleSessions(true), EIdException);
  EXPECT_EQ(LSession->Owner(), nullptr);
  EXPECT_EQ(c.Count(), 0);
}

// The base session list has no lookup or purge of its own; both calls raise EAbstractError.
TEST(IdHTTPSession, AbstractListOperationsRaise) {
  TComponentPtr<TIdHTTPCustomSessionList> LList(CreateComponent<TIdHTTPCustomSessionList>(nullptr));
  EXPECT_THROW(LList->GetSession(u"a", u"b"), EAbstractError);
  EXPECT_THROW(LList->PurgeStaleSessions(true), EAbstractError);
}

// Four threads each create 300 unique sessions and end every third one while a fifth thread
// purges, with force at i = 0, 50, ..., 250. A forced purge can end a session before its own
// thread looks it up, so LFound may be null and EndSession may return false. Whichever path ends a
// session, each of the 1200 must end exactly once.
TEST(IdHTTPSession, ConcurrentLookupsCreationAndEndingEndEverySessionOnce) {
  CountingList c;
  // A plain counter replaces CountingList's end handler, which also checked lookups.
  c.List->SetOnSessionEnd([&c](TIdHTTPSession*) { ++c.Ends; });
  constexpr int LKThreads = 4;
  constexpr int LKRounds = 300;
  std::vector<std::thread> LThreads;
  LThreads.reserve(LKThreads);
  for (int t = 0; t < LKThreads; ++t) {
    LThreads.emplace_back([&c, t] {
      const String LHost = u"10.0.0." + IntToStr(t);
      for (int i = 0; i < LKRounds; ++i) {
        const TIdHTTPSessionPtr s = c.List->CreateUniqueSession(LHost);
        const TIdHTTPSessionPtr LFound = c.List->GetSession(s->SessionID(), LHost);
        if (LFound) LFound->Content()->Add(u"x");
        if (i % 3 == 0) c.List->EndSession(s.get());
      }
    });
  }
  LThreads.emplace_back([&c] {
    for (int i = 0; i < LKRounds; ++i) c.List->PurgeStaleSessions(i % 50 == 0);
  });
  for (std::thread& t : LThreads) t.join();
  c.List->Clear();
  // Clear ends what neither the threads nor the purges ended, so starts and ends must both equal 4
  // * 300.
  EXPECT_EQ(c.Starts, LKThreads * LKRounds);
  EXPECT_EQ(c.Ends, LKThreads * LKRounds);
}

// The stale session is aged eleven minutes against the ten-minute timeout; the fresh one must
// survive the cleaner's pass.
TEST(IdHTTPSessionCleanerThread, EndsStaleSessionsWithinAPass) {
  CountingList c;
  TEvent LEnded;
  c.List->SetOnSessionEnd([&](TIdHTTPSession*) {
    ++c.Ends;
    LEnded.SetEvent();
  });
  c.List->CreateSession(u"h", u"stale")->SetLastTimeStamp(Now() - 11 * Id_Minute);
  const TIdHTTPSessionPtr LFresh = c.List->CreateSession(u"h", u"fresh");
  auto LCleaner = std::make_unique<TIdHTTPSessionCleanerThread>(c.List.get());
  // The cleaner starts passing on its own once constructed; the test allows it five seconds to end
  // the stale session.
  ASSERT_EQ(LEnded.WaitFor(5000), wrSignaled);
  EXPECT_EQ(c.Ends, 1);
  EXPECT_EQ(LFresh->Owner(), c.List.get());
  // Destroying the cleaner ends the session that was still fresh, bringing Ends to 2.
  LCleaner.reset();
  EXPECT_EQ(c.Ends, 2);
}

// The stop order is to terminate and wait for the cleaner, then free it; that ends all three
// sessions, and a later Clear and freeing of the list end none of them again.
TEST(IdHTTPSessionCleanerThread, ServerStopSequenceEndsEverySessionOnce) {
  CountingList c;
  for (const char16_t* LId : {u"a", u"b", u"c"}) c.List->CreateSession(u"h", LId);
  auto LCleaner = std::make_unique<TIdHTTPSessionCleanerThread>(c.List.get());
  LCleaner->SetPriority(tpNormal);
  LCleaner->TerminateAndWaitFor();
  LCleaner.reset();
  EXPECT_EQ(c.Ends, 3);
  EXPECT_EQ(c.Count(), 0);
  c.List->Clear();
  c.List.reset();
  EXPECT_EQ(c.Ends, 3);
}

}  // namespace
}  // namespace lanvex
