/*
 * Tests a TCP server component over loopback, plus its thread scheduler and its context list on
 * their own. An echo server subclass records, under one mutex, the thread and yarn of each connect
 * and disconnect, and counts listener exceptions, refused connections and handler exceptions. A
 * global counter of live contexts lets the fixture's TearDown check that destroying the server
 * freed every context. Each fixture test gets a fresh server named Srv, with a fiber scheduler
 * when the run asks for one, and drives it with plain clients. Those clients wait for echoes,
 * disconnect counts or kernel state under deadlines.
 */
#include "tcp/IdCustomTCPServer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadStacks.h"
#include "tcp/IdSchedulerOfFiber.h"
#include "tcp/IdSchedulerOfThreadDefault.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TestScheduler.h"

namespace lanvex {
namespace {

using testing::OpenDescriptorCount;
using testing::TestWithFibers;
using testing::ThreadCount;
using testing::TLoopbackClient;
using testing::UseListenerThreads;
using testing::UseTestScheduler;
using testing::WaitUntil;

// Raised in the TCountedContext constructor and lowered in its destructor, so zero means every
// context made so far has been freed. It is never reset, so a context leaked by one test also
// fails the checks of the tests after it.
std::atomic<int> GLiveContexts{0};

// Counts itself so a test can see when the worker freed it.
class TCountedContext : public TIdServerContext {
 public:
  TCountedContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdContextThreadList* AList)
      : TIdServerContext(AConnection, AYarn, AList) {
    ++GLiveContexts;
  }
  // Runs on whichever thread frees the context; tests read the counter right after
  // SetActive(false) returns, so they rely on deactivation having freed every context by then.
  ~TCountedContext() override { --GLiveContexts; }
};

// A line echo server that records on which threads its events fire.
class TEchoServer : public TIdCustomTCPServer {
 protected:
  using TIdCustomTCPServer::TIdCustomTCPServer;
  // The protected destructor keeps outside code from deleting the server directly; the fixture
  // makes it with CreateComponent and frees it through a TComponentPtr.
  ~TEchoServer() override = default;

 public:
  // Guards the five vectors below, which handlers fill on worker threads while tests read them on
  // the main thread; tests take it before reading them.
  std::mutex FLock;
  // One entry per connection that reached HandleConnect, in the order they did, so with N
  // connections it holds N entries.
  std::vector<pthread_t> FConnectThreads;
  // The yarn of each connect; while every connection stays open, distinct connections are expected
  // to show distinct yarns.
  std::vector<TIdYarn*> FConnectYarns;
  std::vector<pthread_t> FDisconnectThreads;
  // Kept as raw pointers only for counting distinct values; the contexts they point to may already
  // be freed.
  std::vector<TIdContext*> FDisconnectedContexts;
  // Messages passed to OnException, so a test can look for the text a handler threw.
  std::vector<String> FExceptions;
  // The atomics below are read without FLock, often inside WaitUntil polls on the main thread.
  std::atomic<int> FListenExceptions{0};
  std::atomic<int> FConnects{0};
  std::atomic<int> FDisconnects{0};
  // Counts refusals where the refused connection's IO handler was still open when the hook ran.
  std::atomic<int> FRefusedOpen{0};

  // Takes the listener list's lock, copies the names in list order and then unlocks, so listeners
  // cannot be added or removed while they are read; LockList and UnlockList must stay paired.
  std::vector<String> ListenerNames() {
    std::vector<String> LNames;
    for (TIdListenerThread* LListener : FListenerThreads->LockList()) {
      LNames.push_back(LListener->Name());
    }
    FListenerThreads->UnlockList();
    return LNames;
  }
  // Zero both after deactivation and when a fiber scheduler accepts in its workers, since then no
  // listener thread exists.
  int ListenerCount() { return FListenerThreads->Count(); }

 protected:
  // Calls the base first so its defaults are in place, then replaces the context class and
  // handlers; tests may overwrite any handler afterwards, before activation.
  void InitializeDefaults() override {
    TIdCustomTCPServer::InitializeDefaults();
    // Makes every context a TCountedContext, so GLiveContexts tracks the contexts of every
    // connection.
    SetContextClass([](TIdTCPConnection* C, TIdYarn* Y, TIdContextThreadList* L) {
      return new TCountedContext(C, Y, L);
    });
    // Each call reads one line and writes it back; the tests expect a later line on the same
    // connection to be echoed too, and a worker left blocked in ReadLn is what deactivation has to
    // end.
    SetOnExecute([](TIdContext* AContext) {
      TIdIOHandler* LIO = AContext->Connection()->IOHandler();
      LIO->WriteLn(LIO->ReadLn());
    });
    SetOnListenException([this](TIdListenerThread*, const Exception&) { ++FListenExceptions; });
    // Records under FLock because several workers may report at once.
    SetOnException([this](TIdContext*, const Exception& E) {
      std::lock_guard<std::mutex> LGuard(FLock);
      FExceptions.push_back(E.Message());
    });
  }
  // Records the thread and yarn before raising FConnects, so once a test sees FConnects reach N
  // the vectors hold N entries; the base is called last, so a throwing OnConnect is still counted.
  void HandleConnect(TIdContext* AContext) override {
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      FConnectThreads.push_back(pthread_self());
      FConnectYarns.push_back(AContext->Yarn());
    }
    ++FConnects;
    TIdCustomTCPServer::HandleConnect(AContext);
  }
  // FRefusedOpen is expected to be 1 after one connection over MaxConnections; the base then
  // carries out the refusal.
  void HandleMaxConnectionsExceeded(TIdIOHandler* AIOHandler) override {
    // Called before the refused connection is closed.
    if (AIOHandler != nullptr && AIOHandler->Opened()) ++FRefusedOpen;
    TIdCustomTCPServer::HandleMaxConnectionsExceeded(AIOHandler);
  }
  // Records before the base fires OnDisconnect, so a connection whose OnDisconnect throws is still
  // counted; tests wait on FDisconnects to know a connection has ended.
  void HandleDisconnect(TIdContext* AContext) override {
    {
      std::lock_guard<std::mutex> LGuard(FLock);
      FDisconnectThreads.push_back(pthread_self());
      FDisconnectedContexts.push_back(AContext);
    }
    ++FDisconnects;
    TIdCustomTCPServer::HandleDisconnect(AContext);
  }
};

