#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lanvex {
namespace {

std::vector<String> Lines(const TStrings& AList) {
  std::vector<String> out;
  for (int i = 0; i < AList.Count(); ++i) out.push_back(AList[i]);
  return out;
}

TEST(StringListTest, AddInsertDeleteKeepOrderAndRaiseOutOfRange) {
  TStringList list;
  EXPECT_EQ(list.Add(u"b"), 0);
  EXPECT_EQ(list.Add(u"d"), 1);
  list.Insert(0, u"a");
  list.Insert(2, u"c");
  list.Add(u"b");  // duplicates are kept
  EXPECT_EQ(Lines(list), (std::vector<String>{u"a", u"b", u"c", u"d", u"b"}));
  list.Delete(4);
  list.SetStrings(3, u"D");
  EXPECT_EQ(list.Strings(3), u"D");
  EXPECT_EQ(list.Count(), 4);

  for (int bad : {-1, 4}) {
    try {
      (void)list.Get(bad);
      ADD_FAILURE() << "no failure for index " << bad;
    } catch (const EStringListError& e) {
      EXPECT_EQ(e.Message(), Format(u"List index out of bounds (%d)", {bad}));
    }
  }
  EXPECT_THROW(list.Delete(4), EStringListError);
  EXPECT_THROW(list.Insert(5, u"x"), EStringListError);
  list.Insert(4, u"e");  // at Count appends
  EXPECT_EQ(list[4], u"e");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, IndexOfIgnoresCaseUnlessCaseSensitive) {
  TStringList list;
  list.SetText(u"Alpha\r\nBETA\r\nЖук");
  EXPECT_EQ(list.IndexOf(u"beta"), 1);
  EXPECT_EQ(list.IndexOf(u"жук"), 2);
  EXPECT_EQ(list.IndexOf(u"gamma"), -1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf(u"beta"), -1);
  EXPECT_EQ(list.IndexOf(u"BETA"), 1);
}

TEST(StringListTest, TextJoinsWithCrLfAndSplitsOnEveryLineEnd) {
  struct Case {
    String Text;
    std::vector<String> Lines;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\n", {u"a"}},
      {u"a\nb\r\nc\rd", {u"a", u"b", u"c", u"d"}},
      {u"a\r\n\r\nb", {u"a", u"", u"b"}},
      {u"\n\n", {u"", u""}},
      {u"a\n\rb", {u"a", u"", u"b"}},  // LF then CR are two ends
  };
  for (const Case& c : cases) {
    TStringList list;
    list.Add(u"old");
    list.SetText(c.Text);
    EXPECT_EQ(Lines(list), c.Lines) << StringToUtf8(c.Text);
  }
  TStringList list;
  list.Add(u"x");
  list.Add(u"");
  list.Add(u"y");
  EXPECT_EQ(list.Text(), u"x\r\n\r\ny\r\n");
  EXPECT_EQ(TStringList().Text(), u"");
}

TEST(StringListTest, NameValueAccessSplitsAtTheFirstSeparator) {
  TStringList list;
  list.SetText(u"Host=a=b\r\nplain\r\n=novalue\r\nhost=second");
  EXPECT_EQ(list.Names(0), u"Host");
  EXPECT_EQ(list.ValueFromIndex(0), u"a=b");
  EXPECT_EQ(list.Names(1), u"");
  EXPECT_EQ(list.ValueFromIndex(1), u"");
  EXPECT_EQ(list.Names(2), u"");
  EXPECT_EQ(list.ValueFromIndex(2), u"novalue");
  EXPECT_EQ(list.IndexOfName(u"HOST"), 0);
  EXPECT_EQ(list.IndexOfName(u"plain"), -1);  // no separator: no name
  EXPECT_EQ(list.Values(u"host"), u"a=b");
  EXPECT_EQ(list.Values(u"missing"), u"");

  list.SetValues(u"HOST", u"c");  // replaces the first only, with the given spelling
  EXPECT_EQ(list[0], u"HOST=c");
  EXPECT_EQ(list[3], u"host=second");
  list.SetValues(u"new", u"v");
  EXPECT_EQ(list[4], u"new=v");
  list.SetValues(u"host", u"");
  EXPECT_EQ(Lines(list), (std::vector<String>{u"plain", u"=novalue", u"host=second", u"new=v"}));
  list.SetValues(u"absent", u"");
  EXPECT_EQ(list.Count(), 4);

  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOfName(u"HOST"), -1);

