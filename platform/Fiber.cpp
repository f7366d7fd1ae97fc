/*
 * Switches fibers on their own stacks with boost.context, pools those stacks per thread and tracks
 * what runs now. Resume saves the thread's exception record, installs the fiber's, marks it
 * current, tells the sanitizers and jumps in. The first entry lands in Trampoline, which runs the
 * body and catches what escapes. Suspend jumps back to where Resume stands, and Resume then swaps
 * the exception records back and raises any failure. Stacks come in slabs of guarded stacks;
 * released ones stay mapped, and pages are handed back only beyond the warm count.
 */
#include "platform/Fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <cxxabi.h>
#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define LANVEX_FIBER_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define LANVEX_FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/String.h"

namespace lanvex {

namespace fiber_detail {
// Set only around the jump in Resume, so it is null whenever code runs on the thread's own stack.
thread_local TFiber* GCurrentFiber = nullptr;
}  // namespace fiber_detail

namespace {

namespace ctx = boost::context::detail;

// The C++ run time's per-thread record of exceptions being handled (libstdc++'s layout: the
// stack of caught exceptions and the count of those thrown and not yet caught).
struct TEhGlobals {
  void* CaughtExceptions;
  unsigned int UncaughtExceptions;
};

// Returns the calling thread's record; Resume swaps its contents per fiber.
TEhGlobals* EhGlobals() {
  return reinterpret_cast<TEhGlobals*>(abi::__cxa_get_globals());
}

// Linux 6.13 and later: a guard page is a marker in the page table, not a mapping of its own.
constexpr int Id_MadvGuardInstall = 102;

std::size_t PageSize() {
  static const auto LPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return LPage;
}

#if defined(NDEBUG)
constexpr bool Id_LockCheckDefault = false;
#else
constexpr bool Id_LockCheckDefault = true;
#endif
// Atomic because any thread may change the check while fibers on other threads read it.
std::atomic<bool> GFiberLockCheck{Id_LockCheckDefault};

// A thread's identity: the address of one of its thread-local objects.
thread_local char GThreadIdentity = 0;

}  // namespace

// --- Stacks ------------------------------------------------------------------------------------

bool FiberGuardsAreMarkers() {
  // Probed once per process: two pages are mapped and the guard advice is tried on the first; a
  // kernel without it fails the madvise.
  static const bool LMarkers = [] {
    const std::size_t LPage = PageSize();
    void* LProbe =
        ::mmap(nullptr, 2 * LPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (LProbe == MAP_FAILED) return false;
    const bool LResult = ::madvise(LProbe, LPage, Id_MadvGuardInstall) == 0;
    ::munmap(LProbe, 2 * LPage);
    return LResult;
  }();
  return LMarkers;
}

// Example: with 4096-byte pages, 4097 bytes round up to (4097+4095)/4096*4096 = 8192.
TFiberStackPool::TFiberStackPool(std::size_t AStackSize)
    : FStackSize((AStackSize + PageSize() - 1) / PageSize() * PageSize()) {}

TFiberStackPool::~TFiberStackPool() {
#if defined(LANVEX_FIBER_TSAN)
  for (const auto& LStack : FStacks) {
    if (LStack->SanitizerFiber != nullptr) __tsan_destroy_fiber(LStack->SanitizerFiber);
  }
#endif
  for (const TSlab& LSlab : FSlabs) ::munmap(LSlab.Base, LSlab.Length);
}

void TFiberStackPool::AddSlab() {
  const std::size_t LPage = PageSize();
  // Each stride holds a guard page followed by its stack, so the guard lies below Low, where a
  // downward-growing stack overflows.
  const std::size_t LStride = FStackSize + LPage;
  const std::size_t LLength = LStride * Id_StacksPerSlab;
  void* LBase = ::mmap(nullptr, LLength, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (LBase == MAP_FAILED) {
    // Raises with nothing added to the pool.
    throw EFiber(u"No memory for fiber stacks: " + Utf8ToString(std::strerror(errno)));
  }
  FSlabs.push_back({LBase, LLength});
  const bool LMarkers = FiberGuardsAreMarkers();
  auto* LBytes = static_cast<char*>(LBase);
  // Free stacks are taken from the back: the first of the slab goes out first.
  for (std::size_t i = Id_StacksPerSlab; i-- > 0;) {
    char* LGuard = LBytes + i * LStride;
    // An overflow must fault, not run into the stack below.
    if (!LMarkers || ::madvise(LGuard, LPage, Id_MadvGuardInstall) != 0) {
      ::mprotect(LGuard, LPage, PROT_NONE);
    }
    auto LStack = std::make_unique<TFiberStack>();
    LStack->Low = LGuard + LPage;
    LStack->Size = FStackSize;
    // FFree holds plain pointers; FStacks owns the stacks for the pool's lifetime.
    FFree.push_back(LStack.get());
    FStacks.push_back(std::move(LStack));
  }
}

TFiberStack* TFiberStackPool::Acquire() {
  if (FFree.empty()) AddSlab();
  TFiberStack* LStack = FFree.back();
  FFree.pop_back();
  ++FInUse;
#if defined(LANVEX_FIBER_TSAN)
  // The thread sanitizer's fiber is made once per stack and reused by every fiber that later takes
  // it; only the destructor frees it.
  if (LStack->SanitizerFiber == nullptr) LStack->SanitizerFiber = __tsan_create_fiber(0);
#endif
  LStack->Warm = true;
  return LStack;
}

void TFiberStackPool::Release(TFiberStack* AStack) {
#if defined(LANVEX_FIBER_ASAN)
  // Frames of the fiber that ended leave their marks in the shadow; the next one starts clean.
  ASAN_UNPOISON_MEMORY_REGION(AStack->Low, AStack->Size);
#endif
  // A stack is made cold only when at least Id_WarmStacks stacks are already free. It still goes
  // to the back, so the next Acquire hands it out first, and its pages read back as zeros.
  if (FFree.size() >= Id_WarmStacks && AStack->Warm) {
    ::madvise(AStack->Low, AStack->Size, MADV_DONTNEED);
    AStack->Warm = false;
  }
  FFree.push_back(AStack);
  --FInUse;
}

// --- Fibers ------------------------------------------------------------------------------------

TFiber::TFiber(TFiberStack& AStack, TFiberHost* AHost, TBody ABody, void* AArgument,
               TExecutionId AId)
    : FStack(AStack), FHost(AHost), FBody(ABody), FArgument(AArgument), FId(AId) {}

TFiber::~TFiber() = default;

// make_fcontext's entry point: where every fiber starts, on its own stack.
struct TFiberSwitch {
  // On the first jump, data is the fiber and fctx is where the resuming thread waits.
  static void Trampoline(ctx::transfer_t ATransfer) {
    auto* LFiber = static_cast<TFiber*>(ATransfer.data);
    LFiber->FCaller = ATransfer.fctx;
#if defined(LANVEX_FIBER_ASAN)
    // Records the thread's stack bounds, which every switch back to the thread needs.
    __sanitizer_finish_switch_fiber(nullptr, &LFiber->FThreadStackLow, &LFiber->FThreadStackSize);
#endif
    try {
      LFiber->FBody(LFiber->FArgument);
    } catch (...) {
      // Stored here and raised by Resume once the jump back arrives.
      LFiber->FFailure = std::current_exception();
    }
    // Set before the final jump so Resume sees it and raises any stored failure.
    LFiber->FFinished = true;
#if defined(LANVEX_FIBER_ASAN)
    // No fake stack to keep: the fiber never comes back.
    __sanitizer_start_switch_fiber(nullptr, LFiber->FThreadStackLow, LFiber->FThreadStackSize);
#endif
#if defined(LANVEX_FIBER_TSAN)
    __tsan_switch_to_fiber(LFiber->FThreadSanitizerFiber, 0);
#endif
    ctx::jump_fcontext(LFiber->FCaller, nullptr);
  }
};

void TFiber::Resume() {
  if (CurrentFiber() != nullptr) throw EFiber(u"A fiber cannot resume another fiber.");
  if (FFinished) throw EFiber(u"The fiber has finished.");
  if (!FStarted) {
    // The context starts at the top of the stack because the stack grows downward; it is made at
    // the first Resume.
    FContext = ctx::make_fcontext(FStack.Low + FStack.Size, FStack.Size, &TFiberSwitch::Trampoline);
    FStarted = true;
  }
  TEhGlobals* LGlobals = EhGlobals();
  // The thread's record is kept by value, and the fiber's is installed before the jump, so catch
  // blocks on the fiber find their own exceptions.
  const TEhGlobals LThreads = *LGlobals;
  LGlobals->CaughtExceptions = FCaughtExceptions;
  LGlobals->UncaughtExceptions = FUncaughtExceptions;
  fiber_detail::GCurrentFiber = this;
#if defined(LANVEX_FIBER_ASAN)
  void* LFakeStack = nullptr;
  __sanitizer_start_switch_fiber(&LFakeStack, FStack.Low, FStack.Size);
#endif
#if defined(LANVEX_FIBER_TSAN)
  FThreadSanitizerFiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(FStack.SanitizerFiber, 0);
#endif
  // At the first run this pointer reaches Trampoline; later it returns from SwitchOut's jump.
  const ctx::transfer_t LBack = ctx::jump_fcontext(FContext, this);
#if defined(LANVEX_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(LFakeStack, nullptr, nullptr);
#endif
  // The point where the fiber stopped, where the next Resume continues.
  FContext = LBack.fctx;
  fiber_detail::GCurrentFiber = nullptr;
  FCaughtExceptions = LGlobals->CaughtExceptions;
  FUncaughtExceptions = LGlobals->UncaughtExceptions;
  *LGlobals = LThreads;
  // exchange clears the failure, so it is raised only once.
  if (FFinished && FFailure) std::rethrow_exception(std::exchange(FFailure, nullptr));
}

void TFiber::Suspend() {
  if (CurrentFiber() != this) throw EFiber(u"Only the running fiber can suspend itself.");
  SwitchOut();
}

void TFiber::SwitchOut() {
#if defined(LANVEX_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&FFakeStack, FThreadStackLow, FThreadStackSize);
#endif
#if defined(LANVEX_FIBER_TSAN)
  __tsan_switch_to_fiber(FThreadSanitizerFiber, 0);
#endif
  // FCaller is refreshed because each Resume jumps from a different place on the thread's stack.
  const ctx::transfer_t LBack = ctx::jump_fcontext(FCaller, nullptr);
  FCaller = LBack.fctx;
#if defined(LANVEX_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(FFakeStack, &FThreadStackLow, &FThreadStackSize);
#endif
}

// --- What runs now -----------------------------------------------------------------------------

TExecutionId CurrentExecutionId() {
  if (const TFiber* LFiber = CurrentFiber()) return LFiber->Id();
  return CurrentThreadIdentity();
}

TExecutionId CurrentThreadIdentity() {
  // The address of a thread-local object differs between live threads and is never 0.
  return reinterpret_cast<TExecutionId>(&GThreadIdentity);
}

void FiberYield() {
  if (TFiber* LFiber = CurrentFiber()) {
    LFiber->Host()->Yield();
  } else {
    std::this_thread::yield();
  }
}

void NoteLockTaken() {
  if (TFiber* LFiber = CurrentFiber()) ++LFiber->FLocksHeld;
}

void NoteLockReleased() {
  if (TFiber* LFiber = CurrentFiber()) --LFiber->FLocksHeld;
}

void CheckNoLocksHeld() {
  const TFiber* LFiber = CurrentFiber();
  // Nothing is raised off a fiber, when no lock is held or when the check is off.
  if (LFiber == nullptr || LFiber->LocksHeld() <= 0 || !GFiberLockCheck.load()) return;
  throw EFiberLockHeld(u"A fiber waited while holding " + IntToStr(LFiber->LocksHeld()) +
                       u" lock(s): another fiber of its thread that wants one cannot run.");
}

bool FiberLockCheck() {
  return GFiberLockCheck.load();
}

void SetFiberLockCheck(bool AValue) {
  GFiberLockCheck.store(AValue);
}

// Reports the fiber's usable range [Low, Low + Size).
bool CurrentFiberStack(std::uintptr_t& VLow, std::size_t& VSize) {
  const TFiber* LFiber = CurrentFiber();
  if (LFiber == nullptr) return false;
  VLow = reinterpret_cast<std::uintptr_t>(LFiber->Stack().Low);
  VSize = LFiber->Stack().Size;
  return true;
}

}  // namespace lanvex