// Each test starts from a fresh server; NewServer can also be called inside a test to start over.
class CustomTCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override { NewServer(); }
  // Replaces the server (the old one is deactivated and freed).
  void NewServer() {
    // The name Srv is what the listener names and the implicit scheduler's name are built from;
    // UseTestScheduler needs the server still inactive and without a scheduler, which a fresh one
    // is.
    FServer.reset(CreateComponent<TEchoServer>(nullptr));
    FServer->SetName(u"Srv");
    UseTestScheduler(*FServer);
  }
  // The server is freed first, so its workers have ended before the counter is checked; a nonzero
  // count means a context outlived its server.
  void TearDown() override {
    FServer.reset();
    EXPECT_EQ(GLiveContexts.load(), 0);
  }

  // One loopback binding on a port the OS picks; returns that port after activation.
  std::uint16_t StartOnLoopback() {
    // The binding stays owned by the server's Bindings; the returned pointer is used again after
    // activation.
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
    LBinding->SetPort(0);
    FServer->SetActive(true);
    // Read after SetActive(true) because only then does the binding carry the port the OS
    // assigned.
    return LBinding->Port();
  }

  // A binding on 127.0.0.1 and, where the machine has IPv6, one on ::1 (V6 null otherwise),
  // each on a port the OS picks at activation.
  struct TLoopbackBindings {
    TIdSocketHandle* V4 = nullptr;
    TIdSocketHandle* V6 = nullptr;
  };
  // Callers must check V6 for null before using it; SetIPVersion marks the second binding as IPv6.
  TLoopbackBindings AddLoopbackBindings() {
    TLoopbackBindings LResult;
    LResult.V4 = FServer->Bindings()->Add();
    LResult.V4->SetIP(u"127.0.0.1");
    if (GlobalSocketStack()->SupportsIPv6()) {
      LResult.V6 = FServer->Bindings()->Add();
      LResult.V6->SetIP(u"::1");
      LResult.V6->SetIPVersion(Id_IPv6);
    }
    return LResult;
  }

  // ACount clients whose workers have each echoed one line and now wait in their next read;
  // fewer when an echo failed.
  std::vector<std::unique_ptr<TLoopbackClient>> ConnectEchoed(std::uint16_t APort, int ACount) {
    // Each client sends and waits for its echo before the next connects, so the connections are
    // taken one at a time.
    std::vector<std::unique_ptr<TLoopbackClient>> LClients;
    for (int i = 0; i < ACount; ++i) {
      auto LClient = std::make_unique<TLoopbackClient>(APort);
      LClient->Send("hi\n");
      // ReadLine returns what it has on a timeout, so a missing echo gives an unequal string; the
      // loop stops and that client is closed when it leaves scope. With ACount 5 and the third
      // echo failing, two clients come back, which callers catch by checking the size.
      if (LClient->ReadLine() != "hi") break;
      LClients.push_back(std::move(LClient));
    }
    return LClients;
  }

  TComponentPtr<TEchoServer> FServer;
};

TEST_F(CustomTCPServerTest, EmptyBindingsGiveIPv4ThenIPv6WithNumberedListeners) {
  // Needed under fibers, whose workers would otherwise accept and leave no listener threads to
  // name or count.
  UseListenerThreads(*FServer);
  // With no bindings, activation makes them from DefaultPort; 0 lets the OS pick a port for each.
  FServer->SetDefaultPort(0);
  FServer->SetActive(true);
  ASSERT_TRUE(FServer->Active());
  const bool LIPv6 = GlobalSocketStack()->SupportsIPv6();
  // One binding per address family the machine supports, IPv4 first; listener names are numbered
  // from 1 in that order.
  ASSERT_EQ(FServer->Bindings()->Count(), LIPv6 ? 2 : 1);
  EXPECT_EQ(FServer->Bindings()->Items(0)->IPVersion(), Id_IPv4);
  const std::vector<String> LNames = FServer->ListenerNames();
  ASSERT_EQ(LNames.size(), LIPv6 ? 2u : 1u);
  EXPECT_EQ(LNames[0], u"Srv Listener #1");
  if (LIPv6) {
    EXPECT_EQ(FServer->Bindings()->Items(1)->IPVersion(), Id_IPv6);
    EXPECT_EQ(LNames[1], u"Srv Listener #2");
  }
  // A scheduler given to the server stays its own; the one it makes is named after it.
  const bool LImplicit = !TestWithFibers();
  EXPECT_EQ(FServer->ImplicitScheduler(), LImplicit);
  if (LImplicit) {
    EXPECT_EQ(FServer->Scheduler()->Name(), u"SrvScheduler");
  }

  // One client per binding shows that each one listens and is served.
  TLoopbackClient LClient(FServer->Bindings()->Items(0)->Port());
  LClient.Send("ping\n");
  EXPECT_EQ(LClient.ReadLine(), "ping");
  if (LIPv6) {
    TLoopbackClient LClient6(FServer->Bindings()->Items(1)->Port(), true);
    LClient6.Send("ping6\n");
    EXPECT_EQ(LClient6.ReadLine(), "ping6");
  }
  FServer->SetActive(false);
  EXPECT_FALSE(FServer->Active());
  EXPECT_EQ(FServer->ListenerCount(), 0);
  // After deactivation an implicit scheduler is gone, leaving null, while a scheduler that was
  // given stays set.
  EXPECT_EQ(FServer->Scheduler() == nullptr, LImplicit);
}

TEST_F(CustomTCPServerTest, BusyPortFailsActivationAndLeavesNothingListening) {
  // A second server that keeps LHeld's port bound for the whole test.
  TComponentPtr<TEchoServer> LHolder(CreateComponent<TEchoServer>(nullptr));
  TIdSocketHandle* LHeld = LHolder->Bindings()->Add();
  LHeld->SetIP(u"127.0.0.1");
  LHolder->SetActive(true);

  // LFree comes before LBusy, so it is bound when LBusy's bind fails; the checks below show that
  // the failed activation undid it.
  TIdSocketHandle* LFree = FServer->Bindings()->Add();
  LFree->SetIP(u"127.0.0.1");
  TIdSocketHandle* LBusy = FServer->Bindings()->Add();
  LBusy->SetIP(u"127.0.0.1");
  LBusy->SetPort(LHeld->Port());
  EXPECT_THROW(FServer->SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(FServer->Active());
  EXPECT_EQ(FServer->ListenerCount(), 0);
  // The socket is released, yet Port() still reports the port it was given, and connecting there
  // is refused because nothing listens.
  EXPECT_FALSE(LFree->HandleAllocated());
  ASSERT_NE(LFree->Port(), 0);
  EXPECT_THROW(TLoopbackClient LRefused(LFree->Port()), std::runtime_error);
  EXPECT_EQ(FServer->Scheduler() == nullptr, !TestWithFibers()) << "the implicit one goes";
}

TEST_F(CustomTCPServerTest, ConcurrentClientsEachGetTheirOwnYarn) {
  constexpr int LClientCount = 200;
  // A listen queue as deep as the client count, so no connection is dropped before the server
  // accepts it.
  FServer->SetListenQueue(LClientCount);
  const std::uint16_t LPort = StartOnLoopback();
  std::vector<std::unique_ptr<TLoopbackClient>> LClients;
  LClients.reserve(LClientCount);
  // Every client connects, then all send, then all read, so all 200 connections are open at once.
  for (int i = 0; i < LClientCount; ++i)
    LClients.push_back(std::make_unique<TLoopbackClient>(LPort));
  for (std::size_t i = 0; i < LClientCount; ++i)
    LClients[i]->Send("line " + std::to_string(i) + "\n");
  for (std::size_t i = 0; i < LClientCount; ++i) {
    // Each client gets its own numbered line back, so no reply reached the wrong connection.
    ASSERT_EQ(LClients[i]->ReadLine(), "line " + std::to_string(i)) << "client " << i;
  }
  // Every connection is still open, so no yarn can have been reused. With threads each has a
  // thread of its own; fibers share their workers.
  {
    std::lock_guard<std::mutex> LGuard(FServer->FLock);
    const std::set<TIdYarn*> LYarns(FServer->FConnectYarns.begin(), FServer->FConnectYarns.end());
    EXPECT_EQ(LYarns.size(), static_cast<std::size_t>(LClientCount));
    std::set<pthread_t> LThreads(FServer->FConnectThreads.begin(), FServer->FConnectThreads.end());
    // No connect event ran on the test's own thread.
    EXPECT_EQ(LThreads.count(pthread_self()), 0u);
    if (TestWithFibers()) {
      // UseTestScheduler gives the fiber scheduler two workers, so at most two threads can show
      // up.
      EXPECT_LE(LThreads.size(), 2u);
    } else {
      EXPECT_EQ(LThreads.size(), static_cast<std::size_t>(LClientCount));
    }
  }
  // The context list holds one entry per open connection.
  EXPECT_EQ(FServer->Contexts()->Count(), LClientCount);
  // Freeing the clients closes their sockets; waiting for every disconnect event leaves no
  // connection for the deactivation.
  LClients.clear();
  EXPECT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == LClientCount; }));
  FServer->SetActive(false);
}

