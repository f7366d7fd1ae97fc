// The object model the system is written against: persistent objects that copy themselves
// (TPersistent), lists of text lines with name/value access (TStrings, TStringList),
// collections that own their items (TCollection, TCollectionItem) and components with an owner
// tree and removal notifications (TComponent). Ownership rules are stated at each class.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/String.h"

namespace lanvex {

// Index or capacity out of range in a string list.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// An object that can copy another one's state. Assign asks the source to copy itself into this
// object (AssignTo) when this class does not know the source; the base AssignTo fails with
// "Cannot assign a <source class> to a <target class>".
class TComponent;

class TPersistent {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;
  virtual ~TPersistent() = default;

  virtual void Assign(const TPersistent* ASource);
  // The name of the most-derived class without its namespace, for failure messages.
  virtual String ClassName() const;
  // The object this one belongs to (a collection's owner, an item's collection), if any; with
  // AsComponent, it lets a record find its component without a cast per step.
  virtual TPersistent* GetOwner() const { return nullptr; }
  virtual TComponent* AsComponent() { return nullptr; }

 protected:
  virtual void AssignTo(TPersistent* ADest) const;
  [[noreturn]] void AssignError(const TPersistent* ASource) const;
};

// A list of text lines. Storage is left to the descendant (Get/Put/GetCount/InsertItem/
// Delete/Clear); everything else is written on top of those. Names and values: a line
// "name<sep>value" is split at the first NameValueSeparator (default '='). Lookups by text
// ignore letter case unless CaseSensitive is set. Each line may carry a caller's tag pointer
// (Objects); the list never owns or frees it.
class TStrings : public TPersistent {
 public:
  TStrings() = default;

  // Storage, implemented by the descendant. Indexes are 0-based; an index out of range raises
  // EStringListError "List index out of bounds (%d)".
  virtual int Count() const = 0;
  virtual String Get(int AIndex) const = 0;
  virtual void Put(int AIndex, const String& AValue) = 0;
  virtual void* GetObject(int AIndex) const = 0;
  virtual void PutObject(int AIndex, void* AObject) = 0;
  virtual void InsertItem(int AIndex, const String& AValue, void* AObject) = 0;
  virtual void Delete(int AIndex) = 0;
  virtual void Clear() = 0;
  virtual int Capacity() const { return Count(); }
  virtual void SetCapacity(int /*ANewCapacity*/) {}

  String Strings(int AIndex) const { return Get(AIndex); }
  void SetStrings(int AIndex, const String& AValue) { Put(AIndex, AValue); }
  String operator[](int AIndex) const { return Get(AIndex); }
  void* Objects(int AIndex) const { return GetObject(AIndex); }
  void SetObjects(int AIndex, void* AObject) { PutObject(AIndex, AObject); }

  // Appends a line; returns its index.
  virtual int Add(const String& AValue) { return AddObject(AValue, nullptr); }
  virtual int AddObject(const String& AValue, void* AObject);
  void Insert(int AIndex, const String& AValue) { InsertItem(AIndex, AValue, nullptr); }
  void InsertObject(int AIndex, const String& AValue, void* AObject) {
    InsertItem(AIndex, AValue, AObject);
  }
  // Appends every line (and tag) of AStrings.
  virtual void AddStrings(const TStrings& AStrings);
  // Copies the lines and tags of a string list; other sources go through AssignTo.
  void Assign(const TPersistent* ASource) override;
  void Move(int ACurIndex, int ANewIndex);
  void Exchange(int AIndex1, int AIndex2);

  // Index of the first line equal to AValue (letter case as CaseSensitive says); -1 when none.
  virtual int IndexOf(const String& AValue) const;
  int IndexOfObject(const void* AObject) const;

  // All lines, each followed by CR LF.
  String Text() const;
  // Replaces the content: lines end at LF, CR LF or a lone CR; a final line needs no end.
  void SetText(StringView AText);

  Char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(Char AValue) { FNameValueSeparator = AValue; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool AValue) { FCaseSensitive = AValue; }

