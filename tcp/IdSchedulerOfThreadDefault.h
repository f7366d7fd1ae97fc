// TIdSchedulerOfThreadDefault: one new worker thread per yarn, freed when its task ends; no pool.
#pragma once

#include "tcp/IdSchedulerOfThread.h"

namespace lanvex {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 protected:
  using TIdSchedulerOfThread::TIdSchedulerOfThread;
  ~TIdSchedulerOfThreadDefault() override = default;

 public:
  String ClassName() const override { return u"TIdSchedulerOfThreadDefault"; }

  // A new suspended worker thread with its yarn, listed in ActiveYarns.
  TIdYarn* AcquireYarn() override;
  // Takes the yarn out of the list and detaches its thread under the ActiveYarns lock, then
  // terminates the thread: on the thread itself it frees itself after its body; from another
  // thread it is resumed, waited for and freed here.
  void ReleaseYarn(TIdYarn* AYarn) override;
  TIdThreadWithTask* NewThread() override { return TIdSchedulerOfThread::NewThread(); }
};

}  // namespace lanvex
