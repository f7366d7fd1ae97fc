#include "io/IdServerIOHandlerSocket.h"

#include "stack/IdStack.h"
#include "thread/IdThread.h"

namespace lanvex {

namespace {

bool IsResourceShortage(int AError) {
  return AError == Id_WSAEMFILE || AError == Id_WSAENOBUFS;
}

}  // namespace

void TIdServerIOHandlerSocket::InitializeDefaults() {
  TIdServerIOHandler::InitializeDefaults();
  FIOHandlerSocketClass = [] { return CreateComponent<TIdIOHandlerSocket>(nullptr); };
}

TIdIOHandler* AcceptIntoIOHandler(TComponentPtr<TIdIOHandlerSocket> AIOHandler,
                                  TIdSocketHandle* ASocket, TIdThread* AListenerThread) {
  AIOHandler->Open();
  while (AListenerThread == nullptr || !AListenerThread->Stopped()) {
    if (!ASocket->Select(TIdServerIOHandlerSocket::Id_AcceptWaitMs)) continue;
    if (AIOHandler->Binding()->Accept(*ASocket)) {
      AIOHandler->AfterAccept();
      return AIOHandler.release();
    }
    // The pending peer stays queued while descriptors or memory run short, so the listening
    // socket stays readable: retrying here would spin without end and nobody would hear of it.
    const int LError = GStack().WSGetLastError();
    if (IsResourceShortage(LError)) GStack().RaiseSocketError(LError);
    // Shut down: it no longer listens, and stays readable (retrying would spin).
    if (LError == Id_WSAEINVAL) break;
  }
  return nullptr;
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdThread* AListenerThread,
                                               TIdYarn*) {
  return AcceptIntoIOHandler(FIOHandlerSocketClass(), ASocket, AListenerThread);
}

}  // namespace lanvex
