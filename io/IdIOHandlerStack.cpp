#include "io/IdIOHandlerStack.h"

namespace lanvex {

bool TIdIOHandlerStack::Connected() {
  try {
    FillInputBuffer(false, 0, false);
  } catch (const EIdException&) {
    // Shut down by another thread meanwhile: a question about the state must not raise.
    if (BindingAllocated()) throw;
  }
  return TIdIOHandlerSocket::Connected();
}

void EnsureDefaultIOHandlerStack() {
  static const bool LRegistered = (TIdIOHandler::SetDefaultClass<TIdIOHandlerStack>(), true);
  (void)LRegistered;
}

namespace {
[[maybe_unused]] const bool Id_DefaultRegisteredAtLoad = (EnsureDefaultIOHandlerStack(), true);
}  // namespace

}  // namespace lanvex
