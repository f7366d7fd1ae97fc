/*
 * Creates random session ids, tracks when each session was last used on a monotonic clock, and
 * keeps a locked list of shared sessions that a low-priority thread purges. CreateUniqueSession
 * draws ids from GenerateSessionID until no session of the remote host has that id, then builds
 * the session and passes it to Add, which starts it once and makes the list its owner. GetSession
 * refreshes what it finds, and HasTimedOut compares a session's age with its owner's
 * SessionTimeout. EndSession, PurgeStaleSessions and Clear each take the entry out under the lock
 * first and then call EndRemovedSession, which fires OnSessionEnd once and clears the owner.
 */
#include "http/IdCustomHTTPServerSession.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/IdException.h"
#include "base/IdGlobal.h"

namespace lanvex {

namespace {

// std::size counts the array's terminating null, hence the minus one. With this 62-character
// alphabet the size is 62 and the unbiased limit is 256 - 256 % 62 = 248.
constexpr std::size_t Id_AlphabetSize = std::size(Id_IdSessionIDAlphabet) - 1;
// Bytes at or above the largest multiple of the alphabet size are drawn again, so that every
// character has the same chance.
constexpr unsigned Id_UnbiasedLimit = 256 - 256 % Id_AlphabetSize;

// getrandom may return fewer bytes than asked, so the loop keeps filling until ACount bytes are
// done. EINTR retries; any other failure raises EIdException carrying the system's error text.
void FillRandom(std::uint8_t* ABuffer, std::size_t ACount) {
  std::size_t LDone = 0;
  while (LDone < ACount) {
    const ssize_t n = ::getrandom(ABuffer + LDone, ACount - LDone, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EIdException(Utf8ToString(std::string("getrandom failed: ") + std::strerror(errno)));
    }
    LDone += static_cast<std::size_t>(n);
  }
}

// The tick is made signed so that ages can be subtracted without unsigned wrap-around.
std::int64_t NowTick() {
  return static_cast<std::int64_t>(TickCount64());
}

}  // namespace

// Fetches 32 random bytes at a time and keeps only those below 248, mapping each to alphabet[byte
// % 62]. For example, byte 200 gives index 14, while byte 250 is skipped. A batch can yield too
// few characters, so the outer loop refills the pool until there are 15.
String GenerateSessionID() {
  String LResult;
  LResult.reserve(Id_IdSessionIDLength);
  std::uint8_t LPool[32];
  while (LResult.size() < static_cast<std::size_t>(Id_IdSessionIDLength)) {
    FillRandom(LPool, sizeof(LPool));
    for (const std::uint8_t LByte : LPool) {
      if (LByte >= Id_UnbiasedLimit) continue;
      LResult += Id_IdSessionIDAlphabet[LByte % Id_AlphabetSize];
      if (LResult.size() == static_cast<std::size_t>(Id_IdSessionIDLength)) break;
    }
  }
  return LResult;
}

// ---- TIdHTTPSession ---------------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner)
    : FContent(std::make_unique<TStringList>()), FOwner(AOwner) {}

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& SessionID,
                               const String& RemoteIP)
    : FContent(std::make_unique<TStringList>()),
      FOwner(AOwner),
      FSessionID(SessionID),
      FRemoteHost(RemoteIP) {
  // Touch sets both clocks and FUsed, so a session made this way stays fresh until SessionTimeout
  // has passed.
  Touch();
}

TIdHTTPSession::~TIdHTTPSession() = default;

void TIdHTTPSession::Touch() {
  FLastTick.store(NowTick());
  FLastTimeStamp.store(Now());
  FUsed.store(true);
}

// Moves the monotonic tick back by the wall-clock age of AValue. A value half a day ago gives
// LAgeMs 43,200,000, and FLastTick is set that far behind now. AValue 0 marks the session unused,
// so HasTimedOut then reports it stale.
void TIdHTTPSession::SetLastTimeStamp(TDateTime AValue) {
  const double LAgeMs = (Now() - AValue) * static_cast<double>(Id_MSecsPerDay);
  FLastTick.store(NowTick() - static_cast<std::int64_t>(std::llround(LAgeMs)));
  FLastTimeStamp.store(AValue);
  FUsed.store(AValue != 0);
}