TEST_F(CustomTCPServerTest, DeactivationClosesOpenConnectionsAndWaitsForEveryWorker) {
  constexpr int LClientCount = 5;
  const std::uint16_t LPort = StartOnLoopback();
  // After ConnectEchoed each worker is blocked in ReadLn for a second line that never comes.
  std::vector<std::unique_ptr<TLoopbackClient>> LClients = ConnectEchoed(LPort, LClientCount);
  ASSERT_EQ(LClients.size(), static_cast<std::size_t>(LClientCount));
  // The workers now wait in a read that only the deactivation can end.
  FServer->SetActive(false);
  // Checked right after SetActive(false) with no waiting: it returns only after every context has
  // been freed and removed from the list.
  EXPECT_EQ(GLiveContexts.load(), 0);
  EXPECT_EQ(FServer->Contexts()->Count(), 0);
  EXPECT_EQ(FServer->FDisconnects.load(), LClientCount);
  {
    std::lock_guard<std::mutex> LGuard(FServer->FLock);
    EXPECT_EQ(std::set<TIdContext*>(FServer->FDisconnectedContexts.begin(),
                                    FServer->FDisconnectedContexts.end())
                  .size(),
              static_cast<std::size_t>(LClientCount));
    std::set<pthread_t> LConnectThreads(FServer->FConnectThreads.begin(),
                                        FServer->FConnectThreads.end());
    // Each disconnect ran on a thread that also ran a connect, not on the deactivating thread.
    for (pthread_t LThread : FServer->FDisconnectThreads) {
      EXPECT_EQ(LConnectThreads.count(LThread), 1u);
    }
  }
  // Each peer sees an orderly close with no bytes beyond the echo it already read.
  for (auto& LClient : LClients) {
    std::string LData;
    EXPECT_EQ(LClient->WaitEnd(5000, LData), TLoopbackClient::eClosed);
    EXPECT_EQ(LData, "");
  }
}

// The deactivating thread only shuts the socket down; the connection's own disconnect, with its
// status and disconnected events, runs once on its worker, before the server's OnDisconnect.
TEST_F(CustomTCPServerTest, DeactivationFiresEachConnectionsDisconnectEventsOnItsWorker) {
  constexpr int LClientCount = 3;
  // One record per event: the connection it concerns, what fired, and the thread it fired on.
  struct TEvent {
    TIdTCPConnection* Connection;
    String What;
    pthread_t Thread;
  };
  std::mutex LLock;
  std::vector<TEvent> LEvents;
  // Shared by every handler below; they capture locals by reference, which holds because every
  // event has fired by the time SetActive(false) returns, before these locals go.
  const auto LRecord = [&](TComponent* ASender, const String& AWhat) {
    std::lock_guard<std::mutex> LGuard(LLock);
    LEvents.push_back({static_cast<TIdTCPConnection*>(ASender), AWhat, pthread_self()});
  };
  // Runs on each connection's worker and hooks that connection's own status and disconnected
  // events before recording its connect.
  FServer->SetOnConnect([&](TIdContext* AContext) {
    TIdTCPConnection* LConnection = AContext->Connection();
    // Records the status text, which gives the "Disconnecting." and "Disconnected." entries
    // expected below.
    LConnection->SetOnStatus(
        [&](TComponent* ASender, TIdStatus, const String& AText) { LRecord(ASender, AText); });
    LConnection->SetOnDisconnected(
        [&](TComponent* ASender) { LRecord(ASender, u"OnDisconnected"); });
    LRecord(LConnection, u"OnConnect");
  });
  FServer->SetOnDisconnect(
      [&](TIdContext* AContext) { LRecord(AContext->Connection(), u"server OnDisconnect"); });
  const std::uint16_t LPort = StartOnLoopback();
  std::vector<std::unique_ptr<TLoopbackClient>> LClients = ConnectEchoed(LPort, LClientCount);
  ASSERT_EQ(LClients.size(), static_cast<std::size_t>(LClientCount));
  FServer->SetActive(false);

  // The lock is held for the rest of the test; all handlers have run by now.
  std::lock_guard<std::mutex> LGuard(LLock);
  std::set<TIdTCPConnection*> LConnections;
  // Events are grouped by connection pointer; all three connections are alive at the same time, so
  // their addresses differ.
  for (const TEvent& LEvent : LEvents) LConnections.insert(LEvent.Connection);
  ASSERT_EQ(LConnections.size(), static_cast<std::size_t>(LClientCount));
  for (TIdTCPConnection* LConnection : LConnections) {
    std::vector<String> LWhat;
    std::set<pthread_t> LThreads;
    for (const TEvent& LEvent : LEvents) {
      if (LEvent.Connection != LConnection) continue;
      LWhat.push_back(LEvent.What);
      LThreads.insert(LEvent.Thread);
    }
    // Per connection, the status and disconnected events sit between its connect and the server's
    // OnDisconnect, each once.
    EXPECT_EQ(LWhat, (std::vector<String>{u"OnConnect", u"Disconnecting.", u"OnDisconnected",
                                          u"Disconnected.", u"server OnDisconnect"}));
    // One thread per connection, and it is not the test's thread, which performed the
    // deactivation.
    EXPECT_EQ(LThreads.size(), 1u) << "not all on the connection's worker";
    EXPECT_EQ(LThreads.count(pthread_self()), 0u);
  }
  for (auto& LClient : LClients) {
    std::string LData;
    EXPECT_EQ(LClient->WaitEnd(5000, LData), TLoopbackClient::eClosed);
    EXPECT_EQ(LData, "");
  }
}

