/*
 * Exercises the platform's string list, persistent assignment, collection and component classes
 * through their public methods, checking order, texts, exception messages and the events they
 * cause. The helper types write into a vector of strings owned by each test and passed by pointer,
 * so a test compares the exact order of notifications, removals and destructions. That vector must
 * outlive every object writing into it, which is why each test declares it first. Expected
 * messages are compared in full, so any change to their wording must be matched here.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lanvex {
namespace {

// Copies the lines into a vector so that a whole list compares with one EXPECT_EQ and prints
// readably on failure.
std::vector<String> Lines(const TStrings& AList) {
  std::vector<String> LOut;
  LOut.reserve(static_cast<std::size_t>(AList.Count()));
  for (int i = 0; i < AList.Count(); ++i) LOut.push_back(AList[i]);
  return LOut;
}

// Add returns the new index. Insert is valid from 0 up to Count, where it appends. Get, Delete and
// Insert outside that range raise EStringListError, and Get's message carries the offending index,
// for example "(-1)".
TEST(StringListTest, AddInsertDeleteKeepOrderAndRaiseOutOfRange) {
  TStringList LList;
  EXPECT_EQ(LList.Add(u"b"), 0);
  EXPECT_EQ(LList.Add(u"d"), 1);
  LList.Insert(0, u"a");
  LList.Insert(2, u"c");
  LList.Add(u"b");  // duplicates are kept
  EXPECT_EQ(Lines(LList), (std::vector<String>{u"a", u"b", u"c", u"d", u"b"}));
  LList.Delete(4);
  LList.SetStrings(3, u"D");
  EXPECT_EQ(LList.Strings(3), u"D");
  EXPECT_EQ(LList.Count(), 4);

  // Both sides of the range are checked: -1 and Count, which is 4 here.
  for (int LBad : {-1, 4}) {
    try {
      (void)LList.Get(LBad);
      ADD_FAILURE() << "no failure for index " << LBad;
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), Format(u"List index out of bounds (%d)", {LBad}));
    }
  }
  EXPECT_THROW(LList.Delete(4), EStringListError);
  EXPECT_THROW(LList.Insert(5, u"x"), EStringListError);
  LList.Insert(4, u"e");  // at Count appends
  EXPECT_EQ(LList[4], u"e");
  LList.Clear();
  EXPECT_EQ(LList.Count(), 0);
}

// Case-insensitive matching also covers Cyrillic: "жук" finds "Жук".
TEST(StringListTest, IndexOfIgnoresCaseUnlessCaseSensitive) {
  TStringList LList;
  LList.SetText(u"Alpha\r\nBETA\r\nЖук");
  EXPECT_EQ(LList.IndexOf(u"beta"), 1);
  EXPECT_EQ(LList.IndexOf(u"жук"), 2);
  EXPECT_EQ(LList.IndexOf(u"gamma"), -1);
  LList.SetCaseSensitive(true);
  EXPECT_EQ(LList.IndexOf(u"beta"), -1);
  EXPECT_EQ(LList.IndexOf(u"BETA"), 1);
}

// SetText replaces the whole content, and each CR, LF or CRLF ends a line, with no empty line
// after a final end. For example, "a\n\rb" splits as LF after "a", then CR ending an empty line,
// then "b". Text writes CRLF after every line, including the last.
TEST(StringListTest, TextJoinsWithCrLfAndSplitsOnEveryLineEnd) {
  struct Case {
    String Text;
    std::vector<String> Lines;
  };
  const Case LCases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\n", {u"a"}},
      {u"a\nb\r\nc\rd", {u"a", u"b", u"c", u"d"}},
      {u"a\r\n\r\nb", {u"a", u"", u"b"}},
      {u"\n\n", {u"", u""}},
      {u"a\n\rb", {u"a", u"", u"b"}},  // LF then CR are two ends
  };
  for (const Case& c : LCases) {
    TStringList LList;
    // Pre-filling with "old" checks that SetText clears the list rather than appending.
    LList.Add(u"old");
    LList.SetText(c.Text);
    EXPECT_EQ(Lines(LList), c.Lines) << StringToUtf8(c.Text);
  }
  TStringList LList;
  LList.Add(u"x");
  LList.Add(u"");
  LList.Add(u"y");
  EXPECT_EQ(LList.Text(), u"x\r\n\r\ny\r\n");
  EXPECT_EQ(TStringList().Text(), u"");
}

// A line splits at its first separator only, so "Host=a=b" has the name "Host" and the value
// "a=b". A line with no separator has an empty name and value, and "=novalue" has an empty name.
TEST(StringListTest, NameValueAccessSplitsAtTheFirstSeparator) {
  TStringList LList;
  LList.SetText(u"Host=a=b\r\nplain\r\n=novalue\r\nhost=second");
  EXPECT_EQ(LList.Names(0), u"Host");
  EXPECT_EQ(LList.ValueFromIndex(0), u"a=b");
  EXPECT_EQ(LList.Names(1), u"");
  EXPECT_EQ(LList.ValueFromIndex(1), u"");
  EXPECT_EQ(LList.Names(2), u"");
  EXPECT_EQ(LList.ValueFromIndex(2), u"novalue");
  EXPECT_EQ(LList.IndexOfName(u"HOST"), 0);
  EXPECT_EQ(LList.IndexOfName(u"plain"), -1);  // no separator: no name
  EXPECT_EQ(LList.Values(u"host"), u"a=b");
  EXPECT_EQ(LList.Values(u"missing"), u"");

  // SetValues rewrites only the first match, using the spelling given. A missing name is appended.
  // An empty value deletes the matching line, and an empty value for an absent name changes
  // nothing.
  LList.SetValues(u"HOST", u"c");  // replaces the first only, with the given spelling
  EXPECT_EQ(LList[0], u"HOST=c");
  EXPECT_EQ(LList[3], u"host=second");
  LList.SetValues(u"new", u"v");
  EXPECT_EQ(LList[4], u"new=v");
  LList.SetValues(u"host", u"");
  EXPECT_EQ(Lines(LList), (std::vector<String>{u"plain", u"=novalue", u"host=second", u"new=v"}));
  LList.SetValues(u"absent", u"");
  EXPECT_EQ(LList.Count(), 4);

  LList.SetCaseSensitive(true);
  EXPECT_EQ(LList.IndexOfName(u"HOST"), -1);

  // With ':' as the separator, '=' is an ordinary character, so "a=b:c" has the name "a=b". Value
  // lookup still ignores case.
  TStringList LColon;
  LColon.SetNameValueSeparator(u':');
  LColon.Add(u"a=b:c");
  EXPECT_EQ(LColon.Names(0), u"a=b");
  EXPECT_EQ(LColon.Values(u"A=B"), u"c");
}

// Assign replaces the target's lines and copies each object pointer with its line. AddStrings of
// the list itself appends its lines once, giving four rather than looping, and Assign of itself
// keeps all four.
TEST(StringListTest, AssignAndAddStringsCopyLinesAndTags) {
  int LTag = 0;
  TStringList LSource;
  LSource.AddObject(u"one", &LTag);
  LSource.Add(u"two");
  TStringList LTarget;
  LTarget.Add(u"stale");
  LTarget.Assign(&LSource);
  EXPECT_EQ(Lines(LTarget), (std::vector<String>{u"one", u"two"}));
  EXPECT_EQ(LTarget.Objects(0), &LTag);
  EXPECT_EQ(LTarget.IndexOfObject(&LTag), 0);
  LTarget.AddStrings(LTarget);  // appending a list to itself copies its lines once
  EXPECT_EQ(Lines(LTarget), (std::vector<String>{u"one", u"two", u"one", u"two"}));
  LTarget.Assign(&LTarget);
  EXPECT_EQ(LTarget.Count(), 4);
}

// A capacity of 16 is accepted while Count is 0. Once Count is 2, asking for 1 raises.
TEST(StringListTest, CapacityBelowCountFails) {
  TStringList LList;
  LList.SetCapacity(16);
  EXPECT_GE(LList.Capacity(), 16);
  LList.Add(u"a");
  LList.Add(u"b");
  EXPECT_THROW(LList.SetCapacity(1), EStringListError);
}

// Move(0, 2) takes the item at 0 and reinserts it at 2, so a,b,c becomes b,c,a. Exchange swaps two
// lines. Object pointers travel with their lines, and a line added without one reports nullptr.
TEST(StringListTest, MoveAndExchangeCarryTheirTags) {
  int a = 0, c = 0;
  TStringList LList;
  LList.AddObject(u"a", &a);
  LList.Add(u"b");
  LList.AddObject(u"c", &c);
  LList.Move(0, 2);
  EXPECT_EQ(Lines(LList), (std::vector<String>{u"b", u"c", u"a"}));
  EXPECT_EQ(LList.Objects(2), &a);
  LList.Exchange(0, 1);
  EXPECT_EQ(Lines(LList), (std::vector<String>{u"c", u"b", u"a"}));
  EXPECT_EQ(LList.Objects(0), &c);
  EXPECT_EQ(LList.Objects(1), nullptr);
}

// The message names the source class first and the target second. A null source is named "nil".
TEST(PersistentTest, AssignFromAnUnrelatedClassFailsWithBothNames) {
  class TThing : public TPersistent {
   public:
    String ClassName() const override { return u"TThing"; }
  };
  TThing LThing;
  TStringList LList;
  try {
    LList.Assign(&LThing);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a TThing to a TStringList");
  }
  try {
    LThing.Assign(nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a nil to a TThing");
  }
}

// ---- Collections ------------------------------------------------------------------------------

class TNamedItem : public TCollectionItem {
 public:
  // Appends "free <name>" to the log on destruction when a log was given.
  explicit TNamedItem(TCollection* ACollection, std::vector<String>* ALog = nullptr)
      : TCollectionItem(ACollection), FLog(ALog) {}
  ~TNamedItem() override {
    if (FLog != nullptr) FLog->push_back(u"free " + FName);
  }
  // Copies the name from another TNamedItem. Every other source goes to the base class.
  void Assign(const TPersistent* ASource) override {
    if (const auto* LOther = dynamic_cast<const TNamedItem*>(ASource)) {
      FName = LOther->FName;
      return;
    }
    TCollectionItem::Assign(ASource);
  }
  String FName;
  std::vector<String>* FLog;
};

// Records what it is told, the way a collection that keeps a second index of its items would.
class TLoggingCollection : public TCollection {
 public:
  // The factory passed to TCollection creates each new item as a TNamedItem sharing this log.
  explicit TLoggingCollection(std::vector<String>* ALog)
      : TCollection(nullptr, [ALog](TCollection* c) { return new TNamedItem(c, ALog); }),
        FLog(ALog) {}
  // Clearing here, while the derived part still exists, lets the overridden Notify run; a virtual
  // call from the base destructor would not reach it.
  ~TLoggingCollection() override { Clear(); }
  TNamedItem* Add(const String& AName) {
    auto* LItem = static_cast<TNamedItem*>(TCollection::Add());
    LItem->FName = AName;
    return LItem;
  }
  TNamedItem* Item(int AIndex) const { return static_cast<TNamedItem*>(Items(AIndex)); }

 protected:
  // Only deletions, with the item's name, and extractions are logged; every other notification is
  // ignored.
  void Notify(TCollectionItem* AItem, TCollectionNotification AAction) override {
    if (AAction == cnDeleting)
      FLog->push_back(u"deleting " + static_cast<TNamedItem*>(AItem)->FName);
    if (AAction == cnExtracting) FLog->push_back(u"extracting");
  }
  std::vector<String>* FLog;
};

// Indexes renumber on every change. After Insert(0) the order is x=0, a=1, b=2; SetIndex(0) on b
// gives b, x, a; and Delete(1) then removes x.
TEST(CollectionTest, OwnsItemsAndKeepsIndexesCurrent) {
  std::vector<String> LLog;
  {
    TLoggingCollection c(&LLog);
    TNamedItem* a = c.Add(u"a");
    TNamedItem* b = c.Add(u"b");
    TNamedItem* x = static_cast<TNamedItem*>(c.Insert(0));
    x->FName = u"x";
    EXPECT_EQ(c.Count(), 3);
    EXPECT_EQ(x->Index(), 0);
    EXPECT_EQ(a->Index(), 1);
    EXPECT_EQ(b->Collection(), &c);
    EXPECT_EQ(c.FindItemID(b->ID()), b);
    EXPECT_THROW(c.Items(3), EListError);

    b->SetIndex(0);
    EXPECT_EQ(c.Item(0)->FName, u"b");
    EXPECT_EQ(c.Item(2)->FName, u"a");

    c.Delete(1);  // x
    EXPECT_EQ(LLog, (std::vector<String>{u"deleting x", u"free x"}));
    LLog.clear();
    // "free a" comes before "extracting" because the item's own destructor body runs before the
    // base destructor takes it out of the collection.
    delete a;  // an item freed on its own leaves the collection
    EXPECT_EQ(c.Count(), 1);
    EXPECT_EQ(LLog, (std::vector<String>{u"free a", u"extracting"}));
    LLog.clear();

    // Declared after c, so it is destroyed first, and "free b" is logged before c's items.
    TCollection LOther;
    b->SetCollection(&LOther);  // ownership moves
    EXPECT_EQ(c.Count(), 0);
    EXPECT_EQ(LOther.Items(0), b);
    EXPECT_EQ(b->Index(), 0);
    LLog.clear();

    c.Add(u"p");
    c.Add(u"q");
  }
  // Both collections freed their items (newest first; the derived one Clears in its own
  // destructor, so its Notify still runs).
  EXPECT_EQ(LLog,
            (std::vector<String>{u"free b", u"deleting q", u"free q", u"deleting p", u"free p"}));
}

// Assign drops the target's existing items, builds one item per source item through the factory
// and copies each with the item's Assign. A string list as the source raises EConvertError.
TEST(CollectionTest, AssignCopiesItemByItem) {
  std::vector<String> LLog;
  TLoggingCollection LSource(&LLog);
  LSource.Add(u"one");
  LSource.Add(u"two");
  TLoggingCollection LTarget(&LLog);
  LTarget.Add(u"stale");
  LTarget.Assign(&LSource);
  ASSERT_EQ(LTarget.Count(), 2);
  EXPECT_EQ(LTarget.Item(0)->FName, u"one");
  EXPECT_EQ(LTarget.Item(1)->FName, u"two");
  TStringList LList;
  EXPECT_THROW(LTarget.Assign(&LList), EConvertError);
}

// ---- Components -------------------------------------------------------------------------------

// A component that records its construction steps, notifications and destruction.
class TProbe : public TComponent {
 protected:
  // The constructor and destructor are protected, so probes are made only through CreateComponent;
  // the friend gives the lifetime class access to them.
  friend class lanvex::TComponentLifetime;
  TProbe(TComponent* AOwner, std::vector<String>* ALog, String AName)
      : TComponent(AOwner), FLog(ALog), FTag(std::move(AName)) {}
  ~TProbe() override { FLog->push_back(u"destroy " + FTag); }

 public:
  // Runs after the constructor has finished, so this override is reached and "init" is logged for
  // the derived object.
  void AfterConstruction() override {
    TComponent::AfterConstruction();
    FLog->push_back(u"init " + FTag);  // a virtual step reaching the derived class
  }
  // Logs whether csDestroying is already set by the time this step runs.
  void BeforeDestruction() override {
    TComponent::BeforeDestruction();
    FLog->push_back(u"before " + FTag +
                    (ComponentState().Contains(csDestroying) ? u" destroying" : u""));
  }
  // The old peer's registration is dropped before the new one is registered, so freeing a replaced
  // peer no longer reaches this probe.
  void SetPeer(TProbe* APeer) {
    if (FPeer != nullptr) FPeer->RemoveFreeNotification(this);
    FPeer = APeer;
    if (FPeer != nullptr) FPeer->FreeNotification(this);
  }
  TProbe* Peer() const { return FPeer; }
  using TComponent::Loaded;

 protected:
  // Clears the pointer when its peer is removed, so the probe never keeps a freed peer.
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == FPeer) {
      FLog->push_back(FTag + u" lost peer");
      FPeer = nullptr;
    }
  }
  void Loaded() override {
    TComponent::Loaded();
    FLog->push_back(u"loaded " + FTag);
  }

 private:
  std::vector<String>* FLog;
  String FTag;
  TProbe* FPeer = nullptr;
};

// The owner logs its own "before" and "destroy" first, because the probe's destructor body runs
// before the base frees the owned components. The children then go newest first, second before
// first, each with csDestroying already set.
TEST(ComponentTest, CreationRunsTheVirtualStepAndTheOwnerFreesNewestFirst) {
  std::vector<String> LLog;
  auto LOwner = CreateComponent<TProbe>(nullptr, &LLog, u"owner");
  auto* LFirst = CreateComponent<TProbe>(LOwner.get(), &LLog, u"first");
  auto* LSecond = CreateComponent<TProbe>(LOwner.get(), &LLog, u"second");
  EXPECT_EQ(LLog, (std::vector<String>{u"init owner", u"init first", u"init second"}));
  EXPECT_EQ(LOwner->ComponentCount(), 2);
  EXPECT_EQ(LOwner->Components(0), LFirst);
  EXPECT_EQ(LSecond->Owner(), LOwner.get());
  EXPECT_EQ(LSecond->ComponentIndex(), 1);
  EXPECT_EQ(LOwner->ClassName(), u"TProbe");
  LLog.clear();

  Free(LOwner);
  EXPECT_EQ(LLog, (std::vector<String>{u"before owner destroying", u"destroy owner",
                                       u"before second destroying", u"destroy second",
                                       u"before first destroying", u"destroy first"}));
}

// When AfterConstruction throws, CreateComponent destroys the half-made object, which sets the
// flag, removes it from its owner and lets the exception through.
TEST(ComponentTest, AFailingSecondStepDeletesTheObject) {
  class TFailing : public TComponent {
   protected:
    friend class lanvex::TComponentLifetime;
    TFailing(TComponent* AOwner, bool* ADestroyed) : TComponent(AOwner), F(ADestroyed) {}
    ~TFailing() override { *F = true; }

   public:
    void AfterConstruction() override { throw EComponentError(u"no defaults"); }
    bool* F;
  };
  std::vector<String> LLog;
  TComponentPtr<TProbe> LOwner(CreateComponent<TProbe>(nullptr, &LLog, u"owner"));
  bool LDestroyed = false;
  EXPECT_THROW(CreateComponent<TFailing>(LOwner.get(), &LDestroyed), EComponentError);
  EXPECT_TRUE(LDestroyed);
  EXPECT_EQ(LOwner->ComponentCount(), 0);  // and it left its owner
}

// Siblings under one owner learn of the removal through that owner, while the outsider learns
// through its FreeNotification registration. Each loses its peer exactly once, and the
// registration sets csFreeNotification on the handler.
TEST(ComponentTest, RemovalIsNotifiedToOwnerSiblingsAndRegisteredComponents) {
  std::vector<String> LLog;
  TComponentPtr<TProbe> LForm(CreateComponent<TProbe>(nullptr, &LLog, u"form"));
  auto* LServer = CreateComponent<TProbe>(LForm.get(), &LLog, u"server");
  auto* LHandler = CreateComponent<TProbe>(LForm.get(), &LLog, u"handler");
  TComponentPtr<TProbe> LOutsider(CreateComponent<TProbe>(nullptr, &LLog, u"outsider"));
  LServer->SetPeer(LHandler);    // siblings: told through their owner
  LOutsider->SetPeer(LHandler);  // no common owner: registered both ways
  EXPECT_TRUE(LHandler->ComponentState().Contains(csFreeNotification));
  LLog.clear();

  // FreeAndNil frees the component and sets the caller's pointer to nullptr.
  FreeAndNil(LHandler);
  EXPECT_EQ(LHandler, nullptr);
  EXPECT_EQ(LServer->Peer(), nullptr);
  EXPECT_EQ(LOutsider->Peer(), nullptr);
  EXPECT_EQ(std::count(LLog.begin(), LLog.end(), u"server lost peer"), 1);
  EXPECT_EQ(std::count(LLog.begin(), LLog.end(), u"outsider lost peer"), 1);
  EXPECT_EQ(LForm->ComponentCount(), 1);

  // A dropped registration is not told any more.
  auto LOther = CreateComponent<TProbe>(nullptr, &LLog, u"other");
  // Setting and then clearing the peer registers the outsider and removes it again, so freeing
  // LOther must not reach the outsider.
  LOutsider->SetPeer(LOther.get());
  LOutsider->SetPeer(nullptr);
  LLog.clear();
  Free(LOther);
  EXPECT_EQ(std::count(LLog.begin(), LLog.end(), u"outsider lost peer"), 0);

  // When the outsider goes first, the peer's list no longer holds it.
  auto LPeer = CreateComponent<TProbe>(nullptr, &LLog, u"peer");
  LOutsider->SetPeer(LPeer.get());
  // The outsider is destroyed first, so freeing the peer logs only the peer's own two steps and
  // never reaches the freed outsider.
  LOutsider.reset();
  LLog.clear();
  Free(LPeer);
  EXPECT_EQ(LLog, (std::vector<String>{u"before peer destroying", u"destroy peer"}));
}

// Names are unique per owner and compared without case. The duplicate error quotes the name as
// given. After InsertComponent moves the child to b, its name is free again under a, and
// RemoveComponent leaves twin without an owner, so a's destruction does not free it.
TEST(ComponentTest, OwnershipMovesAndNamesStayUniquePerOwner) {
  std::vector<String> LLog;
  TComponentPtr<TProbe> a(CreateComponent<TProbe>(nullptr, &LLog, u"a"));
  TComponentPtr<TProbe> b(CreateComponent<TProbe>(nullptr, &LLog, u"b"));
  auto* LChild = CreateComponent<TProbe>(a.get(), &LLog, u"child");
  LChild->SetName(u"IdHTTPServer1");
  EXPECT_EQ(a->FindComponent(u"idhttpserver1"), LChild);
  auto* LTwin = CreateComponent<TProbe>(a.get(), &LLog, u"twin");
  try {
    LTwin->SetName(u"IDHTTPSERVER1");
    ADD_FAILURE() << "duplicate name accepted";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), u"A component named IDHTTPSERVER1 already exists");
  }
  b->InsertComponent(LChild);
  EXPECT_EQ(LChild->Owner(), b.get());
  EXPECT_EQ(a->ComponentCount(), 1);
  LTwin->SetName(u"IdHTTPServer1");  // free again under a
  a->RemoveComponent(LTwin);
  EXPECT_EQ(LTwin->Owner(), nullptr);
  LLog.clear();
  a.reset();
  EXPECT_EQ(std::count(LLog.begin(), LLog.end(), u"destroy twin"), 0);
  Free(LTwin);
  b.reset();
  EXPECT_EQ(std::count(LLog.begin(), LLog.end(), u"destroy child"), 1);
}

// State stays empty until asked. EndLoading clears csLoading and calls Loaded. SetDesigning(true)
// also marks the child, while a false second argument clears only the owner and leaves the child's
// flag set.
TEST(ComponentTest, LoadingAndDesignStatesAreSetOnlyWhenAsked) {
  std::vector<String> LLog;
  TComponentPtr<TProbe> LOwner(CreateComponent<TProbe>(nullptr, &LLog, u"owner"));
  auto* LChild = CreateComponent<TProbe>(LOwner.get(), &LLog, u"child");
  EXPECT_TRUE(LOwner->ComponentState().Empty());
  LOwner->BeginLoading();
  EXPECT_TRUE(LOwner->ComponentState().Contains(csLoading));
  LOwner->EndLoading();
  EXPECT_FALSE(LOwner->ComponentState().Contains(csLoading));
  EXPECT_EQ(LLog.back(), u"loaded owner");
  LOwner->SetDesigning(true);
  EXPECT_TRUE(LChild->ComponentState().Contains(csDesigning));
  LOwner->SetDesigning(false, false);
  EXPECT_FALSE(LOwner->ComponentState().Contains(csDesigning));
  EXPECT_TRUE(LChild->ComponentState().Contains(csDesigning));
}

}  // namespace
}  // namespace lanvex
