// A component comes only from CreateComponent and goes only through Free, its owner or its
// owning pointer. Without LIFETIME_REFUSED this file is the allowed pattern and must compile
// (so a broken include path cannot pass for a refusal); with it, every line marked "refused"
// must be an error of its own.
#include "http/IdCustomHTTPServer.h"
#include "tcp/IdTCPConnection.h"

namespace lanvex {

void Allowed() {
  TComponentPtr<TIdHTTPServer> server = CreateComponent<TIdHTTPServer>(nullptr);
  auto* connection = CreateComponent<TIdTCPConnection>(server.get());
  Free(connection);
  auto other = CreateComponent<TIdTCPConnection>(nullptr);
  Free(other);
  server.reset(CreateComponent<TIdHTTPServer>(nullptr));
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

void AnOwnerlessComponentHeldRaw() {
  TIdTCPConnection* connection = CreateComponent<TIdTCPConnection>(nullptr);  // refused: leaks
  static_cast<void>(connection);
}
#endif

}  // namespace lanvex
