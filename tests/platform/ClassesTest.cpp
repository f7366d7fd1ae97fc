#include "platform/Classes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lanvex
