// The optional idle processor: while one exists and is active, waits on the main thread are cut
// into slices and the processor runs between them. At most one exists per process; the server
// creates none, so every wait through it is then a plain sleep.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/IdBaseComponent.h"

namespace lanvex {

class TIdAntiFreezeBase : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdAntiFreezeBase() override;

 public:
  static constexpr std::int32_t Id_DefaultIdleTimeOut = 250;

  String ClassName() const override { return u"TIdAntiFreezeBase"; }

  // The idle work, on the main thread.
  virtual void Process() = 0;

  // The process-wide instance, or none.
  static TIdAntiFreezeBase* Instance() { return GInstance.load(); }
  // An instance exists, the caller is the main thread and the instance is active.
  static bool ShouldUse();
  static void DoProcess(bool AIdle = false, bool AOverride = false);
  // Sleeps ATimeout ms, in IdleTimeOut slices with DoProcess(true) between them when in use.
  static void Sleep(std::int32_t ATimeout);

  bool Active() const { return FActive.load(); }
  void SetActive(bool AValue) { FActive.store(AValue); }
  bool ApplicationHasPriority() const { return FApplicationHasPriority; }
  void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority = AValue; }
  std::int32_t IdleTimeOut() const { return FIdleTimeOut; }
  void SetIdleTimeOut(std::int32_t AValue) { FIdleTimeOut = AValue; }
  bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
  void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

 protected:
  // Outside design mode a second instance raises "Only one TIdAntiFreeze can exist per
  // application.".
  void InitializeDefaults() override;

 private:
  static inline std::atomic<TIdAntiFreezeBase*> GInstance{nullptr};

  std::atomic<bool> FActive{true};  // read by any thread through ShouldUse
  bool FApplicationHasPriority = true;
  std::int32_t FIdleTimeOut = Id_DefaultIdleTimeOut;
  bool FOnlyWhenIdle = true;
};

}  // namespace lanvex