// Ages are measured on the monotonic tick rather than the timestamp, so changes to the system
// clock neither age nor refresh a session. An ended session has no owner and counts as timed out.
bool TIdHTTPSession::HasTimedOut() const {
  const TIdHTTPCustomSessionList* LOwner = Owner();
  if (LOwner == nullptr || !FUsed.load()) return true;
  return NowTick() - FLastTick.load() > static_cast<std::int64_t>(LOwner->SessionTimeout());
}

void TIdHTTPSession::FireSessionEnd() {
  // The owner is read once, so a concurrent detach cannot clear it between the check and the call.
  TIdHTTPCustomSessionList* LOwner = Owner();
  if (LOwner != nullptr && LOwner->OnSessionEnd()) LOwner->OnSessionEnd()(this);
}

// ---- TIdHTTPCustomSessionList -----------------------------------------------------------------

void TIdHTTPCustomSessionList::ForgetSession(TIdHTTPSession*) {
  // The base operations raise EAbstractError; TIdHTTPDefaultSessionList overrides each of them.
  throw EAbstractError();
}
void TIdHTTPCustomSessionList::Clear() {
  throw EAbstractError();
}
void TIdHTTPCustomSessionList::PurgeStaleSessions(bool) {
  throw EAbstractError();
}
TIdHTTPSessionPtr TIdHTTPCustomSessionList::CreateUniqueSession(const String&) {
  throw EAbstractError();
}
TIdHTTPSessionPtr TIdHTTPCustomSessionList::CreateSession(const String&, const String&) {
  throw EAbstractError();
}
TIdHTTPSessionPtr TIdHTTPCustomSessionList::GetSession(const String&, const String&) {
  throw EAbstractError();
}
// A sink: the overrides keep the session they are given.
void TIdHTTPCustomSessionList::Add(
    TIdHTTPSessionPtr) {  // NOLINT(performance-unnecessary-value-param)
  throw EAbstractError();
}
bool TIdHTTPCustomSessionList::EndSession(TIdHTTPSession*) {
  throw EAbstractError();
}

void TIdHTTPCustomSessionList::StartSession(TIdHTTPSession& ASession) {
  // exchange tests and sets the flag in one step, so of repeated or concurrent calls only the
  // first fires OnSessionStart.
  if (ASession.FStarted.exchange(true)) return;
  if (FOnSessionStart) FOnSessionStart(&ASession);
}

void TIdHTTPCustomSessionList::EndRemovedSession(TIdHTTPSession& ASession) {
  // This is the same once-only guard as in StartSession. TDetach clears the owner in its
  // destructor, so the handler still sees its owner while it runs, and the session is detached
  // even when OnSessionEnd throws.
  if (ASession.FEnded.exchange(true)) return;
  struct TDetach {
    TIdHTTPSession& Session;
    ~TDetach() { Session.FOwner.store(nullptr); }
  } LDetach{ASession};
  ASession.FireSessionEnd();
}

// ---- TIdHTTPDefaultSessionList ----------------------------------------------------------------

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() {
  try {
    Clear();
  } catch (...) {  // an OnSessionEnd handler failed; destructors never throw
  }
}

void TIdHTTPDefaultSessionList::BeforeDestruction() {
  Clear();
  TIdHTTPCustomSessionList::BeforeDestruction();
}

void TIdHTTPDefaultSessionList::Add(TIdHTTPSessionPtr ASession) {
  if (!ASession) return;
  // The start happens before the lock is taken. A session already in the list is not inserted a
  // second time.
  StartSession(*ASession);
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  auto& LList = FSessionList.FList;
  if (std::find(LList.begin(), LList.end(), ASession) != LList.end()) return;
  AdoptSession(*ASession);
  LList.push_back(std::move(ASession));
}

// Erases the entry without ending it: no OnSessionEnd fires and the owner stays set.
void TIdHTTPDefaultSessionList::ForgetSession(TIdHTTPSession* ASession) {
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  auto& LList = FSessionList.FList;
  const auto LIt = std::find_if(LList.begin(), LList.end(), [ASession](const TIdHTTPSessionPtr& s) {
    return s.get() == ASession;
  });
  if (LIt != LList.end()) LList.erase(LIt);
}

