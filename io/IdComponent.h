// The component with status and work-progress events. Every such component holds a usage
// reference on the shared socket stack from its initialisation to its destruction, so the
// stack exists while any component does.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "base/IdBaseComponent.h"

namespace lanvex {

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

enum TWorkMode { wmRead, wmWrite };

using TIdStatusEvent =
    std::function<void(TComponent* ASender, TIdStatus AStatus, const String& AStatusText)>;
using TWorkEvent =
    std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TComponent* ASender, TWorkMode AWorkMode, std::int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TComponent* ASender, TWorkMode AWorkMode)>;

// The status texts, format patterns in the order of TIdStatus.
String StatusText(TIdStatus AStatus);

// Work counters are not locked: they belong to the thread doing the I/O.
class TIdComponent : public TIdBaseComponent {
 protected:
  using TIdBaseComponent::TIdBaseComponent;
  ~TIdComponent() override;

 public:
  String ClassName() const override { return u"TIdComponent"; }

  // Forwarded to WorkTarget when it is set. Nested calls per mode fire OnWorkBegin and
  // OnWorkEnd only at the outermost level; DoWork outside a BeginWork changes nothing.
  virtual void BeginWork(TWorkMode AWorkMode, std::int64_t ASize = 0);
  virtual void DoWork(TWorkMode AWorkMode, std::int64_t ACount);
  virtual void EndWork(TWorkMode AWorkMode);

  // Not owned; cleared when that component is destroyed.
  TIdComponent* WorkTarget() const { return FWorkTarget; }
  void SetWorkTarget(TIdComponent* AValue);

  const TIdStatusEvent& OnStatus() const { return FOnStatus; }
  void SetOnStatus(TIdStatusEvent AValue) { FOnStatus = std::move(AValue); }
  const TWorkEvent& OnWork() const { return FOnWork; }
  void SetOnWork(TWorkEvent AValue) { FOnWork = std::move(AValue); }
  const TWorkBeginEvent& OnWorkBegin() const { return FOnWorkBegin; }
  void SetOnWorkBegin(TWorkBeginEvent AValue) { FOnWorkBegin = std::move(AValue); }
  const TWorkEndEvent& OnWorkEnd() const { return FOnWorkEnd; }
  void SetOnWorkEnd(TWorkEndEvent AValue) { FOnWorkEnd = std::move(AValue); }

 protected:
  void InitializeDefaults() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // Fires OnStatus with the status's text formatted with one empty argument, or with AArgs.
  void ReportStatus(TIdStatus AStatus);
  void ReportStatus(TIdStatus AStatus, std::initializer_list<FormatArgHelper> AArgs);

 private:
  struct TWorkInfo {
    std::int64_t Current = 0;
    std::int64_t Max = 0;
    std::int32_t Level = 0;
  };

  TIdStatusEvent FOnStatus;
  TWorkEvent FOnWork;
  TWorkBeginEvent FOnWorkBegin;
  TWorkEndEvent FOnWorkEnd;
  TWorkInfo FWorkInfos[2];
  TComponentRef<TIdComponent> FWorkTarget;
  bool FStackReferenced = false;  // the usage reference was taken
};

}  // namespace lanvex
