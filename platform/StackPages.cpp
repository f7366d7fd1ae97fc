#include "platform/StackPages.h"

#include "platform/Fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace lanvex {

namespace {

// What stays below the releasing function's frame pointer: its own locals (larger with a
// sanitizer's red zones, or unoptimised) and the system call wrapper's return address. Too
// little would zero a live frame and return into nothing; the cost of more is at most one page
// that a deeper call touched staying resident.
constexpr std::uintptr_t Id_FrameReserve = 1024;

// The stack of the calling code (its fiber's, or its thread's): its lowest address and size;
// false when unknown.
bool CurrentStack(std::uintptr_t& VLow, std::size_t& VSize) {
  if (CurrentFiberStack(VLow, VSize)) return true;
  pthread_attr_t LAttr;
  if (::pthread_getattr_np(::pthread_self(), &LAttr) != 0) return false;
  void* LLow = nullptr;
  const bool LKnown = ::pthread_attr_getstack(&LAttr, &LLow, &VSize) == 0 && LLow != nullptr;
  ::pthread_attr_destroy(&LAttr);
  VLow = reinterpret_cast<std::uintptr_t>(LLow);
  return LKnown;
}

}  // namespace

void ReleaseStackBelowCaller() {
  std::uintptr_t LLow = 0;
  std::size_t LSize = 0;
  if (!CurrentStack(LLow, LSize)) return;
  const auto LPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The real frame, not a sanitizer's fake one; the caller's frames are all above it.
  const auto LHere = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (LHere < LLow + Id_FrameReserve || LHere >= LLow + LSize) return;
  const std::uintptr_t LStart = (LLow + LPage - 1) & ~(LPage - 1);
  const std::uintptr_t LEnd = (LHere - Id_FrameReserve) & ~(LPage - 1);
  if (LEnd <= LStart) return;
  ::madvise(reinterpret_cast<void*>(LStart), LEnd - LStart, MADV_DONTNEED);
}

}  // namespace lanvex