TEST_F(CustomTCPServerTest, MaxConnectionsClosesTheNextConnectionWithoutConnectEvent) {
  // With a limit of one, the first connection is served and a second one is closed while the first
  // stays open.
  FServer->SetMaxConnections(1);
  const std::uint16_t LPort = StartOnLoopback();
  TLoopbackClient LFirst(LPort);
  LFirst.Send("one\n");
  // Waiting for the echo makes sure the first connection is counted before the second arrives.
  ASSERT_EQ(LFirst.ReadLine(), "one");

  // The TCP connect itself succeeds; the server closes the socket after accepting it.
  TLoopbackClient LSecond(LPort);
  std::string LData;
  EXPECT_EQ(LSecond.WaitEnd(5000, LData), TLoopbackClient::eClosed);
  EXPECT_EQ(LData, "");
  // The refused connection fired no connect event and raised no listener exception.
  EXPECT_EQ(FServer->FConnects.load(), 1);
  EXPECT_EQ(FServer->FListenExceptions.load(), 0);
  EXPECT_EQ(FServer->FRefusedOpen.load(), 1);

  // The served connection still works after the refusal.
  LFirst.Send("still\n");
  EXPECT_EQ(LFirst.ReadLine(), "still");
  FServer->SetActive(false);
}

// A scheduler of fibers accepts in its workers: no listener thread, contexts made on the
// workers, and connections that come one after another, which one worker alone would take,
// spread over both (each stays on one for good), over both address families.
TEST_F(CustomTCPServerTest, WorkersThatAcceptSpreadTheConnectionsOverThemselves) {
  // Made and set here explicitly, so this test uses fibers in both kinds of run; a fiber scheduler
  // set earlier by UseTestScheduler is replaced while the server is inactive.
  auto* LFibers = CreateComponent<TIdSchedulerOfFiber>(FServer.get());
  LFibers->SetWorkerCount(2);
  FServer->SetScheduler(LFibers);
  // Accepting in workers is the default and is what this test exercises.
  ASSERT_TRUE(LFibers->AcceptInWorkers());
  std::mutex LLock;
  std::set<pthread_t> LCreatedOn;
  // Records the thread each context is made on, to compare against the workers below.
  FServer->SetOnContextCreated([&](TIdContext*) {
    std::lock_guard<std::mutex> LGuard(LLock);
    LCreatedOn.insert(pthread_self());
  });
  const TLoopbackBindings LBindings = AddLoopbackBindings();
  TIdSocketHandle* LBinding4 = LBindings.V4;
  TIdSocketHandle* LBinding6 = LBindings.V6;
  const bool LIPv6 = LBinding6 != nullptr;
  FServer->SetActive(true);
  // No listener threads when the workers accept.
  EXPECT_EQ(FServer->ListenerCount(), 0);

  std::vector<std::unique_ptr<TLoopbackClient>> LClients;
  // Clients connect one after another, each waiting for its echo, alternating families when IPv6
  // is present: even i over IPv4, odd i over IPv6.
  for (int i = 0; i < 32; ++i) {
    const bool LOver6 = LIPv6 && i % 2 == 1;
    LClients.push_back(
        std::make_unique<TLoopbackClient>(LOver6 ? LBinding6->Port() : LBinding4->Port(), LOver6));
    LClients.back()->Send("n" + std::to_string(i) + "\n");
    ASSERT_EQ(LClients.back()->ReadLine(), "n" + std::to_string(i)) << "client " << i;
  }
  std::set<pthread_t> LWorkers;
  {
    std::lock_guard<std::mutex> LGuard(FServer->FLock);
    LWorkers.insert(FServer->FConnectThreads.begin(), FServer->FConnectThreads.end());
  }
  // Both workers served connections even though each connection arrived only after the previous
  // one was answered.
  EXPECT_EQ(LWorkers.size(), 2u);
  EXPECT_EQ(LWorkers.count(pthread_self()), 0u);
  std::lock_guard<std::mutex> LGuard(LLock);
  // Every context was made on one of the workers that ran connect events.
  for (const pthread_t LThread : LCreatedOn) {
    EXPECT_EQ(LWorkers.count(LThread), 1u) << "a context was made off the workers";
  }
}

// Both workers are held while a burst of connections queues on both address families, so no
// peer makes an edge once they go on: each worker's task must keep accepting until the queue
// is empty (its listening socket is edge-triggered, and one peer wakes one worker) for every
// connection to be answered.
TEST_F(CustomTCPServerTest, WorkersThatAcceptAnswerEveryConnectionOfAQueuedBurst) {
  auto* LFibers = CreateComponent<TIdSchedulerOfFiber>(FServer.get());
  LFibers->SetWorkerCount(2);
  FServer->SetScheduler(LFibers);
  // A queue deep enough for the whole burst of 200 while no worker accepts.
  FServer->SetListenQueue(1024);
  // Open and Held are guarded by Lock; Changed is notified whenever either changes, for both the
  // test and the held handlers.
  struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    int Held = 0;
    void Release() {
      std::lock_guard<std::mutex> LGuard(Lock);
      Open = true;
      Changed.notify_all();
    }
  };
  // Shared with the handler, which may outlive this scope until the server stops.
  const auto LGate = std::make_shared<TGate>();
  // The deleter releases the gate when the scope ends, including an early return from a failed
  // ASSERT, so held workers are let go and the server can stop in TearDown.
  const std::unique_ptr<TGate, std::function<void(TGate*)>> LOpenAtEnd(
      LGate.get(), [](TGate* AGate) { AGate->Release(); });
  // Blocks the worker's thread itself, not only its fiber: nothing of that worker runs.
  FServer->SetOnContextCreated([LGate](TIdContext*) {
    // Counts itself as held, wakes the test, then blocks until Release; after that Open stays true
    // and later contexts pass straight through.
    std::unique_lock<std::mutex> LLock(LGate->Lock);
    ++LGate->Held;
    LGate->Changed.notify_all();
    LGate->Changed.wait(LLock, [&] { return LGate->Open; });
  });
  const TLoopbackBindings LBindings = AddLoopbackBindings();
  TIdSocketHandle* LBinding4 = LBindings.V4;
  TIdSocketHandle* LBinding6 = LBindings.V6;
  const bool LIPv6 = LBinding6 != nullptr;
  FServer->SetActive(true);
  // Even indexes use IPv4; odd ones use IPv6 when present.
  const auto LConnect = [&](int AIndex) {
    const bool LOver6 = LIPv6 && AIndex % 2 == 1;
    return std::make_unique<TLoopbackClient>(LOver6 ? LBinding6->Port() : LBinding4->Port(),
                                             LOver6);
  };

  std::vector<std::unique_ptr<TLoopbackClient>> LClients;
  // One peer wakes one sleeping worker: the first holds one worker, the second the other.
  for (int i = 0; i < 2; ++i) {
    LClients.push_back(LConnect(i));
    // Waiting for Held to reach i+1 makes sure this connection woke a worker of its own before the
    // next one is made.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> LGuard(LGate->Lock);
      return LGate->Held == i + 1;
    })) << "worker "
        << i + 1 << " was not woken";
  }
  constexpr int LKBurst = 200;
  // The other 198 connections complete their TCP handshake from the listen queue while both
  // workers are held.
  for (int i = 2; i < LKBurst; ++i) LClients.push_back(LConnect(i));
  // From here every connection must be taken from the queue without a new peer waking a worker.
  LGate->Release();

  // All send before any reads, so the answers depend only on the workers draining the queue.
  for (int i = 0; i < LKBurst; ++i)
    LClients[static_cast<std::size_t>(i)]->Send("b" + std::to_string(i) + "\n");
  for (int i = 0; i < LKBurst; ++i) {
    ASSERT_EQ(LClients[static_cast<std::size_t>(i)]->ReadLine(), "b" + std::to_string(i))
        << "client " << i;
  }
  // Every connection of the burst reached a connect event.
  EXPECT_EQ(FServer->FConnects.load(), LKBurst);
  EXPECT_EQ(FServer->FListenExceptions.load(), 0);
}

