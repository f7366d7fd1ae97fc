// TMaybeOwned: an object that its holder owns or only refers to, as a flag of the holder's API
// decides at run time (a response's FreeContentStream, a context's OwnsConnection). Pointer and
// flag live in one place, so an owned object is freed once, by the holder, on every way out.
#pragma once

#include <memory>
#include <utility>

namespace lanvex {

// Frees the object it holds while Owned is set: when another replaces it, on Reset and when the
// holder goes. Release hands the object on without freeing it. Owned is the holder's setting,
// not the object's: it stays as it is when another object is taken. TFree frees one object
// (delete by default; TComponentDeleter for components).
template <class T, class TFree = std::default_delete<T>>
class TMaybeOwned {
 public:
  explicit TMaybeOwned(bool AOwned, T* AObject = nullptr) noexcept
      : FObject(AObject), FOwned(AOwned) {}
  TMaybeOwned(const TMaybeOwned&) = delete;
  TMaybeOwned& operator=(const TMaybeOwned&) = delete;
  ~TMaybeOwned() { Reset(); }

  T* Get() const noexcept { return FObject; }
  T* operator->() const noexcept { return FObject; }
  T& operator*() const noexcept { return *FObject; }
  bool Owned() const noexcept { return FOwned; }
  void SetOwned(bool AValue) noexcept { FOwned = AValue; }

  // Frees the object held when it is owned (and is not AObject itself), then holds AObject.
  void Reset(T* AObject = nullptr) {
    T* LOld = std::exchange(FObject, AObject);
    if (FOwned && LOld != nullptr && LOld != AObject) TFree()(LOld);
  }
  // The caller decides about the object from now on; nothing is freed.
  [[nodiscard]] T* Release() noexcept { return std::exchange(FObject, nullptr); }
  // Holds AObject in place of the object held, which is handed back and not freed: for a
  // setter whose contract leaves the old object to its caller.
  T* Replace(T* AObject) noexcept { return std::exchange(FObject, AObject); }

 private:
  T* FObject;
  bool FOwned;
};

}  // namespace lanvex
