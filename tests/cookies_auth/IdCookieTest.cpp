#include "cookies_auth/IdCookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/IdGlobalProtocolsDate.h"

namespace lanvex {
namespace {

struct TNameValue {
  String Name;
  String Value;
  bool operator==(const TNameValue&) const = default;
};

std::vector<TNameValue> Accepted(TIdCookies& ACookies) {
  std::vector<TNameValue> result;
  TIdCookieList* list = ACookies.LockCookieList(caRead);
  for (int i = 0; i < list->Count(); ++i) {
    result.push_back({list->Cookies(i)->CookieName(), list->Cookies(i)->Value()});
  }
  ACookies.UnlockCookieList(caRead);
  return result;
}

TEST(IdCookies, ParsesCookieHeaderValues) {
  const struct {
    const char16_t* Header;
    std::vector<TNameValue> Cookies;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Header));
    TIdCookies cookies;
    cookies.AddClientCookies(String(c.Header));
    EXPECT_EQ(Accepted(cookies), c.Cookies);
    EXPECT_EQ(cookies.Count(), static_cast<int>(c.Cookies.size()));
  }
}

TEST(IdCookies, SeveralHeaderLinesFillOneCollectionInOrder) {
  TStringList lines;
  lines.Add(u"sid=abc; theme=dark");
  lines.Add(u"");
  lines.Add(u"lang=en");
  TIdCookies cookies;
  cookies.AddClientCookies(lines);
  EXPECT_EQ(Accepted(cookies),
            (std::vector<TNameValue>{{u"sid", u"abc"}, {u"theme", u"dark"}, {u"lang", u"en"}}));
  EXPECT_EQ(cookies.GetCookieIndex(u"THEME"), 1);
  EXPECT_EQ(cookies.GetCookieIndex(u"theme", 2), -1);
  EXPECT_EQ(cookies.GetCookieIndex(u"sid", 7), -1);
  EXPECT_EQ(cookies[2]->ClientCookie(), u"lang=en");
}

TEST(IdCookie, ServerCookieTextListsOnlyTheAttributesSet) {
  TIdCookies cookies;
  const TDateTime expires = EncodeDateTime(2021, 3, 1, 5, 6, 7, 0) + LocalUtcOffset();
  const struct {
    const char* Name;
    String Path;
    String Domain;
    bool Secure;
    bool HttpOnly;
    TDateTime Expires;
    String Text;
  } cases[] = {
      {"path only", u"/", u"", false, false, 0, u"sid=abc; Path=/"},
      {"flags", u"", u"", true, true, 0, u"sid=abc; Secure; HttpOnly"},
      {"nothing", u"", u"", false, false, 0, u"sid=abc"},
      {"all, expired", u"/app", u"sample.test", true, true, expires,
       u"sid=abc; Path=/app; Domain=sample.test; Secure; HttpOnly; "
       u"Expires=Mon, 01-Mar-2021 05:06:07 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdCookie* cookie = cookies.Add();
    cookie->SetCookieName(u"sid");
    cookie->SetValue(u"abc");
    cookie->SetPath(c.Path);
    cookie->SetDomain(c.Domain);
    cookie->SetSecure(c.Secure);
    cookie->SetHttpOnly(c.HttpOnly);
    cookie->SetExpires(c.Expires);
    EXPECT_EQ(cookie->ServerCookie(), c.Text);
    EXPECT_EQ(cookie->CookieText(), c.Text);
  }
}

TEST(IdCookie, FutureExpiryWritesMaxAgeAndExpires) {
  TIdCookies cookies;
  TIdCookie* cookie = cookies.Add();
  cookie->SetCookieName(u"id");
  EXPECT_EQ(cookie->MaxAge(), -1);
  EXPECT_FALSE(cookie->IsExpired());
  EXPECT_EQ(cookie->ServerCookie(), u"id=");

  cookie->SetExpires(Now() + 1.0 / HoursPerDay);
  const std::int64_t maxAge = cookie->MaxAge();
  EXPECT_GE(maxAge, 3590);
  EXPECT_LE(maxAge, 3600);
  EXPECT_FALSE(cookie->IsExpired());
  const String text = cookie->ServerCookie();
  EXPECT_EQ(text.rfind(u"id=; Max-Age=", 0), 0u) << StringToUtf8(text);
  EXPECT_NE(text.find(u"; Expires=" + FormatCookieDateLocal(cookie->Expires(), true)),
            String::npos);

  cookie->SetExpires(Now() - 1.0 / HoursPerDay);
  EXPECT_TRUE(cookie->IsExpired());
  EXPECT_LT(cookie->MaxAge(), 0);
}

TIdURI Uri(const char16_t* AText) {
  return TIdURI(AText);
}

TEST(IdCookie, ParsesSetCookieValues) {
  const TIdURI uri = Uri(u"http://web.sample.test/a/b/c");
  const struct {
    const char16_t* Text;
    bool Accepted;
    String Domain;
    bool HostOnly;
    String Path;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Text));
    TIdCookie cookie;
    ASSERT_EQ(cookie.ParseServerCookie(c.Text, uri), c.Accepted);
    if (!c.Accepted) continue;
    EXPECT_EQ(cookie.CookieName(), u"id");
    EXPECT_EQ(cookie.Value(), u"1");
    EXPECT_EQ(cookie.Domain(), c.Domain);
    EXPECT_EQ(cookie.HostOnly(), c.HostOnly);
    EXPECT_EQ(cookie.Path(), c.Path);
    EXPECT_FALSE(cookie.Persistent());
    EXPECT_EQ(cookie.Expires(), IdCookieMaxExpiry());
  }
}