// How many entries of this process's epoll sets follow the file whose inode is AInode (read
// from /proc).
int EpollEntriesFollowing(ino_t AInode) {
  // Returns -1 when /proc/self/fd cannot be opened; the descriptor that opendir uses is listed too
  // but is no epoll set.
  int LCount = 0;
  DIR* LDir = ::opendir("/proc/self/fd");
  if (LDir == nullptr) return -1;
  while (dirent* LEntry = ::readdir(LDir)) {
    if (LEntry->d_name[0] == '.') continue;
    // Zero-filled, with one byte kept free, because readlink does not terminate what it writes.
    char LTarget[64] = {};
    const std::string LLink = std::string("/proc/self/fd/") + LEntry->d_name;
    if (::readlink(LLink.c_str(), LTarget, sizeof(LTarget) - 1) <= 0) continue;
    // Only epoll descriptors are read further.
    if (std::string(LTarget) != "anon_inode:[eventpoll]") continue;
    std::ifstream LInfo(std::string("/proc/self/fdinfo/") + LEntry->d_name);
    std::string LLine;
    while (std::getline(LInfo, LLine)) {
      const std::size_t LAt = LLine.find(" ino:");
      // Only lines that start with "tfd:" describe watched files; their inode follows " ino:" in
      // hex.
      if (LLine.rfind("tfd:", 0) != 0 || LAt == std::string::npos) continue;
      // stoull with base 16 stops at the first character that is not a hex digit, so the rest of
      // the line is ignored.
      if (std::stoull(LLine.substr(LAt + 5), nullptr, 16) == AInode) ++LCount;
    }
  }
  ::closedir(LDir);
  return LCount;
}

// Stopping the listening of workers whose tasks wait on two bindings: every task wakes and
// ends, and no worker's epoll set still follows a listening socket afterwards, although a
// duplicate keeps each one alive (its close alone would leave it there). The workers go on
// serving their connections.
TEST_F(CustomTCPServerTest, StoppedListeningTasksLeaveNoListeningSocketInAWorkersEpollSet) {
  auto* LFibers = CreateComponent<TIdSchedulerOfFiber>(FServer.get());
  LFibers->SetWorkerCount(2);
  FServer->SetScheduler(LFibers);
  // Only the IPv4 binding serves the client, but every binding is checked below.
  TIdSocketHandle* LBinding4 = AddLoopbackBindings().V4;
  FServer->SetActive(true);
  TLoopbackClient LClient(LBinding4->Port());
  LClient.Send("before\n");
  ASSERT_EQ(LClient.ReadLine(), "before");

  std::vector<int> LDuplicates;
  std::vector<ino_t> LInodes;
  for (int i = 0; i < FServer->Bindings()->Count(); ++i) {
    // The duplicate keeps each listening socket open after the server closes its own descriptor;
    // fstat on it gives the inode the epoll entries name.
    const int LDuplicate = ::dup(static_cast<int>(FServer->Bindings()->Items(i)->Handle()));
    ASSERT_GE(LDuplicate, 0);
    LDuplicates.push_back(LDuplicate);
    struct stat LStat {};
    ASSERT_EQ(::fstat(LDuplicate, &LStat), 0);
    LInodes.push_back(LStat.st_ino);
  }
  // Run only after the epoll sets have been checked, so the sockets are still alive while they are
  // looked for.
  const auto LCloseDuplicates = [&] {
    for (const int LDuplicate : LDuplicates) ::close(LDuplicate);
    LDuplicates.clear();
  };
  // Each listening socket is followed by both workers (which also shows that the look works).
  for (const ino_t LInode : LInodes) {
    // The workers may not have registered yet, hence the wait for two entries per socket.
    EXPECT_TRUE(WaitUntil([&] { return EpollEntriesFollowing(LInode) == 2; }))
        << EpollEntriesFollowing(LInode);
  }

  FServer->StopListening();
  // Checked at once, with no waiting: StopListening has returned, so every task has already
  // removed its entry.
  for (const ino_t LInode : LInodes) EXPECT_EQ(EpollEntriesFollowing(LInode), 0);
  LCloseDuplicates();
  // The connection made before StopListening is still served by its worker.
  LClient.Send("after\n");
  EXPECT_EQ(LClient.ReadLine(), "after");
  // Once the duplicates are closed nothing listens on the port, so a new connect fails.
  EXPECT_THROW(TLoopbackClient LLate(LBinding4->Port()), std::runtime_error);
}

TEST_F(CustomTCPServerTest, ThrowingHandlersEndOnlyTheirConnection) {
  struct TCase {
    const char* Name;
    std::function<void(TEchoServer&)> Arm;
  };
  // Throws a library exception from whichever handler it is installed as.
  const auto LThrow = [](TIdContext*) { throw EIdException(u"handler failed"); };
  // In the third case OnExecute and OnDisconnect throw, and OnException itself throws
  // std::bad_alloc, which is not a library exception.
  const TCase LCases[] = {
      {"OnConnect", [&](TEchoServer& S) { S.SetOnConnect(LThrow); }},
      {"OnExecute", [&](TEchoServer& S) { S.SetOnExecute(LThrow); }},
      {"OnDisconnect+OnException",
       [&](TEchoServer& S) {
         S.SetOnExecute(LThrow);
         S.SetOnDisconnect(LThrow);
         S.SetOnException([](TIdContext*, const Exception&) { throw std::bad_alloc(); });
       }},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Name);
    // A fresh server per case, so the counters start from zero and the previous server is
    // deactivated and freed.
    NewServer();
    LCase.Arm(*FServer);
    const std::uint16_t LPort = StartOnLoopback();
    // Three connections in turn; each must be closed by the server while it keeps accepting.
    for (int i = 0; i < 3; ++i) {
      TLoopbackClient LClient(LPort);
      LClient.Send("x\n");
      std::string LData;
      EXPECT_EQ(LClient.WaitEnd(5000, LData), TLoopbackClient::eClosed);
    }
    // Each connection still reaches HandleDisconnect, whose count is raised before OnDisconnect
    // can throw.
    EXPECT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == 3; }));
    EXPECT_TRUE(FServer->Active());
    FServer->SetActive(false);
    // Every context was freed even though handlers threw.
    EXPECT_EQ(GLiveContexts.load(), 0);
  }
}