  // The text of line AIndex before the first separator; empty when it has none.
  virtual String Names(int AIndex) const;
  // The text of line AIndex after the first separator; empty when it has none.
  String ValueFromIndex(int AIndex) const;
  // Index of the first line whose name equals AName; -1 when none.
  virtual int IndexOfName(const String& AName) const;
  // The value of the first line named AName; empty when there is none.
  virtual String Values(const String& AName) const;
  // Replaces the first line named AName (appending one when absent); an empty AValue deletes
  // that line instead.
  virtual void SetValues(const String& AName, const String& AValue);

  // Update brackets nest; UpdateCount() > 0 while a bulk change runs.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int UpdateCount() const { return FUpdateCount; }

 protected:
  // < 0, 0 or > 0, honouring CaseSensitive.
  int CompareStrings(StringView A, StringView B) const;
  [[noreturn]] static void ListIndexError(int AIndex);

 private:
  Char FNameValueSeparator = u'=';
  bool FCaseSensitive = false;
  int FUpdateCount = 0;
};

// The ordinary string list: lines in insertion order, duplicates kept, not sorted.
class TStringList : public TStrings {
 public:
  TStringList() = default;

  int Count() const override { return static_cast<int>(FItems.size()); }
  String Get(int AIndex) const override;
  // The line itself, for readers that only look at it; valid until the list changes.
  const String& StringRef(int AIndex) const { return Item(AIndex).FString; }
  void Put(int AIndex, const String& AValue) override;
  void* GetObject(int AIndex) const override;
  void PutObject(int AIndex, void* AObject) override;
  void InsertItem(int AIndex, const String& AValue, void* AObject) override;
  void Delete(int AIndex) override;
  void Clear() override { FItems.clear(); }
  int Capacity() const override { return static_cast<int>(FItems.capacity()); }
  // Reserves room for ANewCapacity lines; below Count raises EStringListError
  // "List capacity out of bounds (%d)".
  void SetCapacity(int ANewCapacity) override;

 protected:
  // Appends a line the list takes over, without the copy Add makes (header lines are
  // composed for the list and never used again).
  void AppendMoved(String&& AValue) { FItems.push_back(TStringItem{std::move(AValue), nullptr}); }

 private:
  struct TStringItem {
    String FString;
    void* FObject = nullptr;  // caller's tag, not owned
  };
  const TStringItem& Item(int AIndex) const;
  TStringItem& Item(int AIndex);

  std::vector<TStringItem> FItems;
};

// ---- Collections ------------------------------------------------------------------------------

class TCollection;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

// An item of a collection. Ownership: an item constructed with a collection is owned by it and
// freed by the collection's Delete, Clear or destruction. Deleting an item directly (delete)
// also takes it out of its collection. Moving it to another collection (SetCollection) moves
// the ownership.
class TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* ACollection = nullptr);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  TPersistent* GetOwner() const override;
  void SetCollection(TCollection* AValue);
  // Position in the collection; -1 when the item belongs to none.
  int Index() const;
  // Moves the item to position AValue within its collection.
  void SetIndex(int AValue);
  // Unique within the collection for its lifetime, in order of insertion.
  int ID() const { return FID; }
  virtual String DisplayName() const { return ClassName(); }

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;  // the owner, or none
  int FID = 0;
};

// An ordered set of owned items of one kind. The item kind is given as a factory that Add uses;
// items may also be created directly with the collection as their constructor argument.
// Notify runs when an item is added, taken out (extracting) or about to be freed (deleting).
// On cnDeleting the item is still whole. On cnAdded from an item's constructor and on
// cnExtracting from its destructor the item is not whole: use only its address there.
class TCollection : public TPersistent {
 public:
  using TItemFactory = std::function<TCollectionItem*(TCollection* ACollection)>;

  TCollection() = default;
  explicit TCollection(TPersistent* AOwner, TItemFactory AItemFactory = nullptr)
      : FOwner(AOwner), FItemFactory(std::move(AItemFactory)) {}
  // Frees every item, newest first. Notify is not dispatched to a derived class here: a
  // collection that must see its items go calls Clear in its own destructor.
  ~TCollection() override;

