// Server-side HTTP sessions: the session object, the abstract session list and its standard
// implementation, and the thread that ends stale sessions once a second.
//
// Ownership: sessions are shared (TIdHTTPSessionPtr). The list holds one reference for every
// session in it; the request and response records hold one for the request's session. A
// session is ended exactly once, by whoever takes it out of its list under the list's lock
// (purge, clear, EndSession): that step fires OnSessionEnd and detaches the session from the
// list. The object itself lives on until the last reference goes, so a request that still
// holds an ended session never reaches freed memory. OnSessionStart fires once, when a session
// is created by the list or added to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/IdBaseComponent.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/Sync.h"
#include "thread/IdThread.h"
#include "thread/IdThreadSafe.h"

namespace lanvex {

class TIdHTTPCustomSessionList;
class TIdHTTPSession;

using TIdHTTPSessionPtr = std::shared_ptr<TIdHTTPSession>;
using TIdHTTPSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;
using TIdHTTPSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;

// Session ids: this many characters, each drawn with equal chance from the alphabet.
inline constexpr int Id_IdSessionIDLength = 15;
inline constexpr char16_t Id_IdSessionIDAlphabet[] =
    u"qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
// The server's default name of the cookie that carries the session id.
inline constexpr char16_t Id_IdDefaultSessionIDCookieName[] = u"IDHTTPSESSIONID";
// A fresh id drawn from the operating system's secure random source (getrandom).
String GenerateSessionID();

class TIdHTTPSession {
 public:
  // No id, no remote host, never used (stale at the next purge unless a lookup refreshes it).
  explicit TIdHTTPSession(TIdHTTPCustomSessionList* AOwner);
  // CreateInitialized: id and remote host given, last used now.
  TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& SessionID, const String& RemoteIP);
  TIdHTTPSession(const TIdHTTPSession&) = delete;
  TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;
  virtual ~TIdHTTPSession();

  // The application's data; guard shared use with Lock/Unlock.
  TStrings* Content() const { return FContent.get(); }
  void SetContent(const TStrings* AValue) { FContent->Assign(AValue); }
  // Local time of the last creation or lookup; 0 when never.
  TDateTime LastTimeStamp() const { return FLastTimeStamp.load(); }
  // Also moves the monotonic age to match (a value AValue days ago is that old now).
  void SetLastTimeStamp(TDateTime AValue);
  const String& RemoteHost() const { return FRemoteHost; }
  const String& SessionID() const { return FSessionID; }
  // The list the session belongs to; none once it has been ended.
  TIdHTTPCustomSessionList* Owner() const { return FOwner.load(); }

  // For handlers that share a session across concurrent requests; the server never takes it.
  void Lock() ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() RELEASE(FLock) { FLock.Leave(); }

  // True without an owner, for a session never used, or when the milliseconds since the last
  // use (monotonic clock) exceed the owner's SessionTimeout.
  virtual bool HasTimedOut() const;
  // Fires the owner's OnSessionEnd, if there is an owner with a handler.
  virtual void FireSessionEnd();

 private:
  friend class TIdHTTPCustomSessionList;
  // Marks the session used now.
  void Touch();

  std::unique_ptr<TStringList> FContent;
  std::atomic<TDateTime> FLastTimeStamp{0};
  // Monotonic milliseconds of the last use; meaningful only when FUsed.
  std::atomic<std::int64_t> FLastTick{0};
  std::atomic<bool> FUsed{false};
  TIdCriticalSection FLock;
  std::atomic<TIdHTTPCustomSessionList*> FOwner;  // not owned
  String FSessionID;
  String FRemoteHost;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FEnded{false};
};