TEST_F(CustomTCPServerTest, RepeatedStartStopLeaksNoThreadOrDescriptor) {
  TIdSocketHandle* LBinding = FServer->Bindings()->Add();
  LBinding->SetIP(u"127.0.0.1");
  // Warm up once so lazily created process-wide state does not count.
  FServer->SetActive(true);
  FServer->SetActive(false);
  // Baselines taken after the warm-up cycle.
  const int LThreads = ThreadCount();
  const int LDescriptors = OpenDescriptorCount();
  for (int i = 0; i < 100; ++i) {
    FServer->SetActive(true);
    // Port() keeps the port from the first activation, so each cycle reconnects to the same one.
    TLoopbackClient LClient(LBinding->Port());
    LClient.Send("cycle\n");
    ASSERT_EQ(LClient.ReadLine(), "cycle");
    // Most cycles end their connection first; every tenth leaves it to the deactivation.
    if (i % 10 != 0) {
      // Taken before Close, so the wait below is for exactly this cycle's disconnect.
      const int LDisconnects = FServer->FDisconnects.load();
      LClient.Close();
      ASSERT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == LDisconnects + 1; }));
    }
    FServer->SetActive(false);
    // Deactivation freed this cycle's context before returning.
    ASSERT_EQ(GLiveContexts.load(), 0);
  }
  EXPECT_EQ(FServer->FListenExceptions.load(), 0);
  // Descriptors are compared at once, with no waiting.
  EXPECT_EQ(OpenDescriptorCount(), LDescriptors);
  // Ended workers are known gone at once; the OS may take a moment to reap a detached thread.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == LThreads; })) << ThreadCount();
}

TEST_F(CustomTCPServerTest, DeactivationGivesTheStacksOfItsThreadsBack) {
  const std::uint16_t LPort = StartOnLoopback();
  auto LClients = ConnectEchoed(LPort, 5);
  ASSERT_EQ(LClients.size(), 5u);
  // This worker ends on its own, while the other four end through the deactivation.
  LClients[0]->Close();  // one worker ends before the deactivation
  FServer->SetActive(false);
  // Both counters are expected to be zero once the deactivation returns.
  EXPECT_EQ(CachedThreadStackCount(), 0u);
  EXPECT_EQ(RetiredThreadStackCount(), 0u);
  // The next activation serves on stacks mapped anew.
  FServer->SetActive(true);
  // The reactivated server serves on the same port.
  EXPECT_EQ(ConnectEchoed(LPort, 2).size(), 2u);
}

TEST_F(CustomTCPServerTest, ActiveWaitsForLoadingAndSchedulerIsFixedWhileActive) {
  // Keeps listener threads under fibers too, so ListenerCount shows whether activation happened.
  UseListenerThreads(*FServer);
  TIdSocketHandle* LBinding = FServer->Bindings()->Add();
  LBinding->SetIP(u"127.0.0.1");
  // While loading, SetActive(true) binds nothing and starts no listener; EndLoading carries the
  // activation out.
  FServer->BeginLoading();
  FServer->SetActive(true);
  EXPECT_EQ(FServer->ListenerCount(), 0);
  EXPECT_FALSE(LBinding->HandleAllocated());
  FServer->EndLoading();
  ASSERT_TRUE(FServer->Active());
  EXPECT_EQ(FServer->ListenerCount(), 1);

  // A second scheduler, owned by the test, to swap in.
  TComponentPtr<TIdSchedulerOfThreadDefault> LOther(
      CreateComponent<TIdSchedulerOfThreadDefault>(nullptr));
  TIdScheduler* LImplicit = FServer->Scheduler();
  // Changing the scheduler of an active server throws and leaves the current one set.
  EXPECT_THROW(FServer->SetScheduler(LOther.get()), EIdException);
  EXPECT_EQ(FServer->Scheduler(), LImplicit);
  FServer->SetActive(false);
  FServer->SetScheduler(LOther.get());
  // Freeing the scheduler leaves the server without one, so Scheduler() gives null afterwards.
  LOther.reset();
  EXPECT_EQ(FServer->Scheduler(), nullptr);
}

TEST(SchedulerOfThreadTest, MaxThreadsLimitsYarnsAndUnstartedYarnsAreFreedAtOnce) {
  TComponentPtr<TIdSchedulerOfThreadDefault> LScheduler(
      CreateComponent<TIdSchedulerOfThreadDefault>(nullptr));
  // With MaxThreads 1 the test expects two acquisitions to succeed and only the third to throw.
  LScheduler->SetMaxThreads(1);
  TIdYarn* LFirst = LScheduler->AcquireYarn();
  TIdYarn* LSecond = LScheduler->AcquireYarn();
  EXPECT_THROW(LScheduler->AcquireYarn(), EIdSchedulerMaxThreadsExceeded);
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 2);
  // The yarns were never started, so terminating them frees them at once and the active list
  // empties.
  LScheduler->TerminateYarn(LSecond);
  LScheduler->TerminateYarn(LFirst);
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 0);
  const auto LStart = std::chrono::steady_clock::now();
  // With no yarns left, TerminateAllYarns must return quickly, in under 400 ms.
  LScheduler->TerminateAllYarns();
  EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(400));
}

// Hands every connection an intercept of its own and counts those freed again.
class TCountingServerIntercept : public TIdServerIntercept {
 protected:
  using TIdServerIntercept::TIdServerIntercept;
  ~TCountingServerIntercept() override = default;

 public:
  // Must be set before any connection is accepted: Accept and the intercept's handlers call it
  // unconditionally, and calling an empty std::function throws std::bad_function_call.
  std::function<void(const char*, TComponent*)> FRecord;
  // Raised by each TFreedIntercept destructor through the pointer handed to it.
  std::atomic<int> FFreed{0};

  void Init() override {}
  // release() hands the raw pointer to the caller; FFreed reaching the connection count is how the
  // tests show that each one was freed afterwards. The handlers capture this, so the server
  // intercept must outlive every connection's intercept.
  TIdConnectionIntercept* Accept(TComponent* AConnection) override {
    auto* LIntercept = CreateComponent<TFreedIntercept>(nullptr, &FFreed).release();
    LIntercept->SetOnConnect(
        [this](TIdConnectionIntercept* A) { FRecord("intercept connect", A->Connection()); });
    LIntercept->SetOnDisconnect(
        [this](TIdConnectionIntercept* A) { FRecord("intercept disconnect", A->Connection()); });
    FRecord("intercept accept", AConnection);
    return LIntercept;
  }

 private:
  class TFreedIntercept : public TIdConnectionIntercept {
   protected:
    // Lets the component lifetime code reach the protected constructor and destructor.
    friend class lanvex::TComponentLifetime;
    TFreedIntercept(TComponent* AOwner, std::atomic<int>* AFreed)
        : TIdConnectionIntercept(AOwner), FFreed(AFreed) {}
    // Writes into the server intercept's counter, which therefore has to outlive it.
    ~TFreedIntercept() override { ++*FFreed; }

   private:
    std::atomic<int>* FFreed;
  };
};

