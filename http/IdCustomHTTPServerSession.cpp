#include "http/IdCustomHTTPServerSession.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "io/IdGlobal.h"
#include "tcp/IdException.h"

namespace lanvex {

namespace {

constexpr std::size_t kAlphabetSize = std::size(IdSessionIDAlphabet) - 1;
// Bytes at or above the largest multiple of the alphabet size are drawn again, so that every
// character has the same chance.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;

void FillRandom(std::uint8_t* ABuffer, std::size_t ACount) {
  std::size_t done = 0;
  while (done < ACount) {
    const ssize_t n = ::getrandom(ABuffer + done, ACount - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EIdException(Utf8ToString(std::string("getrandom failed: ") + std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::int64_t NowTick() {
  return static_cast<std::int64_t>(TickCount64());
}

}  // namespace

String GenerateSessionID() {
  String result;
  result.reserve(IdSessionIDLength);
  std::uint8_t pool[32];
  while (result.size() < static_cast<std::size_t>(IdSessionIDLength)) {
    FillRandom(pool, sizeof(pool));
    for (const std::uint8_t byte : pool) {
      if (byte >= kUnbiasedLimit) continue;
      result += IdSessionIDAlphabet[byte % kAlphabetSize];
      if (result.size() == static_cast<std::size_t>(IdSessionIDLength)) break;
    }
  }
  return result;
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
  Touch();
}

TIdHTTPSession::~TIdHTTPSession() = default;

void TIdHTTPSession::Touch() {
  FLastTick.store(NowTick());
  FLastTimeStamp.store(Now());
  FUsed.store(true);
}

void TIdHTTPSession::SetLastTimeStamp(TDateTime AValue) {
  const double ageMs = (Now() - AValue) * static_cast<double>(MSecsPerDay);
  FLastTick.store(NowTick() - static_cast<std::int64_t>(std::llround(ageMs)));
  FLastTimeStamp.store(AValue);
  FUsed.store(AValue != 0);
}

bool TIdHTTPSession::HasTimedOut() const {
  const TIdHTTPCustomSessionList* owner = Owner();
  if (owner == nullptr || !FUsed.load()) return true;
  return NowTick() - FLastTick.load() > static_cast<std::int64_t>(owner->SessionTimeout());
}

void TIdHTTPSession::FireSessionEnd() {
  TIdHTTPCustomSessionList* owner = Owner();
  if (owner != nullptr && owner->OnSessionEnd()) owner->OnSessionEnd()(this);
}

// ---- TIdHTTPCustomSessionList -----------------------------------------------------------------

void TIdHTTPCustomSessionList::ForgetSession(TIdHTTPSession*) {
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
void TIdHTTPCustomSessionList::Add(TIdHTTPSessionPtr) {
  throw EAbstractError();
}
bool TIdHTTPCustomSessionList::EndSession(TIdHTTPSession*) {
  throw EAbstractError();
}

void TIdHTTPCustomSessionList::StartSession(TIdHTTPSession& ASession) {
  if (ASession.FStarted.exchange(true)) return;
  if (FOnSessionStart) FOnSessionStart(&ASession);
}

void TIdHTTPCustomSessionList::EndRemovedSession(TIdHTTPSession& ASession) {
  if (ASession.FEnded.exchange(true)) return;
  struct TDetach {
    TIdHTTPSession& Session;
    ~TDetach() { Session.FOwner.store(nullptr); }
  } detach{ASession};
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
  StartSession(*ASession);
  TCriticalSectionGuard guard(FSessionList.FLock);
  auto& list = FSessionList.FList;
  if (std::find(list.begin(), list.end(), ASession) != list.end()) return;
  AdoptSession(*ASession);
  list.push_back(std::move(ASession));
}

void TIdHTTPDefaultSessionList::ForgetSession(TIdHTTPSession* ASession) {
  TCriticalSectionGuard guard(FSessionList.FLock);
  auto& list = FSessionList.FList;
  const auto it = std::find_if(list.begin(), list.end(), [ASession](const TIdHTTPSessionPtr& s) {
    return s.get() == ASession;
  });
  if (it != list.end()) list.erase(it);
}

bool TIdHTTPDefaultSessionList::EndSession(TIdHTTPSession* ASession) {
  TCriticalSectionGuard guard(FSessionList.FLock);
  auto& list = FSessionList.FList;
  const auto it = std::find_if(list.begin(), list.end(), [ASession](const TIdHTTPSessionPtr& s) {
    return s.get() == ASession;
  });
  if (it == list.end()) return false;
  const TIdHTTPSessionPtr session = std::move(*it);
  list.erase(it);
  EndRemovedSession(*session);
  return true;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::GetSession(const String& SessionID,
                                                        const String& RemoteIP) {
  TCriticalSectionGuard guard(FSessionList.FLock);
  for (const TIdHTTPSessionPtr& session : FSessionList.FList) {
    if (!SameText(session->SessionID(), SessionID)) continue;
    if (!RemoteIP.empty() && !SameText(session->RemoteHost(), RemoteIP)) continue;
    RefreshSession(*session);
    return session;
  }
  return nullptr;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateSession(const String& RemoteIP,
                                                           const String& SessionID) {
  auto session = std::make_shared<TIdHTTPSession>(this, SessionID, RemoteIP);
  Add(session);
  return session;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(const String& RemoteIP) {
  String id;
  do {
    id = GenerateSessionID();
  } while (GetSession(id, RemoteIP));
  return CreateSession(RemoteIP, id);
}

void TIdHTTPDefaultSessionList::EndSessionsWhere(
    const std::function<bool(const TIdHTTPSession&)>& AStale) {
  auto& list = FSessionList.FList;
  for (std::size_t i = list.size(); i-- > 0;) {
    if (i >= list.size() || !AStale(*list[i])) continue;
    const TIdHTTPSessionPtr session = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    EndRemovedSession(*session);
  }
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) {
  TCriticalSectionGuard guard(FSessionList.FLock);
  EndSessionsWhere([PurgeAll](const TIdHTTPSession& s) { return PurgeAll || s.HasTimedOut(); });
}

void TIdHTTPDefaultSessionList::Clear() {
  TCriticalSectionGuard guard(FSessionList.FLock);
  EndSessionsWhere([](const TIdHTTPSession&) { return true; });
  FSessionList.FList = std::vector<TIdHTTPSessionPtr>();
  FSessionList.FList.reserve(TIdHTTPSessionThreadList::InitialCapacity);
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

void TIdHTTPSessionCleanerThread::Terminate() {
  TIdThread::Terminate();
  FWakeUp.SetEvent();
}

void TIdHTTPSessionCleanerThread::Run() {
  FWakeUp.WaitFor(PurgeInterval);
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::ThreadEnding() {
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(true);
  TIdThread::ThreadEnding();
}

}  // namespace lanvex