TEST(IdCookie, SetCookieAttributesAndExpiry) {
  const TIdURI uri = Uri(u"http://host.test/docs/page");
  TIdCookie cookie;
  ASSERT_TRUE(cookie.ParseServerCookie(
      u" sid = \"v 1\" ; SECURE; httponly; Expires=Wed, 09 Jun 2021 10:18:14 GMT", uri));
  EXPECT_EQ(cookie.CookieName(), u"sid");
  EXPECT_EQ(cookie.Value(), u"v 1");
  EXPECT_TRUE(cookie.Secure());
  EXPECT_TRUE(cookie.HttpOnly());
  EXPECT_TRUE(cookie.Persistent());
  EXPECT_EQ(cookie.Expires(), CookieDateToLocal(u"Wed, 09 Jun 2021 10:18:14 GMT"));
  EXPECT_TRUE(cookie.IsExpired());

  // Max-Age wins over Expires, the last of each counts, unreadable values are ignored.
  ASSERT_TRUE(cookie.ParseServerCookie(
      u"id=1; Max-Age=10; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=abc; Max-Age=3600", uri));
  EXPECT_NEAR((cookie.Expires() - Now()) * SecsPerDay, 3600, 5);
  ASSERT_TRUE(cookie.ParseServerCookie(u"id=1; Expires=60", uri));
  EXPECT_NEAR((cookie.Expires() - Now()) * SecsPerDay, 60, 5);
  ASSERT_TRUE(cookie.ParseServerCookie(u"id=1; Expires=soon", uri));
  EXPECT_FALSE(cookie.Persistent());
  ASSERT_TRUE(cookie.ParseServerCookie(u"id=1; Max-Age=-1", uri));
  EXPECT_EQ(cookie.Expires(), EncodeDate(1, 1, 1));
  // Counts far beyond any date-time stop at the largest expiry.
  ASSERT_TRUE(cookie.ParseServerCookie(u"id=1; Max-Age=9223372036854775807", uri));
  EXPECT_EQ(cookie.Expires(), IdCookieMaxExpiry());
  EXPECT_GT(cookie.MaxAge(), 0);

  // HttpOnly is refused on a scheme other than HTTP.
  EXPECT_FALSE(cookie.ParseServerCookie(u"id=1; HttpOnly", Uri(u"ftp://host.test/")));
}

TEST(IdCookies, ExpiredServerCookieRemovesTheAcceptedOne) {
  const TIdURI uri = Uri(u"http://host.test/");
  TIdCookies cookies;
  TIdCookie* first = cookies.AddServerCookie(u"id=1", uri);
  ASSERT_NE(first, nullptr);
  const TDateTime created = EncodeDate(2000, 1, 1);
  first->SetCreatedAt(created);
  TIdCookie* second = cookies.AddServerCookie(u"id=2", uri);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->CreatedAt(), created);
  EXPECT_EQ(cookies.Count(), 1);

  cookies.AddServerCookie(u"other=3; Path=/elsewhere", uri);
  EXPECT_EQ(cookies.AddServerCookie(u"id=1; Max-Age=-1", uri), nullptr);
  EXPECT_EQ(Accepted(cookies), (std::vector<TNameValue>{{u"other", u"3"}}));
  EXPECT_EQ(cookies.Count(), 1);
}