// Which step fired, on which thread, for which connection (none for server-wide steps).
struct TStep {
  std::string What;
  pthread_t Thread;
  // Null for server-wide steps such as binding and listener start.
  TComponent* Connection;
};

TEST_F(CustomTCPServerTest, ServerEventsAndTheInterceptFireOnTheirThreadsInOrder) {
  // Listener threads are required so that contexts are made on them, which the order checks below
  // rely on.
  UseListenerThreads(*FServer);
  std::mutex LLock;
  std::vector<TStep> LSteps;
  const auto LRecord = [&](const char* AWhat, TComponent* AConnection) {
    std::lock_guard<std::mutex> LGuard(LLock);
    LSteps.push_back({AWhat, pthread_self(), AConnection});
  };
  TComponentPtr<TCountingServerIntercept> LIntercept(
      CreateComponent<TCountingServerIntercept>(nullptr));
  LIntercept->FRecord = LRecord;
  FServer->SetIntercept(LIntercept.get());
  // Fires once per binding with the socket allocated but still on port 0, before the bind.
  FServer->SetOnBeforeBind([&](TIdSocketHandle* AHandle) {
    EXPECT_TRUE(AHandle->HandleAllocated());
    EXPECT_EQ(AHandle->Port(), 0) << "already bound";
    LRecord("before bind", nullptr);
  });
  // Fires once after all bindings are bound, with the server as sender.
  FServer->SetOnAfterBind([&](TComponent* ASender) {
    EXPECT_EQ(ASender, static_cast<TComponent*>(FServer.get()));
    for (int i = 0; i < FServer->Bindings()->Count(); ++i) {
      EXPECT_NE(FServer->Bindings()->Items(i)->Port(), 0) << "binding " << i << " not bound";
    }
    LRecord("after bind", nullptr);
  });
  // Fires once per listener thread, on that thread.
  FServer->SetOnBeforeListenerRun([&](TIdThread* AThread) {
    EXPECT_NE(dynamic_cast<TIdListenerThread*>(AThread), nullptr);
    LRecord("before listener run", nullptr);
  });
  // A context must not be in the server's list yet when it is created.
  FServer->SetOnContextCreated([&](TIdContext* AContext) {
    const auto& LListed = FServer->Contexts()->LockList();
    const bool LInList = std::find(LListed.begin(), LListed.end(), AContext) != LListed.end();
    FServer->Contexts()->UnlockList();
    EXPECT_FALSE(LInList) << "in the list before its worker started";
    LRecord("context created", AContext->Connection());
  });
  FServer->SetOnConnect([&](TIdContext* AContext) {
    TIdIOHandler* LIO = AContext->Connection()->IOHandler();
    // Each connection's IO handler carries the intercept given by Accept.
    EXPECT_NE(LIO->Intercept(), nullptr);
    LRecord("connect", AContext->Connection());
  });
  FServer->SetOnDisconnect(
      [&](TIdContext* AContext) { LRecord("disconnect", AContext->Connection()); });
  // Two bindings, so two listener threads, each on its own OS-chosen port.
  for (int i = 0; i < 2; ++i) {
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(u"127.0.0.1");
  }
  const pthread_t LMain = pthread_self();
  FServer->SetActive(true);
  {
    // Both open at once: connections are told apart by address, which a freed one frees.
    TLoopbackClient LFirst(FServer->Bindings()->Items(0)->Port());
    TLoopbackClient LSecond(FServer->Bindings()->Items(1)->Port());
    for (TLoopbackClient* LClient : {&LFirst, &LSecond}) {
      LClient->Send("hi\n");
      EXPECT_EQ(LClient->ReadLine(), "hi");
    }
  }
  // Both peers closed first; waiting for both disconnects before deactivating keeps the
  // deactivation out of the order below.
  ASSERT_TRUE(WaitUntil([&] { return FServer->FDisconnects.load() == 2; }));
  FServer->SetActive(false);

  std::lock_guard<std::mutex> LGuard(LLock);
  std::vector<std::string> LServerWide;
  std::set<pthread_t> LListeners;
  for (const TStep& LStep : LSteps) {
    if (LStep.Connection != nullptr) continue;
    LServerWide.push_back(LStep.What);
    if (LStep.What == "before listener run") {
      LListeners.insert(LStep.Thread);
    } else {
      // Every server-wide step but the listener start ran on the activating thread.
      EXPECT_TRUE(pthread_equal(LStep.Thread, LMain)) << LStep.What;
    }
  }
  ASSERT_GE(LServerWide.size(), 3u);
  // Both before-bind steps come before the single after-bind step.
  EXPECT_EQ(std::vector<std::string>(LServerWide.begin(), LServerWide.begin() + 3),
            (std::vector<std::string>{"before bind", "before bind", "after bind"}));
  EXPECT_EQ(std::count(LServerWide.begin(), LServerWide.end(), "before listener run"), 2);
  EXPECT_EQ(LListeners.size(), 2u);
  EXPECT_EQ(LListeners.count(LMain), 0u);

  std::set<TComponent*> LConnections;
  for (const TStep& LStep : LSteps) {
    if (LStep.Connection != nullptr) LConnections.insert(LStep.Connection);
  }
  ASSERT_EQ(LConnections.size(), 2u);
  for (TComponent* LConnection : LConnections) {
    std::vector<std::string> LWhat;
    std::vector<pthread_t> LThreads;
    for (const TStep& LStep : LSteps) {
      if (LStep.Connection != LConnection) continue;
      LWhat.push_back(LStep.What);
      LThreads.push_back(LStep.Thread);
    }
    // The peer closed first, so the handler's close already told the intercept; the end of
    // the connection's run does not tell it again.
    ASSERT_EQ(LWhat,
              (std::vector<std::string>{"context created", "intercept accept", "intercept connect",
                                        "connect", "intercept disconnect", "disconnect"}));
    // The context is created on a listener thread; everything from the intercept's accept on runs
    // on one worker that is not a listener.
    EXPECT_EQ(LListeners.count(LThreads[0]), 1u) << "context created off the listener";
    for (std::size_t i = 2; i < LThreads.size(); ++i) {
      EXPECT_TRUE(pthread_equal(LThreads[i], LThreads[1])) << LWhat[i] << " off the worker";
    }
    EXPECT_EQ(LListeners.count(LThreads[1]), 0u);
  }
  // Each connection's intercept was freed.
  EXPECT_EQ(LIntercept->FFreed.load(), 2);
}

TEST_F(CustomTCPServerTest, FailingOnDisconnectStillFreesTheConnectionsIntercept) {
  TComponentPtr<TCountingServerIntercept> LIntercept(
      CreateComponent<TCountingServerIntercept>(nullptr));
  // A no-op, since Accept and the intercept handlers call FRecord unconditionally.
  LIntercept->FRecord = [](const char*, TComponent*) {};
  FServer->SetIntercept(LIntercept.get());
  FServer->SetOnDisconnect([](TIdContext*) { throw EIdException(u"disconnect failed"); });
  const std::uint16_t LPort = StartOnLoopback();
  {
    TLoopbackClient LClient(LPort);
    LClient.Send("x\n");
    ASSERT_EQ(LClient.ReadLine(), "x");
  }
  // The intercept is freed even though OnDisconnect threw.
  EXPECT_TRUE(WaitUntil([&] { return LIntercept->FFreed.load() == 1; }));
  // The thrown message reaches OnException, recorded in FExceptions.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> LGuard(FServer->FLock);
    return !FServer->FExceptions.empty();
  }));
  FServer->SetActive(false);
  std::lock_guard<std::mutex> LGuard(FServer->FLock);
  EXPECT_NE(std::find(FServer->FExceptions.begin(), FServer->FExceptions.end(),
                      String(u"disconnect failed")),
            FServer->FExceptions.end());
}

