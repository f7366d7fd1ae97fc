// A text that every request reads and that is seldom set (a default header value, the answer's
// message): readers keep a copy per thread until it is set again, so that a read writes no memory
// that other threads use. A lock taken on every read moved its cache line between the cores.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/String.h"
#include "platform/Sync.h"

namespace lanvex {

class TSharedText {
 public:
  explicit TSharedText(String AText = String());
  TSharedText(const TSharedText&) = delete;
  TSharedText& operator=(const TSharedText&) = delete;

  String Get() const;
  void Set(const String& AValue);

 private:
  // Unique over the process's life: an instance's stamp changes on every Set, and no two
  // instances share one, so a thread's copy is valid exactly while the stamps match.
  static std::uint64_t NextStamp();

  mutable TMutex FLock;
  String FText GUARDED_BY(FLock);
  std::atomic<std::uint64_t> FStamp;
};

}  // namespace lanvex
