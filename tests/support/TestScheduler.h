// Which scheduler the servers of a test run with. The library's default (a thread of its own
// for each connection) unless the environment says LANVEX_TEST_SCHEDULER=fiber; CTest runs every
// suite that starts servers both ways (the copies registered with the label "fiber").
#pragma once

#include <cstdlib>
#include <string_view>

#include "tcp/IdCustomTCPServer.h"
#include "tcp/IdSchedulerOfFiber.h"

namespace lanvex::testing {

inline bool TestWithFibers() {
  const char* LValue = std::getenv("LANVEX_TEST_SCHEDULER");
  return LValue != nullptr && std::string_view(LValue) == "fiber";
}

// Gives AServer (inactive) a scheduler of fibers it owns when the run asks for one; leaves it
// alone otherwise, so the server makes its own default scheduler at activation.
inline void UseTestScheduler(TIdCustomTCPServer& AServer) {
  if (!TestWithFibers() || AServer.Scheduler() != nullptr) return;
  auto* LScheduler = CreateComponent<TIdSchedulerOfFiber>(&AServer);
  // Two workers even on one processor, so that pinning to a worker is seen.
  LScheduler->SetWorkerCount(2);
  AServer.SetScheduler(LScheduler);
}

// For tests of the listener threads themselves: a scheduler of fibers (which accepts in its
// workers by default) leaves accepting to them.
inline void UseListenerThreads(TIdCustomTCPServer& AServer) {
  if (auto* LFibers = dynamic_cast<TIdSchedulerOfFiber*>(AServer.Scheduler())) {
    LFibers->SetAcceptInWorkers(false);
  }
}

}  // namespace lanvex::testing