// The session list a server uses. The operations here are left to descendants and raise
// EAbstractError when a descendant does not supply them.
class TIdHTTPCustomSessionList : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdHTTPCustomSessionList() override = default;

 public:
  String ClassName() const override { return u"TIdHTTPCustomSessionList"; }

  // Milliseconds of idleness after which a session is stale.
  std::int32_t SessionTimeout() const { return FSessionTimeout.load(); }
  void SetSessionTimeout(std::int32_t AValue) { FSessionTimeout.store(AValue); }
  const TIdHTTPSessionEndEvent& OnSessionEnd() const { return FOnSessionEnd; }
  void SetOnSessionEnd(TIdHTTPSessionEndEvent AValue) { FOnSessionEnd = std::move(AValue); }
  const TIdHTTPSessionStartEvent& OnSessionStart() const { return FOnSessionStart; }
  void SetOnSessionStart(TIdHTTPSessionStartEvent AValue) { FOnSessionStart = std::move(AValue); }

  // Takes the session out of the list without ending it.
  virtual void ForgetSession(TIdHTTPSession* ASession);
  // Ends every session.
  virtual void Clear();
  // Ends every stale session, or every session with PurgeAll.
  virtual void PurgeStaleSessions(bool PurgeAll);
  // A new session with an id no session of RemoteIP has.
  virtual TIdHTTPSessionPtr CreateUniqueSession(const String& RemoteIP);
  // A new session with that id, started and in the list.
  virtual TIdHTTPSessionPtr CreateSession(const String& RemoteIP, const String& SessionID);
  // The session with that id (letter case ignored) and, unless RemoteIP is empty, that remote
  // host; refreshed. None when nothing matches.
  virtual TIdHTTPSessionPtr GetSession(const String& SessionID, const String& RemoteIP);
  // Puts the session in the list and makes the list its owner; starts it if nobody did.
  virtual void Add(TIdHTTPSessionPtr ASession);
  // Takes the session out of the list and ends it; false when it was not in the list (another
  // thread ended it first, or it never was).
  virtual bool EndSession(TIdHTTPSession* ASession);

 protected:
  // Fires OnSessionStart for a session that has not been started yet.
  void StartSession(TIdHTTPSession& ASession);
  // The end of a session already taken out of the list: OnSessionEnd, then no owner (also
  // when the handler raises). Nothing for a session ended before.
  void EndRemovedSession(TIdHTTPSession& ASession);
  // Makes this list the session's owner.
  void AdoptSession(TIdHTTPSession& ASession) { ASession.FOwner.store(this); }
  // Marks the session used now (a lookup found it).
  static void RefreshSession(TIdHTTPSession& ASession) { ASession.Touch(); }

 private:
  std::atomic<std::int32_t> FSessionTimeout{0};
  TIdHTTPSessionEndEvent FOnSessionEnd;
  TIdHTTPSessionStartEvent FOnSessionStart;
};

// The sessions of a default list with their re-entrant lock.
class TIdHTTPSessionThreadList {
 public:
  static constexpr std::size_t Id_InitialCapacity = 128;

  TIdHTTPSessionThreadList() { FList.reserve(Id_InitialCapacity); }

  // Locks the list and hands out its entries; UnlockList must follow on the same thread.
  std::vector<TIdHTTPSessionPtr>& LockList() ACQUIRE(FLock) {
    FLock.Enter();
    return FList;
  }
  void UnlockList() RELEASE(FLock) { FLock.Leave(); }
  int Count() {
    TCriticalSectionGuard LGuard(FLock);
    return static_cast<int>(FList.size());
  }

 private:
  friend class TIdHTTPDefaultSessionList;
  TIdCriticalSection FLock;
  std::vector<TIdHTTPSessionPtr> FList GUARDED_BY(FLock);
};

// The standard list: every operation holds the list's lock throughout, so OnSessionEnd handlers
// run while it is held and must not wait for a thread that needs the list.
class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
 protected:
  using TIdHTTPCustomSessionList::TIdHTTPCustomSessionList;
  ~TIdHTTPDefaultSessionList() override;

 public:
  String ClassName() const override { return u"TIdHTTPDefaultSessionList"; }
  // Ends every session while the list is still whole.
  void BeforeDestruction() override;

  TIdHTTPSessionThreadList& SessionList() { return FSessionList; }

  void ForgetSession(TIdHTTPSession* ASession) override;
  void Clear() override;
  void PurgeStaleSessions(bool PurgeAll) override;
  TIdHTTPSessionPtr CreateUniqueSession(const String& RemoteIP) override;
  TIdHTTPSessionPtr CreateSession(const String& RemoteIP, const String& SessionID) override;
  TIdHTTPSessionPtr GetSession(const String& SessionID, const String& RemoteIP) override;
  void Add(TIdHTTPSessionPtr ASession) override;
  bool EndSession(TIdHTTPSession* ASession) override;

 private:
  // Ends the sessions for which AStale holds, newest first.
  void EndSessionsWhere(const std::function<bool(const TIdHTTPSession&)>& AStale)
      REQUIRES(FSessionList.FLock);

  TIdHTTPSessionThreadList FSessionList;
};

// Ends stale sessions of a list about once a second, and every remaining session when it is
// terminated. Runs at the lowest priority from its construction on. The owner stops it with
// TerminateAndWaitFor (which wakes it at once) and then deletes it.
class TIdHTTPSessionCleanerThread final : public TIdThread {
 public:
  static constexpr std::uint32_t Id_PurgeInterval = 1000;  // milliseconds

  // SessionList is not owned and must outlive the thread.
  explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* SessionList);
  ~TIdHTTPSessionCleanerThread() override;

  void Terminate() override;

 protected:
  void Run() override;
  // The final purge of everything left. It runs once at the end of the body, also when the
  // thread is terminated before its first cycle (which would skip an after-run step).
  void ThreadEnding() override;

 private:
  TIdHTTPCustomSessionList* FSessionList;  // not owned
  TEvent FWakeUp{true, false};
};

}  // namespace lanvex