TEST_F(CustomTCPServerTest, SecondActivationKeepsThePortOfTheFirst) {
  // Port 0 as default lets the OS pick a port for each binding made at activation.
  FServer->SetDefaultPort(0);
  FServer->SetActive(true);
  std::vector<std::uint16_t> LPorts;
  LPorts.reserve(static_cast<std::size_t>(FServer->Bindings()->Count()));
  for (int i = 0; i < FServer->Bindings()->Count(); ++i) {
    LPorts.push_back(FServer->Bindings()->Items(i)->Port());
  }
  FServer->SetActive(false);
  // A different default port, kept inside 16 bits: 40000 gives 40001, while 65535 gives 65534
  // instead of wrapping to 0.
  FServer->SetDefaultPort(static_cast<std::uint16_t>(LPorts[0] == 65535 ? 65534 : LPorts[0] + 1));
  FServer->SetActive(true);
  ASSERT_EQ(static_cast<std::size_t>(FServer->Bindings()->Count()), LPorts.size());
  for (std::size_t i = 0; i < LPorts.size(); ++i) {
    // The second activation reuses the ports the bindings got the first time and ignores the new
    // default.
    EXPECT_EQ(FServer->Bindings()->Items(static_cast<int>(i))->Port(), LPorts[i]);
  }
  TLoopbackClient LClient(LPorts[0]);
  LClient.Send("again\n");
  EXPECT_EQ(LClient.ReadLine(), "again");
  FServer->SetActive(false);
}

// A task with no connection whose every step sleeps until a given time, then ends its run.
class TBusyContext : public TIdContext {
 public:
  // Has no connection; ABusy tells the test the run has begun, and AFreed tells it the context was
  // freed.
  TBusyContext(TIdYarn* AYarn, std::chrono::steady_clock::time_point AEnd, std::atomic<bool>* ABusy,
               std::atomic<bool>* AFreed)
      : TIdContext(nullptr, AYarn), FFreed(AFreed) {
    SetOnRun([AEnd, ABusy](TIdContext*) {
      *ABusy = true;
      std::this_thread::sleep_until(AEnd);
      return false;
    });
  }
  ~TBusyContext() override { *FFreed = true; }
  std::atomic<bool>* FFreed;
};

TEST(SchedulerOfThreadTest, TerminateAllYarnsReturnsOnlyOnceABusyWorkerIsGone) {
  TComponentPtr<TIdSchedulerOfThreadDefault> LScheduler(
      CreateComponent<TIdSchedulerOfThreadDefault>(nullptr));
  std::atomic<bool> LBusy{false};
  std::atomic<bool> LFreed{false};
  // The task sleeps until 1200 ms from now, so the worker is still busy when termination begins.
  const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  TIdYarn* LYarn = LScheduler->AcquireYarn();
  // StartYarn takes ownership of the context.
  LScheduler->StartYarn(LYarn, std::make_unique<TBusyContext>(LYarn, LEnd, &LBusy, &LFreed));
  // Waiting for the run to start ensures termination meets a worker in the middle of its sleep.
  ASSERT_TRUE(WaitUntil([&] { return LBusy.load(); }));
  LScheduler->TerminateAllYarns();
  // TerminateAllYarns returned only after the sleep had ended and the task was freed.
  EXPECT_GE(std::chrono::steady_clock::now(), LEnd);
  EXPECT_TRUE(LFreed.load()) << "returned while the worker still held its task";
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 0);
}

// Adds nothing; it exists so dynamic_cast can show the thread class factory was used.
class TMarkedThread : public TIdThreadWithTask {
 public:
  using TIdThreadWithTask::TIdThreadWithTask;
};

TEST(SchedulerOfThreadTest, NewThreadsTakeTheSchedulersClassNameAndPriority) {
  TComponentPtr<TIdSchedulerOfThreadDefault> LScheduler(
      CreateComponent<TIdSchedulerOfThreadDefault>(nullptr));
  LScheduler->SetName(u"Pool");
  EXPECT_EQ(LScheduler->ThreadPriority(), tpNormal);
  LScheduler->SetThreadPriority(tpLower);
  int LMade = 0;
  // Counts each thread the scheduler makes through the given factory.
  LScheduler->SetThreadClass([&LMade](std::unique_ptr<TIdTask> ATask, const String& AName) {
    ++LMade;
    return new TMarkedThread(std::move(ATask), AName);
  });
  auto* LYarn = static_cast<TIdYarnOfThread*>(LScheduler->AcquireYarn());
  // Acquiring a yarn makes its thread at once, which is left suspended.
  EXPECT_EQ(LMade, 1);
  TIdThreadWithTask* LThread = LYarn->Thread();
  EXPECT_NE(dynamic_cast<TMarkedThread*>(LThread), nullptr);
  // The thread's name is the scheduler's name followed by " User".
  EXPECT_EQ(LThread->Name(), u"Pool User");
  EXPECT_EQ(LThread->Priority(), tpLower);
  EXPECT_TRUE(LThread->Suspended());
  LScheduler->TerminateYarn(LYarn);
  EXPECT_EQ(LScheduler->ActiveYarns().Count(), 0);
}

TEST(ContextTest, RemovedFromListTheContextNoLongerTouchesIt) {
  TIdContextThreadList LList;
  // A context with neither connection nor yarn, only the list.
  auto* LContext = new TIdContext(nullptr, nullptr, &LList);
  // DoBeforeRun adds the context to its list.
  LContext->DoBeforeRun();
  ASSERT_EQ(LList.Count(), 1);
  LContext->RemoveFromList();
  LContext->DoAfterRun();
  // After RemoveFromList, neither DoAfterRun nor the destructor touches the list, which keeps the
  // entry.
  EXPECT_EQ(LList.Count(), 1) << "left the list after RemoveFromList";
  delete LContext;
  EXPECT_EQ(LList.Count(), 1);
  // The remaining entry points to the freed context, so the list is cleared before anything reads
  // it.
  LList.Clear();

  // Without RemoveFromList, finishing and freeing take it out.
  auto* LListed = new TIdContext(nullptr, nullptr, &LList);
  LListed->DoBeforeRun();
  LListed->DoAfterRun();
  // Without RemoveFromList, DoAfterRun takes the context out of the list.
  EXPECT_EQ(LList.Count(), 0);
  LList.Add(LListed);
  delete LListed;
  // Added back by hand, the context is taken out again by its destructor.
  EXPECT_EQ(LList.Count(), 0);
}

}  // namespace
}  // namespace lanvex