bool TIdHTTPDefaultSessionList::EndSession(TIdHTTPSession* ASession) {
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  auto& LList = FSessionList.FList;
  const auto LIt = std::find_if(LList.begin(), LList.end(), [ASession](const TIdHTTPSessionPtr& s) {
    return s.get() == ASession;
  });
  if (LIt == LList.end()) return false;
  // The reference is moved out before the erase, so the session stays alive through
  // EndRemovedSession even when the list held the last reference.
  const TIdHTTPSessionPtr LSession = std::move(*LIt);
  LList.erase(LIt);
  EndRemovedSession(*LSession);
  return true;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::GetSession(const String& SessionID,
                                                        const String& RemoteIP) {
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  // A linear search in which the first match wins. With an empty RemoteIP, a session with the same
  // id from any host is returned.
  for (const TIdHTTPSessionPtr& LSession : FSessionList.FList) {
    if (!SameText(LSession->SessionID(), SessionID)) continue;
    if (!RemoteIP.empty() && !SameText(LSession->RemoteHost(), RemoteIP)) continue;
    RefreshSession(*LSession);
    return LSession;
  }
  return nullptr;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateSession(const String& RemoteIP,
                                                           const String& SessionID) {
  auto LSession = std::make_shared<TIdHTTPSession>(this, SessionID, RemoteIP);
  Add(LSession);
  return LSession;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(const String& RemoteIP) {
  String LId;
  // A clash found by GetSession also refreshes the clashing session.
  do {
    LId = GenerateSessionID();
  } while (GetSession(LId, RemoteIP));
  return CreateSession(RemoteIP, LId);
}

void TIdHTTPDefaultSessionList::EndSessionsWhere(
    const std::function<bool(const TIdHTTPSession&)>& AStale) {
  auto& LList = FSessionList.FList;
  // Walking backwards means erasing index i does not shift the entries still to be visited. The
  // size check covers a list that shrank while an earlier OnSessionEnd ran, since the re-entrant
  // lock lets handlers call back into the list.
  for (std::size_t i = LList.size(); i-- > 0;) {
    if (i >= LList.size() || !AStale(*LList[i])) continue;
    const TIdHTTPSessionPtr LSession = std::move(LList[i]);
    LList.erase(LList.begin() + static_cast<std::ptrdiff_t>(i));
    EndRemovedSession(*LSession);
  }
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) {
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  EndSessionsWhere([PurgeAll](const TIdHTTPSession& s) { return PurgeAll || s.HasTimedOut(); });
}

void TIdHTTPDefaultSessionList::Clear() {
  TCriticalSectionGuard LGuard(FSessionList.FLock);
  EndSessionsWhere([](const TIdHTTPSession&) { return true; });
  // The vector is replaced to release its storage, then given the initial capacity again.
  FSessionList.FList = std::vector<TIdHTTPSessionPtr>();
  FSessionList.FList.reserve(TIdHTTPSessionThreadList::Id_InitialCapacity);
}

// ---- TIdHTTPSessionCleanerThread --------------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* SessionList)
    : TIdThread(false, true, String()), FSessionList(SessionList) {
  SetPriority(tpLowest);
  Start();
}

TIdHTTPSessionCleanerThread::~TIdHTTPSessionCleanerThread() {
  WaitForBodyEnd();
}

// Setting the event cuts Run's wait short, so termination does not wait up to a full interval.
void TIdHTTPSessionCleanerThread::Terminate() {
  TIdThread::Terminate();
  FWakeUp.SetEvent();
}

void TIdHTTPSessionCleanerThread::Run() {
  // Waits up to Id_PurgeInterval milliseconds or until woken. After Terminate, Terminated() is
  // true, so this purge ends every session.
  FWakeUp.WaitFor(Id_PurgeInterval);
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::ThreadEnding() {
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(true);
  TIdThread::ThreadEnding();
}

}  // namespace lanvex
