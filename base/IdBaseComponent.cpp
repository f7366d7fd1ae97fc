/*
 * Runs InitializeDefaults once construction ends, so the most-derived override applies.
 */
#include "base/IdBaseComponent.h"

namespace lanvex {

void TIdInitializerComponent::AfterConstruction() {
  TComponent::AfterConstruction();
  InitializeDefaults();
}

}  // namespace lanvex