TEST(IdCookies, HttpOnlyCookieIsNotReplacedFromOtherSchemes) {
  TIdCookies cookies;
  ASSERT_NE(cookies.AddServerCookie(u"id=1; HttpOnly", Uri(u"http://host.test/")), nullptr);
  TIdCookie* other = cookies.Add();
  other->SetCookieName(u"id");
  other->SetDomain(u"host.test");
  other->SetPath(u"/");
  const TIdURI ftp = Uri(u"ftp://host.test/");
  EXPECT_FALSE(cookies.AddCookie(other, &ftp));
  EXPECT_TRUE(cookies.AddCookie(other, nullptr));
  EXPECT_EQ(Accepted(cookies), (std::vector<TNameValue>{{u"id", u""}}));
}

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

  EXPECT_EQ(DefaultCookiePath(Uri(u"http://h/a/b/c")), u"/a/b");
  EXPECT_EQ(DefaultCookiePath(Uri(u"http://h/a")), u"/");
  EXPECT_EQ(DefaultCookiePath(Uri(u"a/b")), u"/");
  EXPECT_TRUE(IsHttpScheme(u"HTTPS"));
  EXPECT_FALSE(IsHttpScheme(u"ftp"));

  TIdCookie cookie;
  ASSERT_TRUE(cookie.ParseServerCookie(u"id=1; Domain=sample.test; Path=/docs; Secure",
                                       Uri(u"https://web.sample.test/docs/")));
  EXPECT_TRUE(cookie.IsAllowed(Uri(u"https://a.sample.test/docs/x"), true));
  EXPECT_FALSE(cookie.IsAllowed(Uri(u"https://a.sample.test/docs/x"), false));
  EXPECT_FALSE(cookie.IsAllowed(Uri(u"https://a.sample.test/docsx"), true));
  EXPECT_FALSE(cookie.IsAllowed(Uri(u"https://sample.other/docs"), true));
}

TEST(IdCookies, AssignAndAddCookiesCopyTheAcceptedCookies) {
  TIdCookies source;
  source.AddClientCookies(String(u"a=1; b=2"));
  source.Add()->SetCookieName(u"not-accepted");

  TIdCookies copy;
  copy.AddClientCookies(String(u"old=0"));
  copy.Assign(&source);
  EXPECT_EQ(Accepted(copy), (std::vector<TNameValue>{{u"a", u"1"}, {u"b", u"2"}}));
  EXPECT_EQ(copy.Count(), 2);
  EXPECT_NE(copy.GetCookie(0), source.GetCookie(0));

  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);

  TIdCookie single;
  single.SetCookieName(u"x");
  single.SetHostOnly(true);
  copy.Add()->Assign(&single);
  EXPECT_EQ(copy.GetCookie(0)->CookieName(), u"x");
  EXPECT_TRUE(copy.GetCookie(0)->HostOnly());
  TStringList notACookie;
  EXPECT_THROW(copy.GetCookie(0)->Assign(&notACookie), Exception);
  EXPECT_EQ(copy.GetCookieByNameAndDomain(u"X", u""), copy.GetCookie(0));
}

// Freeing an item takes the write lock again; Clear, Assign and direct deletes run while the
// write lock is already held.
TEST(IdCookies, ReentrantWriteLockFreesItemsWithoutDeadlock) {
  TIdCookies cookies;
  cookies.AddClientCookies(String(u"a=1; b=2; c=3"));
  delete cookies.GetCookie(1);
  EXPECT_EQ(Accepted(cookies), (std::vector<TNameValue>{{u"a", u"1"}, {u"c", u"3"}}));

  TIdCookieList* list = cookies.LockCookieList(caReadWrite);
  EXPECT_EQ(list->IndexOfCookie(cookies.GetCookie(1)), 1);
  cookies.Clear();
  EXPECT_EQ(list->Count(), 0);
  cookies.AddClientCookies(String(u"d=4"));
  cookies.LockCookieList(caRead);
  cookies.UnlockCookieList(caRead);
  cookies.UnlockCookieList(caReadWrite);
  EXPECT_EQ(Accepted(cookies), (std::vector<TNameValue>{{u"d", u"4"}}));
}

TEST(IdCookies, ReadersAndAWriterShareTheAcceptedList) {
  TIdCookies cookies;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        TIdCookieList* list = cookies.LockCookieList(caRead);
        for (int i = 0; i < list->Count(); ++i) {
          // Every accepted cookie is whole while the read lock is held.
          if (list->Cookies(i)->CookieName().empty()) ADD_FAILURE();
        }
        cookies.UnlockCookieList(caRead);
        ++reads;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0; (round < 300 || reads == 0) && std::chrono::steady_clock::now() < deadline;
       ++round) {
    TIdCookies fresh;
    fresh.AddClientCookies(String(u"a=1; b=2; c=3"));
    cookies.Assign(&fresh);
    cookies.AddClientCookies(String(u"d=4"));
    if (round % 3 == 0) cookies.Clear();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace lanvex
