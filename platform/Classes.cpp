/*
 * Implements the persistence, string-list, collection and component-ownership base classes.
 * TPersistent copies by double dispatch: Assign calls the source's AssignTo, whose base raises
 * EConvertError naming both classes. TStrings builds its operations on Count, Get, Put, GetObject,
 * PutObject, InsertItem and Delete, which TStringList implements over a vector with index checks.
 * TCollection keeps raw pointers to items it deletes, and each item detaches itself when
 * destroyed. TComponent keeps an owner tree and two-sided free-notification links, so a component
 * being destroyed tells every linked or owned component before it goes.
 */
#include "platform/Classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

namespace lanvex {
namespace {

constexpr char16_t Id_ListIndexMessage[] = u"List index out of bounds (%d)";

// Raises EListError for TCollection and TComponent indexes; TStrings uses EStringListError with
// the same text.
[[noreturn]] void RaiseListIndexError(int AIndex) {
  throw EListError(Format(Id_ListIndexMessage, {AIndex}));
}

// Position of AItem in AList; -1 when absent.
template <class T>
int IndexIn(const std::vector<T*>& AList, const T* AItem) {
  // Linear search; the first occurrence wins.
  const auto LIt = std::find(AList.begin(), AList.end(), AItem);
  return LIt == AList.end() ? -1 : static_cast<int>(LIt - AList.begin());
}

}  // namespace

// ---- TPersistent ------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* ASource) {
  // A null source raises "Cannot assign a nil to a ..." without being dereferenced.
  if (ASource == nullptr) AssignError(nullptr);
  // The source decides whether it can copy itself into this object.
  ASource->AssignTo(this);
}

// Demangles the dynamic type and drops the namespaces before any template argument, e.g.
// "lanvex::TFoo<lanvex::TBar>" gives "TFoo<lanvex::TBar>".
String TPersistent::ClassName() const {
  const char* LMangled = typeid(*this).name();
  int LStatus = 0;
  std::unique_ptr<char, void (*)(void*)> LDemangled(
      abi::__cxa_demangle(LMangled, nullptr, nullptr, &LStatus), std::free);
  // Falls back to the mangled name when demangling fails.
  std::string LName = LStatus == 0 && LDemangled ? LDemangled.get() : LMangled;
  const std::size_t LTemplateStart = LName.find('<');
  // With no '<', LTemplateStart is npos and the last "::" of the whole name is used.
  const std::size_t LScope = LName.rfind("::", LTemplateStart);
  if (LScope != std::string::npos) LName.erase(0, LScope + 2);
  return AsciiToString(LName);
}

// Reached when no class handled this pair; raises via ADest's AssignError with this object as
// source.
void TPersistent::AssignTo(TPersistent* ADest) const {
  ADest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* ASource) const {
  const String LSource = ASource != nullptr ? ASource->ClassName() : String(u"nil");
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {LSource, ClassName()}));
}

// ---- TStrings ---------------------------------------------------------------------------------

void TStrings::ListIndexError(int AIndex) {
  throw EStringListError(Format(Id_ListIndexMessage, {AIndex}));
}

// Case-insensitive through AnsiCompareText unless FCaseSensitive is set.
int TStrings::CompareStrings(StringView A, StringView B) const {
  return FCaseSensitive ? A.compare(B) : AnsiCompareText(A, B);
}

// Appends at Count() and returns the new line's index.
int TStrings::AddObject(const String& AValue, void* AObject) {
  const int LIndex = Count();
  InsertItem(LIndex, AValue, AObject);
  return LIndex;
}

void TStrings::AddStrings(const TStrings& AStrings) {
  BeginUpdate();
  // A list appended to itself copies the lines it had before.
  const int n = AStrings.Count();
  for (int i = 0; i < n; ++i) AddObject(AStrings.Get(i), AStrings.GetObject(i));
  EndUpdate();
}

void TStrings::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TStrings*>(ASource)) {
    // Without this, Clear would empty the source before it is copied.
    if (LSource == this) return;
    BeginUpdate();
    Clear();
    AddStrings(*LSource);
    EndUpdate();
    return;
  }
  TPersistent::Assign(ASource);
}

void TStrings::Move(int ACurIndex, int ANewIndex) {
  if (ACurIndex == ANewIndex) return;
  // Copied before Delete, which would destroy the line.
  String s = Get(ACurIndex);
  void* LObject = GetObject(ACurIndex);
  // ANewIndex applies to the list after the removal, e.g. Move(0, 2) on a, b, c gives b, c, a.
  Delete(ACurIndex);
  InsertItem(ANewIndex, s, LObject);
}