  // The object this collection belongs to (not owned), or none.
  TPersistent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError "List index out of bounds (%d)" for an index out of range.
  TCollectionItem* Items(int AIndex) const;
  // A new item from the factory (a plain TCollectionItem when there is none), appended.
  TCollectionItem* Add();
  // A new item moved to position AIndex.
  TCollectionItem* Insert(int AIndex);
  // Frees the item at AIndex.
  void Delete(int AIndex);
  // Frees every item, newest first.
  void Clear();
  TCollectionItem* FindItemID(int AID) const;
  // From another collection: Clear, then one new item per source item, assigned from it.
  void Assign(const TPersistent* ASource) override;

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int UpdateCount() const { return FUpdateCount; }

 protected:
  virtual void Notify(TCollectionItem* /*AItem*/, TCollectionNotification /*AAction*/) {}

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* AItem);
  void RemoveItem(TCollectionItem* AItem);

  TPersistent* FOwner = nullptr;
  TItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems;  // owned
  int FNextID = 0;
  int FUpdateCount = 0;
};

// Index out of range in a collection or component list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// ---- Components -------------------------------------------------------------------------------

// Naming and ownership failures of components.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

enum TOperation { opInsert, opRemove };

enum TComponentStateItem { csLoading, csDesigning, csDestroying, csFreeNotification };

// The set of states a component is in.
class TComponentState {
 public:
  bool Contains(TComponentStateItem AItem) const { return (FBits & Bit(AItem)) != 0; }
  void Include(TComponentStateItem AItem) { FBits |= Bit(AItem); }
  void Exclude(TComponentStateItem AItem) { FBits &= ~Bit(AItem); }
  bool Empty() const { return FBits == 0; }

 private:
  static unsigned Bit(TComponentStateItem AItem) { return 1u << static_cast<unsigned>(AItem); }
  unsigned FBits = 0;
};

// A component: a named object in an owner tree that tells interested components when it goes.
//
// Ownership rules:
// - The owner (a raw pointer) owns its components: when the owner is destroyed it frees them,
//   newest first, each through Free (so each runs its BeforeDestruction step). InsertComponent
//   and RemoveComponent move the ownership at run time.
// - Constructors and destructors are not public: CreateComponent<T>(owner, ...) makes a
//   component, Free/FreeAndNil, its owner or its owning pointer ends it. Without owner
//   (CreateComponent<T>(nullptr, ...)) the result is the owning pointer, TComponentPtr<T>.
//   C++ does not dispatch virtual calls to derived classes from constructors and destructors,
//   so the two virtual steps run outside them: AfterConstruction right after the constructor,
//   BeforeDestruction right before the destructor.
// - Removal notification: when a component is removed from its owner or destroyed, its owner
//   and every component it owns, and every component registered with FreeNotification, receive
//   Notification(it, opRemove); they must drop their references to it there. A receiver sees
//   a component that may be partly destroyed: it may compare the address, nothing more.
// - A component is in the loading or design state only when a test puts it there; Loaded ends
//   the loading state.
class TComponent : public TPersistent {
 public:
  // The second construction step; runs once the object is whole. Nothing in the base.
  virtual void AfterConstruction() {}
  TComponent* AsComponent() override { return this; }
  // The first destruction step; runs while the object is still whole. Marks it destroying.
  virtual void BeforeDestruction();

  TComponent* Owner() const { return FOwner; }
  const String& Name() const { return FName; }
  // Names are unique among the components of one owner (letter case ignored); a clash raises
  // EComponentError "A component named %s already exists".
  void SetName(const String& AValue);

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int AIndex) const;
  // Index of this component in its owner's list; -1 without owner.
  int ComponentIndex() const;
  TComponent* FindComponent(const String& AName) const;

  // Makes this component own AComponent (taking it from its current owner).
  void InsertComponent(TComponent* AComponent);
  // Gives up ownership of AComponent, which must then be freed by the caller.
  void RemoveComponent(TComponent* AComponent);

  // Asks for Notification(this, opRemove) on AComponent when this component goes, and the
  // other way round. Components of the same owner are told through their owner already.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  const TComponentState& ComponentState() const { return FComponentState; }
  // States for tests of the deferral rules: design mode, and loading until EndLoading.
  void SetDesigning(bool AValue, bool AIncludeSubComponents = true);
  void BeginLoading() { FComponentState.Include(csLoading); }
  void EndLoading() { Loaded(); }

 protected:
  // Only TComponentLifetime (CreateComponent, Free) constructs and deletes a component; a
  // class that declares its own constructor names it a friend as well, and every class
  // declares its destructor protected (CreateComponent refuses one that does not). Outside
  // namespace lanvex (an unnamed namespace too) the friend is lanvex::TComponentLifetime:
  // unqualified, it would declare a new class there.
  friend class TComponentLifetime;
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  // Called on the owner, its components and the registered components when AComponent is
  // inserted or removed. The base drops a free-notification link to a removed component and
  // passes the call on to every owned component.
  virtual void Notification(TComponent* AComponent, TOperation AOperation);
  // The end of loading; the base clears csLoading.
  virtual void Loaded() { FComponentState.Exclude(csLoading); }

 private:
  void DestroyComponents();
  void RemoveNotification(TComponent* AComponent);

  TComponent* FOwner = nullptr;            // not owned; the owner owns this component
  std::vector<TComponent*> FComponents;    // owned
  std::vector<TComponent*> FFreeNotifies;  // not owned
  String FName;
  TComponentState FComponentState;
};

