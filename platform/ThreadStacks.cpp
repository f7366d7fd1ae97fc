#include "platform/ThreadStacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/Thread.h"

namespace lanvex {
namespace {

// How long the exit waits for announced threads to retire.
constexpr int Id_MaxRetireWaitMs = 2000;

std::size_t PageSize() {
  static const std::size_t LSize = [] {
    const long LPage = ::sysconf(_SC_PAGESIZE);
    return LPage > 0 ? static_cast<std::size_t>(LPage) : std::size_t{4096};
  }();
  return LSize;
}

void UnmapStack(TThreadStack AStack) {
  // The guard page sits just below the usable stack.
  ::munmap(static_cast<char*>(AStack.Base) - PageSize(), AStack.Size + PageSize());
}

class TStackCache {
 public:
  TThreadStack Acquire(std::size_t ASize) {
    {
      TMutexGuard LGuard(FMutex);
      JoinEndedLocked(false);
      for (std::size_t i = FFree.size(); i-- > 0;) {
        if (FFree[i].Size == ASize) {
          const TThreadStack LStack = FFree[i];
          FFree.erase(FFree.begin() + static_cast<std::ptrdiff_t>(i));
          return LStack;
        }
      }
    }
    return Map(ASize);
  }

  void Release(TThreadStack AStack) {
    if (!AStack) return;
    TMutexGuard LGuard(FMutex);
    KeepLocked(AStack);
  }

  void Retire(pthread_t AThread, TThreadStack AStack) {
    TMutexGuard LGuard(FMutex);
    FRetired.push_back({AThread, AStack});
    FAnnounced.fetch_sub(1);
    if (FRetired.size() > Id_MaxRetiredThreadStacks) JoinEndedLocked(true);
  }

  void Announce() { FAnnounced.fetch_add(1); }
  void Withdraw() { FAnnounced.fetch_sub(1); }

  std::size_t FreeCount() {
    TMutexGuard LGuard(FMutex);
    return FFree.size();
  }

  std::size_t RetiredCount() {
    TMutexGuard LGuard(FMutex);
    return FRetired.size();
  }

  void JoinRetired() {
    // Announced threads are past their bodies; they retire within moments.
    for (int LWaited = 0; FAnnounced.load() > 0 && LWaited < Id_MaxRetireWaitMs; ++LWaited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TMutexGuard LGuard(FMutex);
    for (const TRetired& LRetired : FRetired) {
      if (::pthread_join(LRetired.Thread, nullptr) == 0) KeepLocked(LRetired.Stack);
    }
    FRetired.clear();
  }

  void ReleaseFree() {
    JoinRetired();
    std::vector<TThreadStack> LFree;
    {
      TMutexGuard LGuard(FMutex);
      LFree.swap(FFree);
    }
    for (const TThreadStack& LStack : LFree) UnmapStack(LStack);
  }

  // Around fork: the child must not inherit the lock held by another thread, nor retired
  // threads: glibc has already written off every other thread in the child, so joining one
  // there would corrupt its lists. They are joined before the fork instead (so that the
  // sanitizer does not count them as leaked in the child); one that retires during the fork
  // is forgotten in the child.
  void BeforeFork() ACQUIRE(FMutex) {
    JoinRetired();
    FMutex.Lock();
  }
  void AfterForkInParent() RELEASE(FMutex) { FMutex.Unlock(); }
  void AfterForkInChild() RELEASE(FMutex) {
    FRetired.clear();
    FAnnounced.store(0);  // the announcing threads stayed in the parent
    FMutex.Unlock();
  }

 private:
  struct TRetired {
    pthread_t Thread;
    TThreadStack Stack;
  };

  static TThreadStack Map(std::size_t ASize) {
    const std::size_t LGuard = PageSize();
    void* LBlock = ::mmap(nullptr, ASize + LGuard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (LBlock == MAP_FAILED) {
      throw EThread(Format(u"Thread creation error: %s", {Utf8ToString(std::strerror(errno))}));
    }
    // An overflow must fault, not run into the neighbouring mapping.
    ::mprotect(LBlock, LGuard, PROT_NONE);
    return {static_cast<char*>(LBlock) + LGuard, ASize};
  }

  void KeepLocked(TThreadStack AStack) REQUIRES(FMutex) {
    if (FFree.size() < Id_MaxFreeThreadStacks) {
      FFree.push_back(AStack);
    } else {
      UnmapStack(AStack);
    }
  }

  // Joins the retired threads that have ended; with AOldest also the oldest one beyond the
  // limit, waiting for it (it has retired its stack, so it is past its body and about to end).
  void JoinEndedLocked(bool AOldest) REQUIRES(FMutex) {
    std::size_t LKept = 0;
    for (std::size_t i = 0; i < FRetired.size(); ++i) {
      const bool LWait = AOldest && i + Id_MaxRetiredThreadStacks < FRetired.size();
      const int LRc = LWait ? ::pthread_join(FRetired[i].Thread, nullptr)
                            : ::pthread_tryjoin_np(FRetired[i].Thread, nullptr);
      if (LRc == 0) {
        KeepLocked(FRetired[i].Stack);
      } else {
        FRetired[LKept++] = FRetired[i];
      }
    }
    FRetired.resize(LKept);
  }

  TMutex FMutex;
  std::atomic<int> FAnnounced{0};
  std::vector<TThreadStack> FFree GUARDED_BY(FMutex);
  std::vector<TRetired> FRetired GUARDED_BY(FMutex);
};

// Never destroyed: self-freeing threads may still retire stacks while the process exits.
TStackCache& Cache() {
  static auto* LCache = [] {
    auto* LCreated = new TStackCache;
    // The first handler takes the lock and the other two give it back, which the analysis
    // cannot follow across functions.
    ::pthread_atfork([]() NO_THREAD_SAFETY_ANALYSIS { Cache().BeforeFork(); },
                     []() NO_THREAD_SAFETY_ANALYSIS { Cache().AfterForkInParent(); },
                     []() NO_THREAD_SAFETY_ANALYSIS { Cache().AfterForkInChild(); });
    return LCreated;
  }();
  return *LCache;
}

// Registered while the library initialises, so it runs late at exit, after main's objects.
struct TJoinRetiredAtExit {
  TJoinRetiredAtExit() { Cache(); }
  ~TJoinRetiredAtExit() { JoinRetiredThreads(); }
};
const TJoinRetiredAtExit Id_JoinRetiredAtExit;

}  // namespace

TThreadStack AcquireThreadStack(std::size_t ASize) {
  const std::size_t LPage = PageSize();
  const auto LLeast = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t LSize = ASize < LLeast ? LLeast : ASize;
  LSize = (LSize + LPage - 1) / LPage * LPage;
  return Cache().Acquire(LSize);
}

void ReleaseThreadStack(TThreadStack AStack) {
  Cache().Release(AStack);
}

void RetireThreadStack(pthread_t AThread, TThreadStack AStack) {
  Cache().Retire(AThread, AStack);
}

void AnnounceRetire() {
  Cache().Announce();
}

void WithdrawRetire() {
  Cache().Withdraw();
}

void JoinRetiredThreads() {
  Cache().JoinRetired();
}

void ReleaseFreeThreadStacks() {
  Cache().ReleaseFree();
}

std::size_t CachedThreadStackCount() {
  return Cache().FreeCount();
}

std::size_t RetiredThreadStackCount() {
  return Cache().RetiredCount();
}

}  // namespace lanvex
