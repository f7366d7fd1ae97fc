/*
 * Sets the factory after the base defaults, so every accepted connection gets a new ownerless
 * TIdIOHandlerStack, released to the caller.
 */
#include "io/IdServerIOHandlerStack.h"

namespace lanvex {

void TIdServerIOHandlerStack::InitializeDefaults() {
  TIdServerIOHandlerSocket::InitializeDefaults();
  FIOHandlerSocketClass = [] { return CreateComponent<TIdIOHandlerStack>(nullptr); };
}

TIdIOHandler* TIdServerIOHandlerStack::MakeClientIOHandler(TIdYarn*) {
  return FIOHandlerSocketClass().release();
}

}  // namespace lanvex
