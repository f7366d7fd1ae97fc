// Cookie headers: arbitrary Cookie values parsed into a collection, and arbitrary Set-Cookie
// values parsed for a fixed request and written back as Set-Cookie text.
#include <cstddef>
#include <cstdint>

#include "cookies_auth/IdCookie.h"
#include "fuzz/FuzzInput.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput Input = ReadFuzzInput(AData, ASize);
  TIdCookies Cookies;
  Cookies.AddClientCookies(Input.Text);
  TIdCookieList* List = Cookies.LockCookieList(caRead);
  FuzzCheck(List->Count() == Cookies.Count());
  for (int i = 0; i < List->Count(); ++i) {
    const TIdCookie* Cookie = List->Cookies(i);
    // The header is cut at every ";" before pairs are read.
    FuzzCheck(Cookie->CookieName().find(u';') == String::npos);
    FuzzCheck(Cookie->ClientCookie() == Cookie->CookieName() + u"=" + Cookie->Value());
  }
  Cookies.UnlockCookieList(caRead);

  const TIdURI Uri((Input.Mode & 2) ? u"https://www.sample.test/a/b/page"
                                    : u"ftp://192.168.0.1/dir/");
  if (TIdCookie* Cookie = Cookies.AddServerCookie(Input.Text, Uri)) {
    FuzzCheck(!Cookie->CookieName().empty());
    FuzzCheck(Cookie->HostOnly() ? Cookie->Domain() == Uri.Host()
                                 : DomainMatches(Uri.Host(), Cookie->Domain()));
    Cookie->ServerCookie();
    Cookie->IsAllowed(Uri, true);
  }
  TIdCookies Copy;
  Copy.Assign(&Cookies);
  Cookies.Clear();
  return 0;
}