  TStringList colon;
  colon.SetNameValueSeparator(u':');
  colon.Add(u"a=b:c");
  EXPECT_EQ(colon.Names(0), u"a=b");
  EXPECT_EQ(colon.Values(u"A=B"), u"c");
}

TEST(StringListTest, AssignAndAddStringsCopyLinesAndTags) {
  int tag = 0;
  TStringList source;
  source.AddObject(u"one", &tag);
  source.Add(u"two");
  TStringList target;
  target.Add(u"stale");
  target.Assign(&source);
  EXPECT_EQ(Lines(target), (std::vector<String>{u"one", u"two"}));
  EXPECT_EQ(target.Objects(0), &tag);
  EXPECT_EQ(target.IndexOfObject(&tag), 0);
  target.AddStrings(target);  // appending a list to itself copies its lines once
  EXPECT_EQ(Lines(target), (std::vector<String>{u"one", u"two", u"one", u"two"}));
  target.Assign(&target);
  EXPECT_EQ(target.Count(), 4);
}

TEST(StringListTest, CapacityBelowCountFails) {
  TStringList list;
  list.SetCapacity(16);
  EXPECT_GE(list.Capacity(), 16);
  list.Add(u"a");
  list.Add(u"b");
  EXPECT_THROW(list.SetCapacity(1), EStringListError);
}

TEST(StringListTest, MoveAndExchangeCarryTheirTags) {
  int a = 0, c = 0;
  TStringList list;
  list.AddObject(u"a", &a);
  list.Add(u"b");
  list.AddObject(u"c", &c);
  list.Move(0, 2);
  EXPECT_EQ(Lines(list), (std::vector<String>{u"b", u"c", u"a"}));
  EXPECT_EQ(list.Objects(2), &a);
  list.Exchange(0, 1);
  EXPECT_EQ(Lines(list), (std::vector<String>{u"c", u"b", u"a"}));
  EXPECT_EQ(list.Objects(0), &c);
  EXPECT_EQ(list.Objects(1), nullptr);
}

