// Fibers: stacks of their own on which blocking-style code runs, switched by the thread that
// hosts them, so that a wait suspends one fiber instead of a whole thread. This unit switches
// (with the sanitizers told of every switch), pools the stacks, and says what runs now; where a
// fiber waits is its host's business (tcp/IdSchedulerOfFiber).
//
// Rules:
// - A fiber is resumed only by the thread that created it, never from a fiber, and it runs on
//   that thread until it ends: fibers never migrate, so thread-local state read on a fiber
//   stays that thread's.
// - Each fiber has its own record of exceptions in flight: a fiber that suspends inside a catch
//   block finds its exception there again when it resumes.
// - A fiber should not suspend while it holds a lock: another fiber of its thread that wants the
//   lock can only wait for it by yielding. The locks of platform/Sync count what a fiber holds,
//   and a host may refuse a wait with locks held (see FiberLockCheck).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "platform/Exception.h"

namespace lanvex {

class TFiber;

// A stack failure (no memory for a stack) or a fiber used against its rules.
class EFiber : public Exception {
 public:
  using Exception::Exception;
};

// A fiber waited while holding a lock, with the check switched on.
class EFiberLockHeld : public EFiber {
 public:
  using EFiber::EFiber;
};

// Who the running code is, for ownership checks (a socket's user, a re-entrant lock's holder):
// on a fiber the identity its host gave it, else the thread's own. Never 0.
using TExecutionId = std::uintptr_t;

// What a host knows of a descriptor's readiness for some events: ready (an event said so), not
// ready (the last non-blocking call found nothing) or unknown (ask the system).
enum TFiberReadiness { frUnknown, frReady, frNotReady };

// What hosts fibers: the waits a fiber's code may make, each called on the fiber that waits.
// A wait of a fiber whose work is being stopped returns early (as ready, or from Sleep).
class TFiberHost {
 public:
  TFiberHost() = default;
  TFiberHost(const TFiberHost&) = delete;
  TFiberHost& operator=(const TFiberHost&) = delete;

  // Suspends until AEvents (POLLIN, POLLOUT) may be ready on AFd, or ATimeoutMs passed
  // (negative: no limit). False when the time passed.
  virtual bool WaitDescriptor(int AFd, short AEvents, int ATimeoutMs) = 0;
  // What the host knows of AEvents (one of POLLIN, POLLOUT) on AFd; a descriptor it does not
  // follow is always unknown.
  virtual TFiberReadiness DescriptorReadiness(int AFd, short AEvents) = 0;
  // What a non-blocking call on AFd just learnt (ignored for descriptors it does not follow).
  virtual void SetDescriptorReadiness(int AFd, short AEvents, TFiberReadiness AReadiness) = 0;
  // AFd is about to be closed.
  virtual void ForgetDescriptor(int AFd) = 0;
  virtual void Sleep(std::uint32_t AMilliseconds) = 0;
  // Lets the host's other ready fibers run once, then returns.
  virtual void Yield() = 0;

 protected:
  ~TFiberHost() = default;
};

// One stack of a pool. The usable range is [Low, Low + Size); a guard page below Low faults an
// overflow.
struct TFiberStack {
  char* Low = nullptr;
  std::size_t Size = 0;
  void* SanitizerFiber = nullptr;  // the thread sanitizer's record of fibers on this stack
  bool Warm = false;               // its pages may be resident
};

// Stacks for the fibers of one thread, mapped in slabs and never unmapped while the pool lives
// (unmapping costs more than a request): a stack goes back to the pool when its fiber ends, and
// only the pages of stacks beyond the warm ones are handed back to the kernel. Not locked: one
// thread uses it. Every stack must be back before the pool goes.
class TFiberStackPool {
 public:
  // AStackSize is rounded up to whole pages.
  explicit TFiberStackPool(std::size_t AStackSize);
  ~TFiberStackPool();
  TFiberStackPool(const TFiberStackPool&) = delete;
  TFiberStackPool& operator=(const TFiberStackPool&) = delete;

  // Raises EFiber when no memory is left for a slab.
  TFiberStack* Acquire();
  void Release(TFiberStack* AStack);