void TStrings::Exchange(int AIndex1, int AIndex2) {
  // The first pair is saved before it is overwritten by the second.
  String LS1 = Get(AIndex1);
  void* LO1 = GetObject(AIndex1);
  Put(AIndex1, Get(AIndex2));
  PutObject(AIndex1, GetObject(AIndex2));
  Put(AIndex2, LS1);
  PutObject(AIndex2, LO1);
}

// First line equal under CompareStrings, or -1.
int TStrings::IndexOf(const String& AValue) const {
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    if (CompareStrings(Get(i), AValue) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const void* AObject) const {
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    if (GetObject(i) == AObject) return i;
  }
  return -1;
}

// Every line, the last included, ends with CRLF: "a", "b" gives "a\r\nb\r\n"; an empty list gives
// "".
String TStrings::Text() const {
  String LResult;
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    LResult += Get(i);
    LResult += u"\r\n";
  }
  return LResult;
}

// CR, LF and CRLF each end a line, so "a\r\nb\nc" gives a, b, c; a final break adds no empty line,
// while "\n\n" gives two empty lines.
void TStrings::SetText(StringView AText) {
  BeginUpdate();
  Clear();
  std::size_t i = 0;
  const std::size_t n = AText.size();
  while (i < n) {
    const std::size_t LStart = i;
    while (i < n && AText[i] != u'\r' && AText[i] != u'\n') ++i;
    Add(String(AText.substr(LStart, i - LStart)));
    // CR then LF counts as one break; LF then CR counts as two.
    if (i < n && AText[i] == u'\r') ++i;
    if (i < n && AText[i] == u'\n') ++i;
  }
  EndUpdate();
}

// Splits at the first separator, so with '=' as separator "k=v=w" has name "k" and value "v=w"; a
// line without separator has an empty name and value.
String TStrings::Names(int AIndex) const {
  const String LLine = Get(AIndex);
  const std::size_t p = LLine.find(FNameValueSeparator);
  return p == String::npos ? String() : LLine.substr(0, p);
}

String TStrings::ValueFromIndex(int AIndex) const {
  const String LLine = Get(AIndex);
  const std::size_t p = LLine.find(FNameValueSeparator);
  return p == String::npos ? String() : LLine.substr(p + 1);
}

int TStrings::IndexOfName(const String& AName) const {
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    const String LLine = Get(i);
    const std::size_t p = LLine.find(FNameValueSeparator);
    // Lines without a separator never match.
    if (p != String::npos && CompareStrings(StringView(LLine).substr(0, p), AName) == 0) return i;
  }
  return -1;
}

String TStrings::Values(const String& AName) const {
  const int i = IndexOfName(AName);
  return i < 0 ? String() : ValueFromIndex(i);
}

void TStrings::SetValues(const String& AName, const String& AValue) {
  int i = IndexOfName(AName);
  // An empty value removes the pair instead of storing "name=".
  if (AValue.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  String LLine = AName;
  LLine += FNameValueSeparator;
  LLine += AValue;
  // Only the first line with that name is replaced; otherwise the pair is appended.
  if (i < 0) {
    Add(LLine);
  } else {
    Put(i, LLine);
  }
}

// ---- TStringList ------------------------------------------------------------------------------

const TStringList::TStringItem& TStringList::Item(int AIndex) const {
  // Out-of-range indexes raise EStringListError before the vector is touched.
  if (AIndex < 0 || AIndex >= Count()) ListIndexError(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)];
}

TStringList::TStringItem& TStringList::Item(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) ListIndexError(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)];
}

String TStringList::Get(int AIndex) const {
  return Item(AIndex).FString;
}

void TStringList::Put(int AIndex, const String& AValue) {
  Item(AIndex).FString = AValue;
}

void* TStringList::GetObject(int AIndex) const {
  return Item(AIndex).FObject;
}

void TStringList::PutObject(int AIndex, void* AObject) {
  Item(AIndex).FObject = AObject;
}

void TStringList::InsertItem(int AIndex, const String& AValue, void* AObject) {
  // AIndex may equal Count(), which appends.
  if (AIndex < 0 || AIndex > Count()) ListIndexError(AIndex);
  FItems.insert(FItems.begin() + AIndex, TStringItem{AValue, AObject});
}

