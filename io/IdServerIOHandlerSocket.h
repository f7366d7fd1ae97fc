// TIdServerIOHandlerSocket: accepts connections on a listening socket into new socket I/O
// handlers, waiting in short steps so that a stopped listener thread is noticed.
#pragma once

#include <functional>

#include "io/IdIOHandlerSocket.h"
#include "io/IdServerIOHandler.h"

namespace lanvex {

// Makes a new ownerless socket I/O handler, not opened yet.
using TIdIOHandlerSocketClass = std::function<TComponentPtr<TIdIOHandlerSocket>()>;

// Opens AIOHandler and waits on ASocket in TIdServerIOHandlerSocket::Id_AcceptWaitMs steps
// until a peer is accepted into it (returned, owned by the caller), AListenerThread is stopped
// or ASocket is shut down (nullptr; the handler is freed). AListenerThread may be nullptr (a
// worker accepting). An accept refused for lack of descriptors or memory raises its socket
// error; any other refused accept (the peer gave up first, a non-blocking socket that another
// worker emptied first) is retried.
TIdIOHandler* AcceptIntoIOHandler(TComponentPtr<TIdIOHandlerSocket> AIOHandler,
                                  TIdSocketHandle* ASocket, TIdThread* AListenerThread);

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 protected:
  using TIdServerIOHandler::TIdServerIOHandler;
  ~TIdServerIOHandlerSocket() override = default;

 public:
  // How long one wait on the listening socket lasts; bounds how late a stop is noticed.
  static constexpr int Id_AcceptWaitMs = 250;

  String ClassName() const override { return u"TIdServerIOHandlerSocket"; }

  // Waits on ASocket in Id_AcceptWaitMs steps until a peer is accepted or AListenerThread is
  // stopped (nullptr then); on a failure the prepared handler is freed and the failure passes.
  // An accept refused for lack of descriptors or memory raises its socket error; any other
  // refused accept (the peer gave up first) is retried.
  TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                       TIdYarn* AYarn) override;

  const TIdIOHandlerSocketClass& IOHandlerSocketClass() const { return FIOHandlerSocketClass; }
  void SetIOHandlerSocketClass(TIdIOHandlerSocketClass AValue) {
    FIOHandlerSocketClass = std::move(AValue);
  }

 protected:
  void InitializeDefaults() override;

  TIdIOHandlerSocketClass FIOHandlerSocketClass;
};

}  // namespace lanvex