  std::size_t StackSize() const { return FStackSize; }
  std::size_t InUse() const { return FInUse; }
  std::size_t Mapped() const { return FStacks.size(); }

  // Stacks kept with their pages; more free ones give their pages back when released.
  static constexpr std::size_t Id_WarmStacks = 64;
  static constexpr std::size_t Id_StacksPerSlab = 64;

 private:
  struct TSlab {
    void* Base;
    std::size_t Length;
  };
  void AddSlab();

  std::size_t FStackSize;
  std::size_t FInUse = 0;
  std::vector<TSlab> FSlabs;
  std::vector<std::unique_ptr<TFiberStack>> FStacks;
  std::vector<TFiberStack*> FFree;  // the most recently released last
};

// Whether guard pages cost no mapping of their own on this kernel (MADV_GUARD_INSTALL);
// otherwise each is an mprotect that splits its slab.
bool FiberGuardsAreMarkers();

class TFiber {
 public:
  using TBody = void (*)(void* AArgument);

  // A fiber that runs ABody(AArgument) on AStack at its first Resume. The stack stays the
  // caller's: give it back once the fiber has finished (or was never resumed). AId is the
  // identity the fiber's code has (CurrentExecutionId).
  TFiber(TFiberStack& AStack, TFiberHost* AHost, TBody ABody, void* AArgument, TExecutionId AId);
  // Only a fiber that finished or never ran may go.
  ~TFiber();
  TFiber(const TFiber&) = delete;
  TFiber& operator=(const TFiber&) = delete;

  // Runs the fiber on the calling thread until it suspends or ends; only from the thread that
  // made it, never from a fiber. Whatever escapes the body is raised here once it has ended.
  void Resume();
  // From the fiber itself: back to the caller of Resume.
  void Suspend();
  bool Finished() const { return FFinished; }
  bool Started() const { return FStarted; }

  TFiberHost* Host() const { return FHost; }
  TExecutionId Id() const { return FId; }
  TFiberStack& Stack() const { return FStack; }
  // Locks of platform/Sync held by this fiber's code now.
  int LocksHeld() const { return FLocksHeld; }

 private:
  friend struct TFiberSwitch;
  friend void NoteLockTaken();
  friend void NoteLockReleased();
  void SwitchOut();

  TFiberStack& FStack;
  TFiberHost* FHost;
  TBody FBody;
  void* FArgument;
  TExecutionId FId;
  void* FContext = nullptr;  // where the fiber continues
  void* FCaller = nullptr;   // where the resuming thread continues
  bool FStarted = false;
  bool FFinished = false;
  int FLocksHeld = 0;
  std::exception_ptr FFailure;
  // The exceptions in flight on the fiber while it is switched out (see the top of this file).
  void* FCaughtExceptions = nullptr;
  unsigned FUncaughtExceptions = 0;
  // The resuming thread's stack and sanitizer state, for the switch back.
  const void* FThreadStackLow = nullptr;
  std::size_t FThreadStackSize = 0;
  void* FThreadSanitizerFiber = nullptr;
  void* FFakeStack = nullptr;
};

namespace fiber_detail {
extern thread_local TFiber* GCurrentFiber;
}

// The fiber running on this thread now, or none.
inline TFiber* CurrentFiber() {
  return fiber_detail::GCurrentFiber;
}

TExecutionId CurrentExecutionId();
// The thread's own identity, also on a fiber.
TExecutionId CurrentThreadIdentity();

// On a fiber: lets the other fibers of its host run once; on a thread: yields the processor.
void FiberYield();

// Lock accounting of the current fiber (nothing on a thread): platform/Sync calls these.
void NoteLockTaken();
void NoteLockReleased();
// Raises EFiberLockHeld when the current fiber holds a lock and the check is on. Hosts call it
// before a wait (not before a yield).
void CheckNoLocksHeld();
// The check of CheckNoLocksHeld: on by default in builds with assertions (no NDEBUG).
bool FiberLockCheck();
void SetFiberLockCheck(bool AValue);

// The stack of the running code: the fiber's, or none (false) on a thread.
bool CurrentFiberStack(std::uintptr_t& VLow, std::size_t& VSize);

}  // namespace lanvex
