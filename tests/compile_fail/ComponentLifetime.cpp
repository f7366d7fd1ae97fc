// A component comes only from CreateComponent and goes only through Free, its owner or its
// owning pointer; a header record comes only from CreateHeaderInfo. Without LIFETIME_REFUSED
// this file is the allowed pattern and must compile (so a broken include path cannot pass for
// a refusal); with it, every line marked "refused" must be an error of its own.
#include <memory>

#include "http/IdCustomHTTPServer.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {

// A subclass as every one is written: constructors and destructor protected.
class TInheritingServer : public TIdHTTPServer {
 protected:
  using TIdHTTPServer::TIdHTTPServer;
  ~TInheritingServer() override = default;
};

class TOwnConstructorServer : public TIdHTTPServer {
 protected:
  friend class TComponentLifetime;
  TOwnConstructorServer(TComponent* AOwner, int ALimit) : TIdHTTPServer(AOwner), FLimit(ALimit) {}
  ~TOwnConstructorServer() override = default;

 public:
  int Limit() const { return FLimit; }

 private:
  int FLimit;
};

void Allowed() {
  TComponentPtr<TIdHTTPServer> LServer = CreateComponent<TIdHTTPServer>(nullptr);
  auto* LConnection = CreateComponent<TIdTCPConnection>(LServer.get());
  Free(LConnection);
  auto LOther = CreateComponent<TIdTCPConnection>(nullptr);
  Free(LOther);
  LServer.reset(CreateComponent<TIdHTTPServer>(nullptr));
  auto LInheriting = CreateComponent<TInheritingServer>(nullptr);
  Free(CreateComponent<TOwnConstructorServer>(LInheriting.get(), 10));
  const auto LRequest = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  const auto LResponse = CreateHeaderInfo<TIdHTTPResponseInfo>(nullptr, LRequest.get(), nullptr);
}

#ifdef LIFETIME_REFUSED
void DeleteOfAnOwnerlessComponent() {
  auto LServer = CreateComponent<TIdHTTPServer>(nullptr);
  delete LServer.release();  // refused: skips BeforeDestruction (an active server crashes)
}

void DeleteOfAnOwnedComponent(TComponent* AOwner) {
  auto* LConnection = CreateComponent<TIdTCPConnection>(AOwner);
  delete LConnection;  // refused: the owner would free it again
}

void DeleteThroughTheBase() {
  TComponent* LComponent = CreateComponent<TIdTCPConnection>(nullptr).release();
  delete LComponent;  // refused
}

void AComponentOnTheStack() {
  TIdHTTPServer server(nullptr);  // refused: skips AfterConstruction (no defaults)
}

void NewOfAComponent() {
  static_cast<void>(new TIdTCPConnection(nullptr));  // refused: no AfterConstruction either
}

void NewOfAComponentWithoutArguments() {
  static_cast<void>(new TIdHTTPServer());  // refused: no base has a default constructor
}

void AnOwnerlessComponentHeldRaw() {
  TIdTCPConnection* LConnection = CreateComponent<TIdTCPConnection>(nullptr);  // refused: leaks
  static_cast<void>(LConnection);
}

// Declares no destructor, so it has a public one: delete would skip BeforeDestruction.
class TNoDestructorServer : public TIdHTTPServer {
 protected:
  using TIdHTTPServer::TIdHTTPServer;
};

void ASubclassWithoutADeclaredDestructor() {
  static_cast<void>(CreateComponent<TNoDestructorServer>(nullptr));  // refused
}

// A public constructor: new would skip AfterConstruction.
class TPublicConstructorServer : public TIdHTTPServer {
 public:
  explicit TPublicConstructorServer(TComponent* AOwner) : TIdHTTPServer(AOwner) {}

 protected:
  ~TPublicConstructorServer() override = default;
};

void ASubclassWithAPublicConstructor() {
  static_cast<void>(CreateComponent<TPublicConstructorServer>(nullptr));  // refused
}

void AHeaderRecordOnTheStack() {
  TIdHTTPRequestInfo request(nullptr);  // refused: skips the most-derived Clear
}

void AHeaderRecordFromMakeUnique() {
  static_cast<void>(std::make_unique<TIdRequestHeaderInfo>(nullptr));  // refused
}
#endif

}  // namespace lanvex
