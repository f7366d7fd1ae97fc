// Clean-up that runs on every way out of a scope: a guard that calls its callable at scope exit
// unless dismissed, and an owned POSIX file descriptor that is closed exactly once.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace lanvex {

// Runs the callable when the scope ends, whether it ends normally or by an exception. On the
// normal way out a failing clean-up propagates as usual; while another exception unwinds the
// scope, the clean-up's own failure is dropped and the failure in flight is the one reported
// (throwing from the destructor then would end the process).
// A guard whose clean-up may throw is for locals only: as a member, in a container or on the
// heap, its throwing destructor would run inside another destructor, which must not throw.
template <class F>
class TScopeGuard {
 public:
  explicit TScopeGuard(F AClean) noexcept(std::is_nothrow_move_constructible_v<F>)
      : FClean(std::move(AClean)), FUncaught(std::uncaught_exceptions()) {}
  TScopeGuard(TScopeGuard&& AOther) noexcept(std::is_nothrow_move_constructible_v<F>)
      : FClean(std::move(AOther.FClean)),
        FUncaught(AOther.FUncaught),
        FActive(std::exchange(AOther.FActive, false)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  TScopeGuard& operator=(TScopeGuard&&) = delete;

  ~TScopeGuard() noexcept(false) {
    if (!FActive) return;
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FClean();
      } catch (...) {
      }
    } else {
      FClean();
    }
  }

  // The work succeeded in a way that needs no clean-up: the callable will not run.
  void Dismiss() noexcept { FActive = false; }

 private:
  F FClean;
  int FUncaught;
  bool FActive = true;
};

// Owns a POSIX file descriptor (a socket, a pipe end) and closes it once; -1 owns nothing.
class TFileDescriptor {
 public:
  TFileDescriptor() noexcept = default;
  explicit TFileDescriptor(int AFd) noexcept : FFd(AFd) {}
  TFileDescriptor(TFileDescriptor&& AOther) noexcept : FFd(AOther.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& AOther) noexcept {
    if (this != &AOther) Reset(AOther.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() { Reset(); }

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }

  // The caller owns the descriptor from now on.
  int Release() noexcept { return std::exchange(FFd, -1); }

  // Closes what is owned (errors from close() have no remedy: the descriptor is gone either way).
  void Reset(int AFd = -1) noexcept {
    const int LOld = std::exchange(FFd, AFd);
    if (LOld >= 0) ::close(LOld);
  }

 private:
  int FFd = -1;
};

}  // namespace lanvex
