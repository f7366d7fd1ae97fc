#include "platform/Classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

namespace lanvex {
namespace {

constexpr char16_t ListIndexMessage[] = u"List index out of bounds (%d)";

[[noreturn]] void RaiseListIndexError(int AIndex) {
  throw EListError(Format(ListIndexMessage, {AIndex}));
}

// Position of AItem in AList; -1 when absent.
template <class T>
int IndexIn(const std::vector<T*>& AList, const T* AItem) {
  const auto it = std::find(AList.begin(), AList.end(), AItem);
  return it == AList.end() ? -1 : static_cast<int>(it - AList.begin());
}

}  // namespace

// ---- TPersistent ------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* ASource) {
  if (ASource == nullptr) AssignError(nullptr);
  ASource->AssignTo(this);
}

String TPersistent::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t template_start = name.find('<');
  const std::size_t scope = name.rfind("::", template_start);
  if (scope != std::string::npos) name.erase(0, scope + 2);
  return AsciiToString(name);
}

void TPersistent::AssignTo(TPersistent* ADest) const {
  ADest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* ASource) const {
  const String source = ASource != nullptr ? ASource->ClassName() : String(u"nil");
  throw EConvertError(Format(u"Cannot assign a %s to a %s", {source, ClassName()}));
}

// ---- TStrings ---------------------------------------------------------------------------------

void TStrings::ListIndexError(int AIndex) {
  throw EStringListError(Format(ListIndexMessage, {AIndex}));
}

int TStrings::CompareStrings(StringView A, StringView B) const {
  return FCaseSensitive ? A.compare(B) : AnsiCompareText(A, B);
}

int TStrings::AddObject(const String& AValue, void* AObject) {
  const int index = Count();
  InsertItem(index, AValue, AObject);
  return index;
}

void TStrings::AddStrings(const TStrings& AStrings) {
  BeginUpdate();
  // A list appended to itself copies the lines it had before.
  const int n = AStrings.Count();
  for (int i = 0; i < n; ++i) AddObject(AStrings.Get(i), AStrings.GetObject(i));
  EndUpdate();
}

void TStrings::Assign(const TPersistent* ASource) {
  if (const auto* source = dynamic_cast<const TStrings*>(ASource)) {
    if (source == this) return;
    BeginUpdate();
    Clear();
    AddStrings(*source);
    EndUpdate();
    return;
  }
  TPersistent::Assign(ASource);
}

void TStrings::Move(int ACurIndex, int ANewIndex) {
  if (ACurIndex == ANewIndex) return;
  String s = Get(ACurIndex);
  void* object = GetObject(ACurIndex);
  Delete(ACurIndex);
  InsertItem(ANewIndex, s, object);
}

void TStrings::Exchange(int AIndex1, int AIndex2) {
  String s1 = Get(AIndex1);
  void* o1 = GetObject(AIndex1);
  Put(AIndex1, Get(AIndex2));
  PutObject(AIndex1, GetObject(AIndex2));
  Put(AIndex2, s1);
  PutObject(AIndex2, o1);
}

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

String TStrings::Text() const {
  String result;
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    result += Get(i);
    result += u"\r\n";
  }
  return result;
}

void TStrings::SetText(StringView AText) {
  BeginUpdate();
  Clear();
  std::size_t i = 0;
  const std::size_t n = AText.size();
  while (i < n) {
    const std::size_t start = i;
    while (i < n && AText[i] != u'\r' && AText[i] != u'\n') ++i;
    Add(String(AText.substr(start, i - start)));
    if (i < n && AText[i] == u'\r') ++i;
    if (i < n && AText[i] == u'\n') ++i;
  }
  EndUpdate();
}

String TStrings::Names(int AIndex) const {
  const String line = Get(AIndex);
  const std::size_t p = line.find(FNameValueSeparator);
  return p == String::npos ? String() : line.substr(0, p);
}

String TStrings::ValueFromIndex(int AIndex) const {
  const String line = Get(AIndex);
  const std::size_t p = line.find(FNameValueSeparator);
  return p == String::npos ? String() : line.substr(p + 1);
}

int TStrings::IndexOfName(const String& AName) const {
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    const String line = Get(i);
    const std::size_t p = line.find(FNameValueSeparator);
    if (p != String::npos && CompareStrings(StringView(line).substr(0, p), AName) == 0) return i;
  }
  return -1;
}

String TStrings::Values(const String& AName) const {
  const int i = IndexOfName(AName);
  return i < 0 ? String() : ValueFromIndex(i);
}