void TStringList::Delete(int AIndex) {
  // Called only for its bounds check.
  Item(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

// Capacity may not drop below Count(); reserve never shrinks the vector.
void TStringList::SetCapacity(int ANewCapacity) {
  if (ANewCapacity < Count()) {
    throw EStringListError(Format(u"List capacity out of bounds (%d)", {ANewCapacity}));
  }
  FItems.reserve(static_cast<std::size_t>(ANewCapacity));
}

// ---- TCollectionItem --------------------------------------------------------------------------

TPersistent* TCollectionItem::GetOwner() const {
  return FCollection;
}

// Joining the collection sets FCollection and assigns the item's FID.
TCollectionItem::TCollectionItem(TCollection* ACollection) {
  SetCollection(ACollection);
}

TCollectionItem::~TCollectionItem() {
  // Keeps the collection from holding a pointer to a destroyed item.
  if (FCollection != nullptr) FCollection->RemoveItem(this);
}

// Moving an item gets it a new FID from the new collection.
void TCollectionItem::SetCollection(TCollection* AValue) {
  if (AValue == FCollection) return;
  // RemoveItem clears FCollection and InsertItem sets it again.
  if (FCollection != nullptr) FCollection->RemoveItem(this);
  if (AValue != nullptr) AValue->InsertItem(this);
}

int TCollectionItem::Index() const {
  return FCollection == nullptr ? -1 : IndexIn<TCollectionItem>(FCollection->FItems, this);
}

void TCollectionItem::SetIndex(int AValue) {
  // A detached item, or one already at AValue, is left as it is.
  const int LCurrent = Index();
  if (LCurrent < 0 || AValue == LCurrent) return;
  auto& LItems = FCollection->FItems;
  if (AValue < 0 || AValue >= static_cast<int>(LItems.size())) {
    RaiseListIndexError(AValue);
  }
  // AValue must be 0 to Count()-1; the item is taken out and put back at AValue.
  LItems.erase(LItems.begin() + LCurrent);
  LItems.insert(LItems.begin() + AValue, this);
}

// ---- TCollection ------------------------------------------------------------------------------

// Nothing here throws: in the destructor Notify and Update are the base's (empty), and item
// destructors are noexcept.
TCollection::~TCollection() {  // NOLINT(bugprone-exception-escape)
  // Deletes every item, so items live no longer than their collection.
  Clear();
}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  // IDs come from a counter that only rises, so a deleted item's ID is not given to a later one.
  AItem->FID = FNextID++;
  Notify(AItem, cnAdded);
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
  // Sent before removal, so receivers still find the item in the list.
  Notify(AItem, cnExtracting);
  std::erase(FItems, AItem);
  AItem->FCollection = nullptr;
}

TCollectionItem* TCollection::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) {
    RaiseListIndexError(AIndex);
  }
  return FItems[static_cast<std::size_t>(AIndex)];
}

// Without a factory a plain TCollectionItem is made; a factory may return null, which is passed
// on.
TCollectionItem* TCollection::Add() {
  if (FItemFactory) {
    TCollectionItem* LItem = FItemFactory(this);
    // A factory that did not pass the collection to the item's constructor.
    if (LItem != nullptr && LItem->FCollection != this) LItem->SetCollection(this);
    return LItem;
  }
  return new TCollectionItem(this);
}

// AIndex may equal Count(): Add appends at that position, so SetIndex has nothing to move.
TCollectionItem* TCollection::Insert(int AIndex) {
  if (AIndex < 0 || AIndex > Count()) {
    RaiseListIndexError(AIndex);
  }
  TCollectionItem* LItem = Add();
  LItem->SetIndex(AIndex);
  return LItem;
}

void TCollection::Delete(int AIndex) {
  TCollectionItem* LItem = Items(AIndex);
  // Sent before removal, as in RemoveItem.
  Notify(LItem, cnDeleting);
  std::erase(FItems, LItem);
  // Cleared before delete so the item's destructor does not remove it a second time.
  LItem->FCollection = nullptr;
  delete LItem;
}

void TCollection::Clear() {
  // Deletes from the end, so no remaining item shifts.
  BeginUpdate();
  while (!FItems.empty()) Delete(Count() - 1);
  EndUpdate();
}

// Linear search by the ID given at insertion; nullptr when absent.
TCollectionItem* TCollection::FindItemID(int AID) const {
  for (TCollectionItem* LItem : FItems) {
    if (LItem->FID == AID) return LItem;
  }
  return nullptr;
}