TEST(PersistentTest, AssignFromAnUnrelatedClassFailsWithBothNames) {
  class TThing : public TPersistent {
   public:
    String ClassName() const override { return u"TThing"; }
  };
  TThing thing;
  TStringList list;
  try {
    list.Assign(&thing);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a TThing to a TStringList");
  }
  try {
    thing.Assign(nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Cannot assign a nil to a TThing");
  }
}

// ---- Collections ------------------------------------------------------------------------------

class TNamedItem : public TCollectionItem {
 public:
  explicit TNamedItem(TCollection* ACollection, std::vector<String>* ALog = nullptr)
      : TCollectionItem(ACollection), FLog(ALog) {}
  ~TNamedItem() override {
    if (FLog != nullptr) FLog->push_back(u"free " + FName);
  }
  void Assign(const TPersistent* ASource) override {
    if (const auto* other = dynamic_cast<const TNamedItem*>(ASource)) {
      FName = other->FName;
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
  explicit TLoggingCollection(std::vector<String>* ALog)
      : TCollection(nullptr, [ALog](TCollection* c) { return new TNamedItem(c, ALog); }),
        FLog(ALog) {}
  ~TLoggingCollection() override { Clear(); }
  TNamedItem* Add(const String& AName) {
    auto* item = static_cast<TNamedItem*>(TCollection::Add());
    item->FName = AName;
    return item;
  }
  TNamedItem* Item(int AIndex) const { return static_cast<TNamedItem*>(Items(AIndex)); }

 protected:
  void Notify(TCollectionItem* AItem, TCollectionNotification AAction) override {
    if (AAction == cnDeleting)
      FLog->push_back(u"deleting " + static_cast<TNamedItem*>(AItem)->FName);
    if (AAction == cnExtracting) FLog->push_back(u"extracting");
  }
  std::vector<String>* FLog;
};

TEST(CollectionTest, OwnsItemsAndKeepsIndexesCurrent) {
  std::vector<String> log;
  {
    TLoggingCollection c(&log);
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
    EXPECT_EQ(log, (std::vector<String>{u"deleting x", u"free x"}));
    log.clear();
    delete a;  // an item freed on its own leaves the collection
    EXPECT_EQ(c.Count(), 1);
    EXPECT_EQ(log, (std::vector<String>{u"free a", u"extracting"}));
    log.clear();

    TCollection other;
    b->SetCollection(&other);  // ownership moves
    EXPECT_EQ(c.Count(), 0);
    EXPECT_EQ(other.Items(0), b);
    EXPECT_EQ(b->Index(), 0);
    log.clear();

    c.Add(u"p");
    c.Add(u"q");
  }
  // Both collections freed their items (newest first; the derived one Clears in its own
  // destructor, so its Notify still runs).
  EXPECT_EQ(log,
            (std::vector<String>{u"free b", u"deleting q", u"free q", u"deleting p", u"free p"}));
}

TEST(CollectionTest, AssignCopiesItemByItem) {
  std::vector<String> log;
  TLoggingCollection source(&log);
  source.Add(u"one");
  source.Add(u"two");
  TLoggingCollection target(&log);
  target.Add(u"stale");
  target.Assign(&source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Item(0)->FName, u"one");
  EXPECT_EQ(target.Item(1)->FName, u"two");
  TStringList list;
  EXPECT_THROW(target.Assign(&list), EConvertError);
}

// ---- Components -------------------------------------------------------------------------------

// A component that records its construction steps, notifications and destruction.
class TProbe : public TComponent {
 public:
  TProbe(TComponent* AOwner, std::vector<String>* ALog, String AName)
      : TComponent(AOwner), FLog(ALog), FTag(std::move(AName)) {}
  ~TProbe() override { FLog->push_back(u"destroy " + FTag); }
  void AfterConstruction() override {
    TComponent::AfterConstruction();
    FLog->push_back(u"init " + FTag);  // a virtual step reaching the derived class
  }
  void BeforeDestruction() override {
    TComponent::BeforeDestruction();
    FLog->push_back(u"before " + FTag +
                    (ComponentState().Contains(csDestroying) ? u" destroying" : u""));
  }
  void SetPeer(TProbe* APeer) {
    if (FPeer != nullptr) FPeer->RemoveFreeNotification(this);
    FPeer = APeer;
    if (FPeer != nullptr) FPeer->FreeNotification(this);
  }
  TProbe* Peer() const { return FPeer; }
  using TComponent::Loaded;

 protected:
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

TEST(ComponentTest, CreationRunsTheVirtualStepAndTheOwnerFreesNewestFirst) {
  std::vector<String> log;
  auto owner = CreateComponent<TProbe>(nullptr, &log, u"owner");
  auto* first = CreateComponent<TProbe>(owner.get(), &log, u"first");
  auto* second = CreateComponent<TProbe>(owner.get(), &log, u"second");
  EXPECT_EQ(log, (std::vector<String>{u"init owner", u"init first", u"init second"}));
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), first);
  EXPECT_EQ(second->Owner(), owner.get());
  EXPECT_EQ(second->ComponentIndex(), 1);
  EXPECT_EQ(owner->ClassName(), u"TProbe");
  log.clear();

  Free(owner);
  EXPECT_EQ(log, (std::vector<String>{u"before owner destroying", u"destroy owner",
                                      u"before second destroying", u"destroy second",
                                      u"before first destroying", u"destroy first"}));
}

TEST(ComponentTest, AFailingSecondStepDeletesTheObject) {
  struct TFailing : TComponent {
    explicit TFailing(TComponent* AOwner, bool* ADestroyed) : TComponent(AOwner), F(ADestroyed) {}
    ~TFailing() override { *F = true; }
    void AfterConstruction() override { throw EComponentError(u"no defaults"); }
    bool* F;
  };
  std::vector<String> log;
  TComponentPtr<TProbe> owner(CreateComponent<TProbe>(nullptr, &log, u"owner"));
  bool destroyed = false;
  EXPECT_THROW(CreateComponent<TFailing>(owner.get(), &destroyed), EComponentError);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(owner->ComponentCount(), 0);  // and it left its owner
}

TEST(ComponentTest, RemovalIsNotifiedToOwnerSiblingsAndRegisteredComponents) {
  std::vector<String> log;
  TComponentPtr<TProbe> form(CreateComponent<TProbe>(nullptr, &log, u"form"));
  auto* server = CreateComponent<TProbe>(form.get(), &log, u"server");
  auto* handler = CreateComponent<TProbe>(form.get(), &log, u"handler");
  TComponentPtr<TProbe> outsider(CreateComponent<TProbe>(nullptr, &log, u"outsider"));
  server->SetPeer(handler);    // siblings: told through their owner
  outsider->SetPeer(handler);  // no common owner: registered both ways
  EXPECT_TRUE(handler->ComponentState().Contains(csFreeNotification));
  log.clear();

  FreeAndNil(handler);
  EXPECT_EQ(handler, nullptr);
  EXPECT_EQ(server->Peer(), nullptr);
  EXPECT_EQ(outsider->Peer(), nullptr);
  EXPECT_EQ(std::count(log.begin(), log.end(), u"server lost peer"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), u"outsider lost peer"), 1);
  EXPECT_EQ(form->ComponentCount(), 1);

  // A dropped registration is not told any more.
  auto other = CreateComponent<TProbe>(nullptr, &log, u"other");
  outsider->SetPeer(other.get());
  outsider->SetPeer(nullptr);
  log.clear();
  Free(other);
  EXPECT_EQ(std::count(log.begin(), log.end(), u"outsider lost peer"), 0);

  // When the outsider goes first, the peer's list no longer holds it.
  auto peer = CreateComponent<TProbe>(nullptr, &log, u"peer");
  outsider->SetPeer(peer.get());
  outsider.reset();
  log.clear();
  Free(peer);
  EXPECT_EQ(log, (std::vector<String>{u"before peer destroying", u"destroy peer"}));
}

TEST(ComponentTest, OwnershipMovesAndNamesStayUniquePerOwner) {
  std::vector<String> log;
  TComponentPtr<TProbe> a(CreateComponent<TProbe>(nullptr, &log, u"a"));
  TComponentPtr<TProbe> b(CreateComponent<TProbe>(nullptr, &log, u"b"));
  auto* child = CreateComponent<TProbe>(a.get(), &log, u"child");
  child->SetName(u"IdHTTPServer1");
  EXPECT_EQ(a->FindComponent(u"idhttpserver1"), child);
  auto* twin = CreateComponent<TProbe>(a.get(), &log, u"twin");
  try {
    twin->SetName(u"IDHTTPSERVER1");
    ADD_FAILURE() << "duplicate name accepted";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), u"A component named IDHTTPSERVER1 already exists");
  }
  b->InsertComponent(child);
  EXPECT_EQ(child->Owner(), b.get());
  EXPECT_EQ(a->ComponentCount(), 1);
  twin->SetName(u"IdHTTPServer1");  // free again under a
  a->RemoveComponent(twin);
  EXPECT_EQ(twin->Owner(), nullptr);
  log.clear();
  a.reset();
  EXPECT_EQ(std::count(log.begin(), log.end(), u"destroy twin"), 0);
  Free(twin);
  b.reset();
  EXPECT_EQ(std::count(log.begin(), log.end(), u"destroy child"), 1);
}

TEST(ComponentTest, LoadingAndDesignStatesAreSetOnlyWhenAsked) {
  std::vector<String> log;
  TComponentPtr<TProbe> owner(CreateComponent<TProbe>(nullptr, &log, u"owner"));
  auto* child = CreateComponent<TProbe>(owner.get(), &log, u"child");
  EXPECT_TRUE(owner->ComponentState().Empty());
  owner->BeginLoading();
  EXPECT_TRUE(owner->ComponentState().Contains(csLoading));
  owner->EndLoading();
  EXPECT_FALSE(owner->ComponentState().Contains(csLoading));
  EXPECT_EQ(log.back(), u"loaded owner");
  owner->SetDesigning(true);
  EXPECT_TRUE(child->ComponentState().Contains(csDesigning));
  owner->SetDesigning(false, false);
  EXPECT_FALSE(owner->ComponentState().Contains(csDesigning));
  EXPECT_TRUE(child->ComponentState().Contains(csDesigning));
}

}  // namespace
}  // namespace lanvex
