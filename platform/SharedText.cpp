/*
 * Each thread keeps a private copy of a text together with the stamp it was read under. A read
 * takes the lock only when the instance's stamp differs from the copy's, which happens after every
 * Set.
 */
#include "platform/SharedText.h"

#include <array>

namespace lanvex {

namespace {

struct TTextCopy {
  std::uint64_t Stamp = 0;
  String Text;
};

// A few texts are read per request; a small table keeps them from evicting each other.
constexpr std::size_t Id_CopiesPerThread = 8;

}  // namespace

TSharedText::TSharedText(String AText) : FText(std::move(AText)), FStamp(NextStamp()) {}

std::uint64_t TSharedText::NextStamp() {
  static std::atomic<std::uint64_t> LLast{0};
  return LLast.fetch_add(1, std::memory_order_relaxed) + 1;
}

String TSharedText::Get() const {
  thread_local std::array<TTextCopy, Id_CopiesPerThread> LCopies;
  const std::uint64_t LStamp = FStamp.load(std::memory_order_acquire);
  // The slot is chosen by the instance's address. Two instances sharing a slot only evict each
  // other, since their stamps never match.
  TTextCopy& LCopy =
      LCopies[(reinterpret_cast<std::uintptr_t>(this) / alignof(TSharedText)) % Id_CopiesPerThread];
  if (LCopy.Stamp != LStamp) {
    TMutexGuard LGuard(FLock);
    LCopy.Text = FText;
    LCopy.Stamp = FStamp.load(std::memory_order_relaxed);
  }
  return LCopy.Text;
}

void TSharedText::Set(const String& AValue) {
  TMutexGuard LGuard(FLock);
  FText = AValue;
  FStamp.store(NextStamp(), std::memory_order_release);
}

}  // namespace lanvex
