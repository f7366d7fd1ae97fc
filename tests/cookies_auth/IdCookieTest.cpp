/*
 * Tests for the cookie collection and the single cookie. They cover reading Cookie header values
 * into accepted cookies, writing Set-Cookie text from attributes, reading Set-Cookie values
 * against a request URI, path, domain and scheme matching, copying between collections, and the
 * read/write lock around the accepted list. Most tests compare the result of Accepted with an
 * expected list of name/value pairs. The last two tests check that the thread holding the write
 * lock can take it again, and that readers see only whole cookies while another thread rewrites
 * the list.
 */
#include "cookies_auth/IdCookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/IdGlobalProtocolsDate.h"

namespace lanvex {
namespace {

// The defaulted == lets EXPECT_EQ compare whole vectors of these pairs, name and value, in order.
struct TNameValue {
  String Name;
  String Value;
  bool operator==(const TNameValue&) const = default;
};

// Copies name and value of each cookie in list order under the read lock, then releases it with
// the same mode, so the comparison runs unlocked. Cookies made by Add alone are not in this list
// (see the not-accepted cookie below).
std::vector<TNameValue> Accepted(TIdCookies& ACookies) {
  std::vector<TNameValue> LResult;
  TIdCookieList* LList = ACookies.LockCookieList(caRead);
  for (int i = 0; i < LList->Count(); ++i) {
    LResult.push_back({LList->Cookies(i)->CookieName(), LList->Cookies(i)->Value()});
  }
  ACookies.UnlockCookieList(caRead);
  return LResult;
}

// Pieces are cut at ";" and trimmed of spaces and tabs, and empty pieces are dropped. Only the
// first "=" splits, so "b=c=d" keeps "c=d". Quotes are removed, with text after a closing quote
// cut. A piece without "=" stays as an empty cookie, while one with an empty name before "=" is
// dropped.
TEST(IdCookies, ParsesCookieHeaderValues) {
  const struct {
    const char16_t* Header;
    std::vector<TNameValue> Cookies;
  } LCases[] = {
      {u"a=1;b=2", {{u"a", u"1"}, {u"b", u"2"}}},
      {u"a=1; b=\"x y\"; c", {{u"a", u"1"}, {u"b", u"x y"}, {u"", u""}}},
      {u"  a = 1 ;\t b=  two words  ;;", {{u"a", u"1"}, {u"b", u"two words"}}},
      // Cut at ";" before quotes are looked at.
      {u"a=\"1;2\"", {{u"a", u"1"}, {u"", u""}}},
      {u"a=\"unterminated", {{u"a", u"unterminated"}}},
      {u"a=\"q\"tail", {{u"a", u"q"}}},
      {u"a=; =x; =; b=c=d", {{u"a", u""}, {u"b", u"c=d"}}},
      {u"", {}},
      {u" \t ", {}},
      {u";;;", {}},
  };
  for (const auto& c : LCases) {
    SCOPED_TRACE(StringToUtf8(c.Header));
    TIdCookies LCookies;
    LCookies.AddClientCookies(String(c.Header));
    EXPECT_EQ(Accepted(LCookies), c.Cookies);
    // Every cookie read from a header is also accepted, so Count matches the accepted list.
    EXPECT_EQ(LCookies.Count(), static_cast<int>(c.Cookies.size()));
  }
}

TEST(IdCookies, SeveralHeaderLinesFillOneCollectionInOrder) {
  TStringList LLines;
  LLines.Add(u"sid=abc; theme=dark");
  LLines.Add(u"");
  LLines.Add(u"lang=en");
  TIdCookies LCookies;
  LCookies.AddClientCookies(LLines);
  EXPECT_EQ(Accepted(LCookies),
            (std::vector<TNameValue>{{u"sid", u"abc"}, {u"theme", u"dark"}, {u"lang", u"en"}}));
  // Names match without regard to case. The second argument is a start index: from 2 "theme" is
  // not found, and a start past the end gives -1 instead of failing.
  EXPECT_EQ(LCookies.GetCookieIndex(u"THEME"), 1);
  EXPECT_EQ(LCookies.GetCookieIndex(u"theme", 2), -1);
  EXPECT_EQ(LCookies.GetCookieIndex(u"sid", 7), -1);
  // The empty header line added nothing, so "lang" sits at index 2.
  EXPECT_EQ(LCookies[2]->ClientCookie(), u"lang=en");
}

TEST(IdCookie, ServerCookieTextListsOnlyTheAttributesSet) {
  TIdCookies LCookies;
  // The offset is added to the local date so the GMT text reads 05:06:07 whatever the machine's
  // zone.
  const TDateTime LExpires = EncodeDateTime(2021, 3, 1, 5, 6, 7, 0) + LocalUtcOffset();
  const struct {
    const char* Name;
    String Path;
    String Domain;
    bool Secure;
    bool HttpOnly;
    TDateTime Expires;
    String Text;
  } LCases[] = {
      {"path only", u"/", u"", false, false, 0, u"sid=abc; Path=/"},
      {"flags", u"", u"", true, true, 0, u"sid=abc; Secure; HttpOnly"},
      {"nothing", u"", u"", false, false, 0, u"sid=abc"},
      {"all, expired", u"/app", u"sample.test", true, true, LExpires,
       u"sid=abc; Path=/app; Domain=sample.test; Secure; HttpOnly; "
       u"Expires=Mon, 01-Mar-2021 05:06:07 GMT"},
  };
  // Attributes come out in a fixed order (Path, Domain, Secure, HttpOnly, Expires). Empty strings,
  // false flags and a zero expiry leave their attribute out, and a past expiry writes Expires
  // without Max-Age.
  for (const auto& c : LCases) {
    SCOPED_TRACE(c.Name);
    // All cases share one collection, and every attribute is set again so no case inherits the
    // previous one's values.
    TIdCookie* LCookie = LCookies.Add();
    LCookie->SetCookieName(u"sid");
    LCookie->SetValue(u"abc");
    LCookie->SetPath(c.Path);
    LCookie->SetDomain(c.Domain);
    LCookie->SetSecure(c.Secure);
    LCookie->SetHttpOnly(c.HttpOnly);
    LCookie->SetExpires(c.Expires);
    EXPECT_EQ(LCookie->ServerCookie(), c.Text);
    EXPECT_EQ(LCookie->CookieText(), c.Text);
  }
}

TEST(IdCookie, FutureExpiryWritesMaxAgeAndExpires) {
  TIdCookies LCookies;
  TIdCookie* LCookie = LCookies.Add();
  LCookie->SetCookieName(u"id");
  // A fresh cookie has MaxAge -1, is not expired and writes only "id=".
  EXPECT_EQ(LCookie->MaxAge(), -1);
  EXPECT_FALSE(LCookie->IsExpired());
  EXPECT_EQ(LCookie->ServerCookie(), u"id=");

  // TDateTime counts days, so 1/Id_HoursPerDay is one hour. The 3590–3600 range allows up to ten
  // seconds to pass before MaxAge is read.
  LCookie->SetExpires(Now() + 1.0 / Id_HoursPerDay);
  const std::int64_t LMaxAge = LCookie->MaxAge();
  EXPECT_GE(LMaxAge, 3590);
  EXPECT_LE(LMaxAge, 3600);
  EXPECT_FALSE(LCookie->IsExpired());
  const String LText = LCookie->ServerCookie();
  // rfind at 0 is a prefix test: Max-Age follows name=value directly, and Expires carries the same
  // formatted date later on.
  EXPECT_EQ(LText.rfind(u"id=; Max-Age=", 0), 0u) << StringToUtf8(LText);
  EXPECT_NE(LText.find(u"; Expires=" + FormatCookieDateLocal(LCookie->Expires(), true)),
            String::npos);

  LCookie->SetExpires(Now() - 1.0 / Id_HoursPerDay);
  EXPECT_TRUE(LCookie->IsExpired());
  EXPECT_LT(LCookie->MaxAge(), 0);
}

// Builds a TIdURI from a literal for the cases below.
TIdURI Uri(const char16_t* AText) {
  return TIdURI(AText);
}

// Against request path /a/b/c: Domain loses its leading dot, case and port, and a foreign domain
// rejects the cookie. An empty Domain leaves the cookie host-only. A relative Path falls back to
// the default /a/b, the last Path wins, and quotes are stripped. An empty name or a missing "="
// rejects the cookie.
TEST(IdCookie, ParsesSetCookieValues) {
  const TIdURI LUri = Uri(u"http://web.sample.test/a/b/c");
  const struct {
    const char16_t* Text;
    bool Accepted;
    String Domain;
    bool HostOnly;
    String Path;
  } LCases[] = {
      {u"id=1; Domain=.Sample.TEST", true, u"sample.test", false, u"/a/b"},
      {u"id=1; Domain=sample.test:8080", true, u"sample.test", false, u"/a/b"},
      {u"id=1; Domain=other.test", false, u"", false, u""},
      {u"id=1; Domain=", true, u"web.sample.test", true, u"/a/b"},
      {u"id=1; Path=docs", true, u"web.sample.test", true, u"/a/b"},
      {u"id=1; Path=/x; path=/y", true, u"web.sample.test", true, u"/y"},
      {u"id=1;Path=\"/q\" ; Secure", true, u"web.sample.test", true, u"/q"},
      {u"=1; Path=/", false, u"", false, u""},
      {u"novalue; Path=/", false, u"", false, u""},
  };
  for (const auto& c : LCases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TIdCookie LCookie;
    ASSERT_EQ(LCookie.ParseServerCookie(c.Text, LUri), c.Accepted);
    if (!c.Accepted) continue;
    EXPECT_EQ(LCookie.CookieName(), u"id");
    EXPECT_EQ(LCookie.Value(), u"1");
    EXPECT_EQ(LCookie.Domain(), c.Domain);
    EXPECT_EQ(LCookie.HostOnly(), c.HostOnly);
    EXPECT_EQ(LCookie.Path(), c.Path);
    EXPECT_FALSE(LCookie.Persistent());
    // With neither Expires nor Max-Age the cookie is not persistent and holds the largest expiry.
    EXPECT_EQ(LCookie.Expires(), IdCookieMaxExpiry());
  }
}

// Attribute names ignore case, and the quoted value keeps its inner space. The 2021 date is in the
// past, so the cookie is persistent yet already expired.
TEST(IdCookie, SetCookieAttributesAndExpiry) {
  const TIdURI LUri = Uri(u"http://host.test/docs/page");
  TIdCookie LCookie;
  ASSERT_TRUE(LCookie.ParseServerCookie(
      u" sid = \"v 1\" ; SECURE; httponly; Expires=Wed, 09 Jun 2021 10:18:14 GMT", LUri));
  EXPECT_EQ(LCookie.CookieName(), u"sid");
  EXPECT_EQ(LCookie.Value(), u"v 1");
  EXPECT_TRUE(LCookie.Secure());
  EXPECT_TRUE(LCookie.HttpOnly());
  EXPECT_TRUE(LCookie.Persistent());
  EXPECT_EQ(LCookie.Expires(), CookieDateToLocal(u"Wed, 09 Jun 2021 10:18:14 GMT"));
  EXPECT_TRUE(LCookie.IsExpired());

  // Max-Age wins over Expires, the last of each counts, unreadable values are ignored.
  ASSERT_TRUE(LCookie.ParseServerCookie(
      u"id=1; Max-Age=10; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=abc; Max-Age=3600", LUri));
  // The last readable Max-Age (3600) sets Expires about an hour from now. Days times Id_SecsPerDay
  // gives seconds, with 5 s of slack.
  EXPECT_NEAR((LCookie.Expires() - Now()) * Id_SecsPerDay, 3600, 5);
  // A bare number after Expires is read as seconds from now. An unreadable word is ignored,
  // leaving the cookie session-only.
  ASSERT_TRUE(LCookie.ParseServerCookie(u"id=1; Expires=60", LUri));
  EXPECT_NEAR((LCookie.Expires() - Now()) * Id_SecsPerDay, 60, 5);
  ASSERT_TRUE(LCookie.ParseServerCookie(u"id=1; Expires=soon", LUri));
  EXPECT_FALSE(LCookie.Persistent());
  // A negative Max-Age sets the earliest date, 1 January of year 1.
  ASSERT_TRUE(LCookie.ParseServerCookie(u"id=1; Max-Age=-1", LUri));
  EXPECT_EQ(LCookie.Expires(), EncodeDate(1, 1, 1));
  // Counts far beyond any date-time stop at the largest expiry.
  ASSERT_TRUE(LCookie.ParseServerCookie(u"id=1; Max-Age=9223372036854775807", LUri));
  // The int64 maximum is clamped to IdCookieMaxExpiry, and MaxAge stays positive.
  EXPECT_EQ(LCookie.Expires(), IdCookieMaxExpiry());
  EXPECT_GT(LCookie.MaxAge(), 0);

  // HttpOnly is refused on a scheme other than HTTP.
  EXPECT_FALSE(LCookie.ParseServerCookie(u"id=1; HttpOnly", Uri(u"ftp://host.test/")));
}

// A second id for the same host and path replaces the first but keeps its creation time, so Count
// stays 1. An expired id returns nullptr and removes the stored one, leaving only "other".
TEST(IdCookies, ExpiredServerCookieRemovesTheAcceptedOne) {
  const TIdURI LUri = Uri(u"http://host.test/");
  TIdCookies LCookies;
  TIdCookie* LFirst = LCookies.AddServerCookie(u"id=1", LUri);
  ASSERT_NE(LFirst, nullptr);
  const TDateTime LCreated = EncodeDate(2000, 1, 1);
  LFirst->SetCreatedAt(LCreated);
  TIdCookie* LSecond = LCookies.AddServerCookie(u"id=2", LUri);
  ASSERT_NE(LSecond, nullptr);
  EXPECT_EQ(LSecond->CreatedAt(), LCreated);
  EXPECT_EQ(LCookies.Count(), 1);

  LCookies.AddServerCookie(u"other=3; Path=/elsewhere", LUri);
  EXPECT_EQ(LCookies.AddServerCookie(u"id=1; Max-Age=-1", LUri), nullptr);
  EXPECT_EQ(Accepted(LCookies), (std::vector<TNameValue>{{u"other", u"3"}}));
  EXPECT_EQ(LCookies.Count(), 1);
}

// The stored cookie is HttpOnly. Replacing it with an ftp URI is refused, but with no URI there is
// no scheme to check, so it is replaced by the nameless-value copy.
TEST(IdCookies, HttpOnlyCookieIsNotReplacedFromOtherSchemes) {
  TIdCookies LCookies;
  ASSERT_NE(LCookies.AddServerCookie(u"id=1; HttpOnly", Uri(u"http://host.test/")), nullptr);
  TIdCookie* LOther = LCookies.Add();
  LOther->SetCookieName(u"id");
  LOther->SetDomain(u"host.test");
  LOther->SetPath(u"/");
  const TIdURI LFtp = Uri(u"ftp://host.test/");
  EXPECT_FALSE(LCookies.AddCookie(LOther, &LFtp));
  EXPECT_TRUE(LCookies.AddCookie(LOther, nullptr));
  EXPECT_EQ(Accepted(LCookies), (std::vector<TNameValue>{{u"id", u""}}));
}

// A path matches when equal, or when it extends the cookie path at a "/" boundary. A domain
// matches when it is a suffix on a label boundary, ignoring case. IP addresses and empty names
// never suffix-match.
TEST(IdCookie, MatchingRules) {
  EXPECT_TRUE(PathMatches(u"/docs", u"/docs"));
  EXPECT_TRUE(PathMatches(u"/docs/x", u"/docs"));
  EXPECT_TRUE(PathMatches(u"/docs/x", u"/docs/"));
  EXPECT_FALSE(PathMatches(u"/docsx", u"/docs"));
  EXPECT_FALSE(PathMatches(u"/do", u"/docs"));

  EXPECT_TRUE(DomainMatches(u"web.sample.test", u"sample.test"));
  EXPECT_TRUE(DomainMatches(u"Sample.Test", u"sample.test"));
  EXPECT_FALSE(DomainMatches(u"websample.test", u"sample.test"));
  EXPECT_FALSE(DomainMatches(u"192.168.0.1", u"0.1"));
  EXPECT_FALSE(DomainMatches(u"", u""));
  EXPECT_FALSE(IsPlainHostName(u".sample.test"));
  EXPECT_FALSE(IsPlainHostName(u"::1"));

  // The default path is everything before the last "/", or "/" when there is a single segment or
  // the URI has no absolute path.
  EXPECT_EQ(DefaultCookiePath(Uri(u"http://h/a/b/c")), u"/a/b");
  EXPECT_EQ(DefaultCookiePath(Uri(u"http://h/a")), u"/");
  EXPECT_EQ(DefaultCookiePath(Uri(u"a/b")), u"/");
  EXPECT_TRUE(IsHttpScheme(u"HTTPS"));
  EXPECT_FALSE(IsHttpScheme(u"ftp"));

  TIdCookie LCookie;
  ASSERT_TRUE(LCookie.ParseServerCookie(u"id=1; Domain=sample.test; Path=/docs; Secure",
                                        Uri(u"https://web.sample.test/docs/")));
  // The cookie is Secure, so the same https URI is refused when the second argument is false.
  // /docsx fails the path rule and sample.other fails the domain rule.
  EXPECT_TRUE(LCookie.IsAllowed(Uri(u"https://a.sample.test/docs/x"), true));
  EXPECT_FALSE(LCookie.IsAllowed(Uri(u"https://a.sample.test/docs/x"), false));
  EXPECT_FALSE(LCookie.IsAllowed(Uri(u"https://a.sample.test/docsx"), true));
  EXPECT_FALSE(LCookie.IsAllowed(Uri(u"https://sample.other/docs"), true));
}

// Assign replaces old content with new copies of the source's accepted cookies only.
// Self-assignment changes nothing, and nullptr clears the collection.
TEST(IdCookies, AssignAndAddCookiesCopyTheAcceptedCookies) {
  TIdCookies LSource;
  LSource.AddClientCookies(String(u"a=1; b=2"));
  LSource.Add()->SetCookieName(u"not-accepted");

  TIdCookies LCopy;
  LCopy.AddClientCookies(String(u"old=0"));
  LCopy.Assign(&LSource);
  EXPECT_EQ(Accepted(LCopy), (std::vector<TNameValue>{{u"a", u"1"}, {u"b", u"2"}}));
  EXPECT_EQ(LCopy.Count(), 2);
  EXPECT_NE(LCopy.GetCookie(0), LSource.GetCookie(0));

  LCopy.Assign(&LCopy);
  EXPECT_EQ(LCopy.Count(), 2);
  LCopy.Assign(nullptr);
  EXPECT_EQ(LCopy.Count(), 0);

  TIdCookie LSingle;
  LSingle.SetCookieName(u"x");
  LSingle.SetHostOnly(true);
  LCopy.Add()->Assign(&LSingle);
  EXPECT_EQ(LCopy.GetCookie(0)->CookieName(), u"x");
  EXPECT_TRUE(LCopy.GetCookie(0)->HostOnly());
  TStringList LNotACookie;
  // Assigning from an object that is not a cookie throws Exception.
  EXPECT_THROW(LCopy.GetCookie(0)->Assign(&LNotACookie), Exception);
  // The lookup ignores the name's case and finds the host-only cookie, whose domain was never set,
  // with an empty domain.
  EXPECT_EQ(LCopy.GetCookieByNameAndDomain(u"X", u""), LCopy.GetCookie(0));
}

// Freeing an item takes the write lock again; Clear, Assign and direct deletes run while the
// write lock is already held.
TEST(IdCookies, ReentrantWriteLockFreesItemsWithoutDeadlock) {
  TIdCookies LCookies;
  LCookies.AddClientCookies(String(u"a=1; b=2; c=3"));
  // Deleting an item directly also removes it from the accepted list.
  delete LCookies.GetCookie(1);
  EXPECT_EQ(Accepted(LCookies), (std::vector<TNameValue>{{u"a", u"1"}, {u"c", u"3"}}));

  // The test thread holds the write lock while Clear, AddClientCookies and a read lock run inside
  // it. These only finish if the lock is re-entrant for its holder, and the locks are released in
  // reverse order.
  TIdCookieList* LList = LCookies.LockCookieList(caReadWrite);
  EXPECT_EQ(LList->IndexOfCookie(LCookies.GetCookie(1)), 1);
  LCookies.Clear();
  EXPECT_EQ(LList->Count(), 0);
  LCookies.AddClientCookies(String(u"d=4"));
  LCookies.LockCookieList(caRead);
  LCookies.UnlockCookieList(caRead);
  LCookies.UnlockCookieList(caReadWrite);
  EXPECT_EQ(Accepted(LCookies), (std::vector<TNameValue>{{u"d", u"4"}}));
}

// Three readers loop under the read lock while this thread replaces, appends and clears every
// third round. The header has no nameless pieces, so an empty name could only come from a
// half-built cookie.
TEST(IdCookies, ReadersAndAWriterShareTheAcceptedList) {
  TIdCookies LCookies;
  std::atomic<bool> LStop{false};
  std::atomic<int> LReads{0};
  std::vector<std::thread> LReaders;
  for (int t = 0; t < 3; ++t) {
    LReaders.emplace_back([&] {
      while (!LStop) {
        TIdCookieList* LList = LCookies.LockCookieList(caRead);
        for (int i = 0; i < LList->Count(); ++i) {
          // Every accepted cookie is whole while the read lock is held.
          if (LList->Cookies(i)->CookieName().empty()) ADD_FAILURE();
        }
        LCookies.UnlockCookieList(caRead);
        ++LReads;
      }
    });
  }
  const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int LRound = 0;
       (LRound < 300 || LReads == 0) && std::chrono::steady_clock::now() < LDeadline; ++LRound) {
    TIdCookies LFresh;
    LFresh.AddClientCookies(String(u"a=1; b=2; c=3"));
    LCookies.Assign(&LFresh);
    LCookies.AddClientCookies(String(u"d=4"));
    if (LRound % 3 == 0) LCookies.Clear();
  }
  // The readers capture LCookies by reference, so they are stopped and joined before it goes out
  // of scope.
  LStop = true;
  for (auto& LReader : LReaders) LReader.join();
  EXPECT_GT(LReads.load(), 0);
}

}  // namespace
}  // namespace lanvex
