// The bases of every network component: two-stage construction (the constructor only creates
// the object; the virtual InitializeDefaults sets defaults and owned parts afterwards) and the
// component set's version text.
#pragma once

#include "platform/Classes.h"

namespace lanvex {

inline constexpr char16_t Id_Version[] = u"0.1.0";

// Create with CreateComponent<T>(owner): AfterConstruction runs InitializeDefaults once the
// object is whole, so the most-derived override runs. With or without an owner (nullptr) the
// object is the same. No constructor of a component base takes no argument: a subclass would
// get a public default constructor of its own.
class TIdInitializerComponent : public TComponent {
 protected:
  friend class TComponentLifetime;
  explicit TIdInitializerComponent(TComponent* AOwner) : TComponent(AOwner) {}
  ~TIdInitializerComponent() override = default;

 public:
  void AfterConstruction() override;
  String ClassName() const override { return u"TIdInitializerComponent"; }

 protected:
  // Sets defaults and creates owned parts; overrides call the inherited one first.
  virtual void InitializeDefaults() {}
};

class TIdBaseComponent : public TIdInitializerComponent {
 protected:
  using TIdInitializerComponent::TIdInitializerComponent;
  ~TIdBaseComponent() override = default;

 public:
  String ClassName() const override { return u"TIdBaseComponent"; }
  static String Version() { return Id_Version; }
};

}  // namespace lanvex
