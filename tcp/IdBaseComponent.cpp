/*
 * Gives initializer components their defaults once base construction has finished.
 */
#include "tcp/IdBaseComponent.h"

namespace lanvex {

void TIdInitializerComponent::AfterConstruction() {
  TComponent::AfterConstruction();
  InitializeDefaults();
}

}  // namespace lanvex
