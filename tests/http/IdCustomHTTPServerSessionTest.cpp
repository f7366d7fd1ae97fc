#include "http/IdCustomHTTPServerSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tcp/IdException.h"

namespace lanvex {
namespace {

constexpr double kMinute = 1.0 / MinsPerDay;

// A default list whose start and end events count per session.
struct CountingList {
  TComponentPtr<TIdHTTPDefaultSessionList> List{
      CreateComponent<TIdHTTPDefaultSessionList>(nullptr)};
  TIdHTTPDefaultSessionList* Raw = List.get();  // for handlers that run while List is freed
  std::atomic<int> Starts{0};
  std::atomic<int> Ends{0};

  CountingList() {
    List->SetSessionTimeout(600000);
    List->SetOnSessionStart([this](TIdHTTPSession*) { ++Starts; });
    List->SetOnSessionEnd([this](TIdHTTPSession* ASession) {
      ++Ends;
      // Ending happens after the session left the list.
      EXPECT_FALSE(Raw->GetSession(ASession->SessionID(), String()));
    });
  }
  int Count() { return List->SessionList().Count(); }
};

TEST(IdHTTPSession, GeneratedIdsHaveFifteenCharactersOfTheAlphabet) {
  const String alphabet = IdSessionIDAlphabet;
  std::set<String> seen;
  for (int i = 0; i < 200; ++i) {
    const String id = GenerateSessionID();
    ASSERT_EQ(id.size(), 15u);
    for (const Char c : id) ASSERT_NE(alphabet.find(c), String::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdHTTPSession, GetSessionMatchesIdIgnoringCaseAndTheRemoteAddress) {
  CountingList c;
  const TIdHTTPSessionPtr session = c.List->CreateSession(u"10.0.0.1", u"AbCdEfGhIjKlMnO");
  EXPECT_EQ(session->Owner(), c.List.get());
  EXPECT_EQ(c.List->GetSession(u"abcdefghijklmno", u"10.0.0.1"), session);
  EXPECT_FALSE(c.List->GetSession(u"AbCdEfGhIjKlMnO", u"10.0.0.2"));
  EXPECT_EQ(c.List->GetSession(u"ABCDEFGHIJKLMNO", String()), session);
  EXPECT_FALSE(c.List->GetSession(u"other", String()));

  const TIdHTTPSessionPtr unique = c.List->CreateUniqueSession(u"10.0.0.1");
  EXPECT_EQ(unique->SessionID().size(), 15u);
  EXPECT_EQ(unique->RemoteHost(), u"10.0.0.1");
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Starts, 2);
}

TEST(IdHTTPSession, PurgeEndsStaleSessionsAndALookupResetsTheAge) {
  CountingList c;
  const TIdHTTPSessionPtr old = c.List->CreateSession(u"a", u"old");
  const TIdHTTPSessionPtr recent = c.List->CreateSession(u"a", u"recent");
  const TIdHTTPSessionPtr refreshed = c.List->CreateSession(u"a", u"refreshed");
  old->SetLastTimeStamp(Now() - 11 * kMinute);
  recent->SetLastTimeStamp(Now() - 9 * kMinute);
  refreshed->SetLastTimeStamp(Now() - 11 * kMinute);
  // Never used: stale at the next purge.
  auto unused = std::make_shared<TIdHTTPSession>(c.List.get());
  c.List->Add(unused);
  EXPECT_EQ(c.List->GetSession(u"refreshed", u"a"), refreshed);

  c.List->PurgeStaleSessions(false);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Ends, 2);
  EXPECT_EQ(old->Owner(), nullptr);
  EXPECT_EQ(unused->Owner(), nullptr);
  EXPECT_TRUE(c.List->GetSession(u"recent", String()));
  EXPECT_TRUE(c.List->GetSession(u"refreshed", String()));

  c.List->PurgeStaleSessions(true);
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.Ends, 4);
  EXPECT_EQ(c.Starts, 4);
}

TEST(IdHTTPSession, EachSessionStartsAndEndsExactlyOnce) {
  CountingList c;
  // A session made elsewhere is started and owned by the list it is added to.
  auto added = std::make_shared<TIdHTTPSession>(nullptr, u"mine", u"h");
  c.List->Add(added);
  c.List->Add(added);
  EXPECT_EQ(added->Owner(), c.List.get());
  EXPECT_EQ(c.Count(), 1);
  const TIdHTTPSessionPtr created = c.List->CreateSession(u"h", u"made");
  EXPECT_EQ(c.Starts, 2);

  EXPECT_TRUE(c.List->EndSession(created.get()));
  EXPECT_FALSE(c.List->EndSession(created.get()));
  created->Content()->Add(u"still usable after its end");
  c.List->ForgetSession(added.get());
  EXPECT_EQ(c.Count(), 0);
  c.List->Clear();
  EXPECT_EQ(c.Ends, 1);

  // Freeing the list ends what is left in it, once.
  c.List->CreateSession(u"h", u"left");
  c.List.reset();
  EXPECT_EQ(c.Ends, 2);
  EXPECT_EQ(c.Starts, 3);
}

TEST(IdHTTPSession, FailingEndHandlerStillDetachesTheSession) {
  CountingList c;
  const TIdHTTPSessionPtr session = c.List->CreateSession(u"h", u"x");
  c.List->SetOnSessionEnd([](TIdHTTPSession*) { throw EIdException(u"end failed"); });
  EXPECT_THROW(c.List->PurgeStaleSessions(true), EIdException);
  EXPECT_EQ(session->Owner(), nullptr);
  EXPECT_EQ(c.Count(), 0);
}

TEST(IdHTTPSession, AbstractListOperationsRaise) {
  TComponentPtr<TIdHTTPCustomSessionList> list(CreateComponent<TIdHTTPCustomSessionList>(nullptr));
  EXPECT_THROW(list->GetSession(u"a", u"b"), EAbstractError);
  EXPECT_THROW(list->PurgeStaleSessions(true), EAbstractError);
}

TEST(IdHTTPSession, ConcurrentLookupsCreationAndEndingEndEverySessionOnce) {
  CountingList c;
  c.List->SetOnSessionEnd([&c](TIdHTTPSession*) { ++c.Ends; });
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      const String host = u"10.0.0." + IntToStr(t);
      for (int i = 0; i < kRounds; ++i) {
        const TIdHTTPSessionPtr s = c.List->CreateUniqueSession(host);
        const TIdHTTPSessionPtr found = c.List->GetSession(s->SessionID(), host);
        if (found) found->Content()->Add(u"x");
        if (i % 3 == 0) c.List->EndSession(s.get());
      }
    });
  }
  threads.emplace_back([&c] {
    for (int i = 0; i < kRounds; ++i) c.List->PurgeStaleSessions(i % 50 == 0);
  });
  for (std::thread& t : threads) t.join();
  c.List->Clear();
  EXPECT_EQ(c.Starts, kThreads * kRounds);
  EXPECT_EQ(c.Ends, kThreads * kRounds);
}

