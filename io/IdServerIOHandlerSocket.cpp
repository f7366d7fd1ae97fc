#include "io/IdServerIOHandlerSocket.h"

#include "tcp/IdThread.h"

namespace lanvex {

void TIdServerIOHandlerSocket::InitializeDefaults() {
  TIdServerIOHandler::InitializeDefaults();
  FIOHandlerSocketClass = [] { return CreateComponent<TIdIOHandlerSocket>(nullptr); };
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                               TIdYarn*) {
  TComponentPtr<TIdIOHandlerSocket> LIOHandler(FIOHandlerSocketClass());
  LIOHandler->Open();
  while (AListenerThread == nullptr || !AListenerThread->Stopped()) {
    if (ASocket->Select(Id_AcceptWaitMs) && LIOHandler->Binding()->Accept(ASocket->Handle())) {
      LIOHandler->AfterAccept();
      return LIOHandler.release();
    }
  }
  return nullptr;
}

}  // namespace lanvex