// An event that only names its sender.
using TNotifyEvent = std::function<void(TComponent* ASender)>;

template <class T>
class TComponentPtr;

// Whether code without special access can make a T from arguments of types A... with new.
// Not std::is_constructible, which also asks for a public destructor (a public constructor
// beside a protected destructor would pass unseen), nor a requires-expression, whose access is
// checked where it is used (inside a friend it always passes); a partial specialisation at
// namespace scope is checked from here.
template <class... A>
struct TArgumentTypes;
template <class T, class TArgs, class = void>
struct TPubliclyConstructible : std::false_type {};
template <class T, class... A>
struct TPubliclyConstructible<T, TArgumentTypes<A...>,
                              std::void_t<decltype(new T(std::declval<A>()...))>> : std::true_type {
};
template <class T, class... A>
inline constexpr bool Id_PubliclyConstructible =
    TPubliclyConstructible<T, TArgumentTypes<A...>>::value;

// The one place that constructs and deletes components; reached only through CreateComponent
// and Free.
class TComponentLifetime {
  // Constructs T with (AOwner, AArgs...), then runs AfterConstruction. If that raises, the
  // object is deleted (without BeforeDestruction) and the failure passes on.
  template <class T, class... A>
  static T* Create(TComponent* AOwner, A&&... AArgs) {
    // Every class made here keeps the rule, whoever wrote it: code outside could otherwise
    // make it without AfterConstruction or delete it without BeforeDestruction. A class that
    // declares no destructor has a public one; declare it protected.
    static_assert(!Id_PubliclyConstructible<T, TComponent*, A...> && !Id_PubliclyConstructible<T>,
                  "a component's constructors must be protected (friend TComponentLifetime)");
    static_assert(!std::is_destructible_v<T>,
                  "a component's destructor must be declared protected");
    std::unique_ptr<T, TUnfinishedDeleter> LComponent(new T(AOwner, std::forward<A>(AArgs)...));
    LComponent->AfterConstruction();
    return LComponent.release();
  }
  // Deletes a component whose AfterConstruction failed: it never ran, so neither does
  // BeforeDestruction.
  struct TUnfinishedDeleter {
    void operator()(TComponent* AComponent) const { delete AComponent; }
  };
  static void Destroy(TComponent* AComponent) {
    AComponent->BeforeDestruction();
    delete AComponent;
  }

  template <class T, class... A>
  friend T* CreateComponent(TComponent* AOwner, A&&... AArgs);
  template <class T, class... A>
  friend TComponentPtr<T> CreateComponent(std::nullptr_t, A&&... AArgs);
  friend void Free(TComponent* AComponent);
};

// Runs BeforeDestruction, then deletes. Accepts none.
void Free(TComponent* AComponent);

// Frees the object and empties the pointer first (so a notification arriving during the
// destruction finds it empty). Components go through Free, other objects through delete.
template <class T>
void FreeAndNil(T*& VObject) {
  T* LObject = VObject;
  VObject = nullptr;
  if constexpr (std::is_base_of_v<TComponent, T>) {
    Free(LObject);
  } else {
    delete LObject;
  }
}

struct TComponentDeleter {
  void operator()(TComponent* AComponent) const { Free(AComponent); }
};

