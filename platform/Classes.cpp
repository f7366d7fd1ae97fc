#include "platform/Classes.h"

#include <utility>

namespace lanvex {

// ---- TPersistent ------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* ASource) {
  if (ASource == nullptr) AssignError(nullptr);
  ASource->AssignTo(this);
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
  throw EStringListError(Format(u"List index out of bounds (%d)", {AIndex}));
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

}  // namespace lanvex