void TCollection::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TCollection*>(ASource)) {
    if (LSource == this) return;
    BeginUpdate();
    Clear();
    // Each source item is copied into a new item through the item's own Assign.
    for (const TCollectionItem* LItem : LSource->FItems) {
      // A factory may decline to make an item; then there is nothing to copy into.
      if (TCollectionItem* LCopy = Add()) LCopy->Assign(LItem);
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(ASource);
}

// ---- TComponent -------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  // Joining the owner also checks the name and notifies the owner's components.
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Set first so notified components can see that this one is going.
  FComponentState.Include(csDestroying);
  // Each linked component is popped before it is told, so its opRemove handling finds this link
  // already gone here and no entry is visited twice.
  while (!FFreeNotifies.empty()) {
    TComponent* LOther = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    LOther->Notification(this, opRemove);
  }
  // Owned components go before this one leaves its owner.
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction() {
  FComponentState.Include(csDestroying);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* LComponent = FComponents.back();
    // Tell the remaining components too, so none keeps a reference to it.
    RemoveComponent(LComponent);
    // Free destroys through TComponentLifetime.
    Free(LComponent);
  }
}

void TComponent::SetName(const String& AValue) {
  if (AValue == FName) return;
  // Names are unique among one owner's components, compared case-insensitively; empty names are
  // exempt.
  if (FOwner != nullptr && !AValue.empty()) {
    const TComponent* LOther = FOwner->FindComponent(AValue);
    if (LOther != nullptr && LOther != this) {
      throw EComponentError(Format(u"A component named %s already exists", {AValue}));
    }
  }
  FName = AValue;
}

TComponent* TComponent::Components(int AIndex) const {
  if (AIndex < 0 || AIndex >= ComponentCount()) {
    RaiseListIndexError(AIndex);
  }
  return FComponents[static_cast<std::size_t>(AIndex)];
}

int TComponent::ComponentIndex() const {
  return FOwner == nullptr ? -1 : IndexIn<TComponent>(FOwner->FComponents, this);
}

TComponent* TComponent::FindComponent(const String& AName) const {
  // An empty name never matches, since unnamed components may be many.
  if (AName.empty()) return nullptr;
  for (TComponent* LComponent : FComponents) {
    if (SameText(LComponent->FName, AName)) return LComponent;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  // Re-inserting a component into its current owner does nothing.
  if (AComponent == nullptr || AComponent->FOwner == this) return;
  // The name is checked before anything changes, so a clash leaves the component with its old
  // owner.
  if (!AComponent->FName.empty() && FindComponent(AComponent->FName) != nullptr) {
    throw EComponentError(Format(u"A component named %s already exists", {AComponent->FName}));
  }
  // A component has one owner: it leaves the old one first.
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  // Reaches every owned component, the new one included.
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner != this) return;
  // Sent before removal, as in TCollection::RemoveItem.
  Notification(AComponent, opRemove);
  std::erase(FComponents, AComponent);
  AComponent->FOwner = nullptr;
}

// Links are two-sided: A.FreeNotification(B) adds B to A, then B.FreeNotification(A) adds A to B,
// and the third call finds the link and stops.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // Siblings under one owner are not linked, since the owner's Notification already reaches them.
  if (FOwner == nullptr || AComponent->FOwner != FOwner) {
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
      FFreeNotifies.push_back(AComponent);
      AComponent->FreeNotification(this);
    }
  }
  FComponentState.Include(csFreeNotification);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  std::erase(FFreeNotifies, AComponent);
  // The flag stays set only while some link remains.
  if (FFreeNotifies.empty()) FComponentState.Exclude(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  RemoveNotification(AComponent);
  // Both sides drop the link, so neither later notifies the other.
  AComponent->RemoveNotification(this);
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  // A component being removed loses its free-notification link with this one before the event
  // passes to the owned components.
  if (AOperation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
  // A receiver may free components of this list; walk it from the end and clamp the index.
  int i = ComponentCount() - 1;
  while (i >= 0) {
    FComponents[static_cast<std::size_t>(i)]->Notification(AComponent, AOperation);
    --i;
    if (i >= ComponentCount()) i = ComponentCount() - 1;
  }
}

// With AIncludeSubComponents the whole owned subtree gets the same state.
void TComponent::SetDesigning(bool AValue, bool AIncludeSubComponents) {
  if (AValue) {
    FComponentState.Include(csDesigning);
  } else {
    FComponentState.Exclude(csDesigning);
  }
  if (AIncludeSubComponents) {
    for (TComponent* LComponent : FComponents) LComponent->SetDesigning(AValue, true);
  }
}

// A null component is ignored.
void Free(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  TComponentLifetime::Destroy(AComponent);
}

}  // namespace lanvex