void TStrings::SetValues(const String& AName, const String& AValue) {
  int i = IndexOfName(AName);
  if (AValue.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  String line = AName;
  line += FNameValueSeparator;
  line += AValue;
  if (i < 0) {
    Add(line);
  } else {
    Put(i, line);
  }
}

// ---- TStringList ------------------------------------------------------------------------------

const TStringList::TStringItem& TStringList::Item(int AIndex) const {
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
  if (AIndex < 0 || AIndex > Count()) ListIndexError(AIndex);
  FItems.insert(FItems.begin() + AIndex, TStringItem{AValue, AObject});
}

void TStringList::Delete(int AIndex) {
  Item(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

void TStringList::SetCapacity(int ANewCapacity) {
  if (ANewCapacity < Count()) {
    throw EStringListError(Format(u"List capacity out of bounds (%d)", {ANewCapacity}));
  }
  FItems.reserve(static_cast<std::size_t>(ANewCapacity));
}

// ---- TCollectionItem --------------------------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  SetCollection(ACollection);
}

TCollectionItem::~TCollectionItem() {
  if (FCollection != nullptr) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* AValue) {
  if (AValue == FCollection) return;
  if (FCollection != nullptr) FCollection->RemoveItem(this);
  if (AValue != nullptr) AValue->InsertItem(this);
}

int TCollectionItem::Index() const {
  return FCollection == nullptr ? -1 : IndexIn<TCollectionItem>(FCollection->FItems, this);
}

void TCollectionItem::SetIndex(int AValue) {
  const int current = Index();
  if (current < 0 || AValue == current) return;
  auto& items = FCollection->FItems;
  if (AValue < 0 || AValue >= static_cast<int>(items.size())) {
    RaiseListIndexError(AValue);
  }
  items.erase(items.begin() + current);
  items.insert(items.begin() + AValue, this);
}

// ---- TCollection ------------------------------------------------------------------------------

TCollection::~TCollection() {
  Clear();
}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  AItem->FID = FNextID++;
  Notify(AItem, cnAdded);
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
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

TCollectionItem* TCollection::Add() {
  if (FItemFactory) {
    TCollectionItem* item = FItemFactory(this);
    // A factory that did not pass the collection to the item's constructor.
    if (item != nullptr && item->FCollection != this) item->SetCollection(this);
    return item;
  }
  return new TCollectionItem(this);
}

TCollectionItem* TCollection::Insert(int AIndex) {
  if (AIndex < 0 || AIndex > Count()) {
    RaiseListIndexError(AIndex);
  }
  TCollectionItem* item = Add();
  item->SetIndex(AIndex);
  return item;
}

void TCollection::Delete(int AIndex) {
  TCollectionItem* item = Items(AIndex);
  Notify(item, cnDeleting);
  std::erase(FItems, item);
  item->FCollection = nullptr;
  delete item;
}

void TCollection::Clear() {
  BeginUpdate();
  while (!FItems.empty()) Delete(Count() - 1);
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int AID) const {
  for (TCollectionItem* item : FItems) {
    if (item->FID == AID) return item;
  }
  return nullptr;
}

void TCollection::Assign(const TPersistent* ASource) {
  if (const auto* source = dynamic_cast<const TCollection*>(ASource)) {
    if (source == this) return;
    BeginUpdate();
    Clear();
    for (const TCollectionItem* item : source->FItems) Add()->Assign(item);
    EndUpdate();
    return;
  }
  TPersistent::Assign(ASource);
}

// ---- TComponent -------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FComponentState.Include(csDestroying);
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    other->Notification(this, opRemove);
  }
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction() {
  FComponentState.Include(csDestroying);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* component = FComponents.back();
    // Tell the remaining components too, so none keeps a reference to it.
    RemoveComponent(component);
    Free(component);
  }
}

void TComponent::SetName(const String& AValue) {
  if (AValue == FName) return;
  if (FOwner != nullptr && !AValue.empty()) {
    const TComponent* other = FOwner->FindComponent(AValue);
    if (other != nullptr && other != this) {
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
  if (AName.empty()) return nullptr;
  for (TComponent* component : FComponents) {
    if (SameText(component->FName, AName)) return component;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner == this) return;
  if (!AComponent->FName.empty() && FindComponent(AComponent->FName) != nullptr) {
    throw EComponentError(Format(u"A component named %s already exists", {AComponent->FName}));
  }
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner != this) return;
  Notification(AComponent, opRemove);
  std::erase(FComponents, AComponent);
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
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
  if (FFreeNotifies.empty()) FComponentState.Exclude(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
  // A receiver may free components of this list; walk it from the end and clamp the index.
  int i = ComponentCount() - 1;
  while (i >= 0) {
    FComponents[static_cast<std::size_t>(i)]->Notification(AComponent, AOperation);
    --i;
    if (i >= ComponentCount()) i = ComponentCount() - 1;
  }
}

void TComponent::SetDesigning(bool AValue, bool AIncludeSubComponents) {
  if (AValue) {
    FComponentState.Include(csDesigning);
  } else {
    FComponentState.Exclude(csDesigning);
  }
  if (AIncludeSubComponents) {
    for (TComponent* component : FComponents) component->SetDesigning(AValue, true);
  }
}

void Free(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  TComponentLifetime::Destroy(AComponent);
}

}  // namespace lanvex
