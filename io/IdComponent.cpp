/*
 * Supplies the status texts and the work-progress bookkeeping of TIdComponent. BeginWork, DoWork
 * and EndWork either forward to a set work target or update a per-mode record of nesting depth,
 * running total and maximum. The begin and end events fire only at the outermost level of each
 * mode. A status report formats the text for its status code and hands it to OnStatus.
 */
#include "io/IdComponent.h"

#include "stack/IdStack.h"

namespace lanvex {

String StatusText(TIdStatus AStatus) {
  static constexpr const char16_t* LTexts[] = {u"Resolving hostname %s.",
                                               u"Connecting to %s.",
                                               u"Connected.",
                                               u"Disconnecting.",
                                               u"Disconnected.",
                                               u"%s",
                                               u"%s",
                                               u"%s",
                                               u"%s"};
  // The table is indexed by the enum value, so its order must match TIdStatus. The last four
  // entries pass their single argument through unchanged.
  return LTexts[AStatus];
}

// The platform component's destruction tells the work target to drop its link.
TIdComponent::~TIdComponent() {
  // Releases the stack reference only if InitializeDefaults took it.
  if (FStackReferenced) TIdStack::DecUsage();
}

void TIdComponent::InitializeDefaults() {
  TIdBaseComponent::InitializeDefaults();
  TIdStack::IncUsage();
  FStackReferenced = true;
}

void TIdComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdBaseComponent::Notification(AComponent, AOperation);
  FWorkTarget.Removed(AComponent, AOperation);
}

void TIdComponent::SetWorkTarget(TIdComponent* AValue) {
  FWorkTarget.Set(this, AValue);
}

void TIdComponent::ReportStatus(TIdStatus AStatus) {
  // Supplies one empty argument so the patterns containing %s still format.
  ReportStatus(AStatus, {String()});
}

void TIdComponent::ReportStatus(TIdStatus AStatus, std::initializer_list<FormatArgHelper> AArgs) {
  if (FOnStatus) FOnStatus(this, AStatus, Format(StatusText(AStatus), AArgs));
}

void TIdComponent::BeginWork(TWorkMode AWorkMode, std::int64_t ASize) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->BeginWork(AWorkMode, ASize);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  // Only the outermost BeginWork resets Current and records Max; nested calls just raise Level.
  if (++LInfo.Level == 1) {
    LInfo.Max = ASize;
    LInfo.Current = 0;
    if (FOnWorkBegin) FOnWorkBegin(this, AWorkMode, ASize);
  }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, std::int64_t ACount) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->DoWork(AWorkMode, ACount);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  if (LInfo.Level < 1) return;
  LInfo.Current += ACount;
  // OnWork receives the running total, not the increment: DoWork with 100 and then 50 reports 100
  // and then 150.
  if (FOnWork) FOnWork(this, AWorkMode, LInfo.Current);
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
  if (FWorkTarget != nullptr) {
    FWorkTarget->EndWork(AWorkMode);
    return;
  }
  TWorkInfo& LInfo = FWorkInfos[AWorkMode];
  // The end event fires on the call that closes the outermost level, before Level drops to 0.
  if (LInfo.Level == 1 && FOnWorkEnd) FOnWorkEnd(this, AWorkMode);
  --LInfo.Level;
}

}  // namespace lanvex