// The owner of a component that has no owner component: frees it through Free when it goes or
// is reset. reset also takes another owning pointer, so a holder can be refilled from
// CreateComponent(nullptr, ...).
template <class T>
class TComponentPtr : public std::unique_ptr<T, TComponentDeleter> {
  using TBase = std::unique_ptr<T, TComponentDeleter>;

 public:
  using TBase::TBase;
  using TBase::operator=;
  using TBase::reset;
  TComponentPtr() = default;
  template <class U>
  TComponentPtr(TComponentPtr<U>&& AOther) noexcept : TBase(std::move(AOther)) {}
  template <class U>
  void reset(TComponentPtr<U>&& AOther) {
    TBase::operator=(std::move(AOther));
  }
};

// Free and FreeAndNil for an owning pointer: the component goes, the pointer is empty.
template <class T>
void Free(TComponentPtr<T>& VComponent) {
  VComponent.reset();
}
template <class T>
void FreeAndNil(TComponentPtr<T>& VComponent) {
  VComponent.reset();
}

// A holder's reference to a component it does not own: the holder hears when that component
// goes (FreeNotification) and its Notification passes the news on to Removed, which empties the
// reference. Reads like the plain pointer.
template <class T>
class TComponentRef {
 public:
  operator T*() const { return FComponent; }
  T* operator->() const { return FComponent; }
  T* Get() const { return FComponent; }

  // Refers to AValue from now on; the holder's link moves from the old component to it.
  void Set(TComponent* AHolder, T* AValue) {
    if (FComponent == AValue) return;
    if (FComponent != nullptr) FComponent->RemoveFreeNotification(AHolder);
    FComponent = AValue;
    if (FComponent != nullptr) FComponent->FreeNotification(AHolder);
  }
  // Empties the reference and leaves the link: for a holder that frees the component itself
  // right after (its destruction drops the link).
  T* Take() {
    T* LComponent = FComponent;
    FComponent = nullptr;
    return LComponent;
  }
  // From the holder's Notification: empties the reference when AComponent is the one that goes.
  // Answers whether it did.
  bool Removed(const TComponent* AComponent, TOperation AOperation) {
    if (AOperation != opRemove || AComponent == nullptr || AComponent != FComponent) return false;
    FComponent = nullptr;
    return true;
  }

 private:
  T* FComponent = nullptr;
};

// A reference that owns the component when the holder made it itself because none was given
// ("implicit", made with the holder as owner): Set frees that one before it refers to another.
// One given from outside is only referred to.
template <class T>
class TImplicitComponentRef {
 public:
  operator T*() const { return FRef; }
  T* operator->() const { return FRef; }
  T* Get() const { return FRef; }
  bool Implicit() const { return FImplicit; }

  void Set(TComponent* AHolder, T* AValue) {
    if (FRef.Get() == AValue) return;
    if (FImplicit) {
      FImplicit = false;
      Free(FRef.Take());
    }
    FRef.Set(AHolder, AValue);
  }
  // The component referred to now was made by the holder: it is owned from here on.
  void MarkImplicit() { FImplicit = FRef.Get() != nullptr; }
  // For a holder whose owning is a setting of its own (a connection's ManagedIOHandler). Set
  // clears it, as it frees the owned component, whether there was one or not.
  void SetImplicit(bool AValue) { FImplicit = AValue; }
  bool Removed(const TComponent* AComponent, TOperation AOperation) {
    if (!FRef.Removed(AComponent, AOperation)) return false;
    FImplicit = false;
    return true;
  }

 private:
  TComponentRef<T> FRef;
  bool FImplicit = false;
};

// Two-stage creation (see TComponentLifetime) of a component owned by AOwner.
template <class T, class... A>
T* CreateComponent(TComponent* AOwner, A&&... AArgs) {
  return TComponentLifetime::Create<T>(AOwner, std::forward<A>(AArgs)...);
}

// A component without owner comes in its owning pointer, so it cannot be lost.
template <class T, class... A>
TComponentPtr<T> CreateComponent(std::nullptr_t, A&&... AArgs) {
  return TComponentPtr<T>(TComponentLifetime::Create<T>(nullptr, std::forward<A>(AArgs)...));
}

}  // namespace lanvex
