// TIdTask: a unit of work run by a worker thread on a yarn: a before-run step, a run step
// repeated while it returns true, an after-run step, and a failure step. The thread calls only
// the Do* wrappers.
#pragma once

#include <memory>

#include "platform/Exception.h"
#include "thread/IdYarn.h"

namespace lanvex {

// Data the user attaches to a task; owned by the task.
class TIdTaskData {
 public:
  virtual ~TIdTaskData() = default;
};

class TIdTask {
 public:
  // AYarn is not owned.
  explicit TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}
  TIdTask(const TIdTask&) = delete;
  TIdTask& operator=(const TIdTask&) = delete;
  virtual ~TIdTask() = default;

  void DoBeforeRun() {
    FBeforeRunDone = true;
    PrepareRun();
  }
  bool DoRun() { return RunStep(); }
  void DoAfterRun() { FinishRun(); }
  void DoException(const Exception& AException) { HandleTaskException(AException); }

  bool BeforeRunDone() const { return FBeforeRunDone; }
  TIdTaskData* Data() const { return FData.get(); }
  void SetData(std::unique_ptr<TIdTaskData> AValue) { FData = std::move(AValue); }
  TIdYarn* Yarn() const { return FYarn; }

 protected:
  virtual void FinishRun() {}
  virtual void PrepareRun() {}
  virtual bool RunStep() = 0;
  virtual void HandleTaskException(const Exception& /*AException*/) {}

  bool FBeforeRunDone = false;
  std::unique_ptr<TIdTaskData> FData;
  TIdYarn* FYarn;  // not owned; the thread running the task owns it
};

}  // namespace lanvex