TEST(IdHTTPSessionCleanerThread, EndsStaleSessionsWithinAPass) {
  CountingList c;
  TEvent ended;
  c.List->SetOnSessionEnd([&](TIdHTTPSession*) {
    ++c.Ends;
    ended.SetEvent();
  });
  c.List->CreateSession(u"h", u"stale")->SetLastTimeStamp(Now() - 11 * kMinute);
  const TIdHTTPSessionPtr fresh = c.List->CreateSession(u"h", u"fresh");
  auto cleaner = std::make_unique<TIdHTTPSessionCleanerThread>(c.List.get());
  ASSERT_EQ(ended.WaitFor(5000), wrSignaled);
  EXPECT_EQ(c.Ends, 1);
  EXPECT_EQ(fresh->Owner(), c.List.get());
  cleaner.reset();
  EXPECT_EQ(c.Ends, 2);
}

TEST(IdHTTPSessionCleanerThread, ServerStopSequenceEndsEverySessionOnce) {
  CountingList c;
  for (const char16_t* id : {u"a", u"b", u"c"}) c.List->CreateSession(u"h", id);
  auto cleaner = std::make_unique<TIdHTTPSessionCleanerThread>(c.List.get());
  cleaner->SetPriority(tpNormal);
  cleaner->TerminateAndWaitFor();
  cleaner.reset();
  EXPECT_EQ(c.Ends, 3);
  EXPECT_EQ(c.Count(), 0);
  c.List->Clear();
  c.List.reset();
  EXPECT_EQ(c.Ends, 3);
}

}  // namespace
}  // namespace lanvex
