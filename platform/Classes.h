// The object model the system is written against: persistent objects that copy themselves
// (TPersistent) and lists of text lines with name/value access (TStrings, TStringList).
#pragma once

#include <cstddef>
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
class TPersistent {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;
  virtual ~TPersistent() = default;

  virtual void Assign(const TPersistent* ASource);
  // The name of the most-derived class, for failure messages.
  virtual String ClassName() const { return u"TPersistent"; }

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

  String ClassName() const override { return u"TStrings"; }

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

  String ClassName() const override { return u"TStringList"; }

  int Count() const override { return static_cast<int>(FItems.size()); }
  String Get(int AIndex) const override;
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

 private:
  struct TStringItem {
    String FString;
    void* FObject = nullptr;  // caller's tag, not owned
  };
  const TStringItem& Item(int AIndex) const;
  TStringItem& Item(int AIndex);

  std::vector<TStringItem> FItems;
};

}  // namespace lanvex
