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
  TComponentPtr<TIdHTTPServer> server = CreateComponent<TIdHTTPServer>(nullptr);
  auto* connection = CreateComponent<TIdTCPConnection>(server.get());
  Free(connection);
  auto other = CreateComponent<TIdTCPConnection>(nullptr);
  Free(other);
  server.reset(CreateComponent<TIdHTTPServer>(nullptr));
  auto inheriting = CreateComponent<TInheritingServer>(nullptr);
  Free(CreateComponent<TOwnConstructorServer>(inheriting.get(), 10));
  const std::unique_ptr<TIdHTTPRequestInfo> request = CreateHeaderInfo<TIdHTTPRequestInfo>(nullptr);
  const auto response = CreateHeaderInfo<TIdHTTPResponseInfo>(nullptr, request.get(), nullptr);
}

#ifdef LIFETIME_REFUSED
void DeleteOfAnOwnerlessComponent() {
  auto server = CreateComponent<TIdHTTPServer>(nullptr);
  delete server.release();  // refused: skips BeforeDestruction (an active server crashes)
}

void DeleteOfAnOwnedComponent(TComponent* AOwner) {
  auto* connection = CreateComponent<TIdTCPConnection>(AOwner);
  delete connection;  // refused: the owner would free it again
}

void DeleteThroughTheBase() {
  TComponent* component = CreateComponent<TIdTCPConnection>(nullptr).release();
  delete component;  // refused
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
  TIdTCPConnection* connection = CreateComponent<TIdTCPConnection>(nullptr);  // refused: leaks
  static_cast<void>(connection);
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
