// Cookie headers: arbitrary Cookie values parsed into a collection, and arbitrary Set-Cookie
// values parsed for a fixed request and written back as Set-Cookie text.
#include <cstddef>
#include <cstdint>

#include "cookies_auth/IdCookie.h"
#include "fuzz/FuzzInput.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput LInput = ReadFuzzInput(AData, ASize);
  TIdCookies LCookies;
  LCookies.AddClientCookies(LInput.Text);
  TIdCookieList* LList = LCookies.LockCookieList(caRead);
  FuzzCheck(LList->Count() == LCookies.Count());
  for (int i = 0; i < LList->Count(); ++i) {
    const TIdCookie* LCookie = LList->Cookies(i);
    // The header is cut at every ";" before pairs are read.
    FuzzCheck(LCookie->CookieName().find(u';') == String::npos);
    FuzzCheck(LCookie->ClientCookie() == LCookie->CookieName() + u"=" + LCookie->Value());
  }
  LCookies.UnlockCookieList(caRead);

  const TIdURI LUri((LInput.Mode & 2) ? u"https://www.sample.test/a/b/page"
                                      : u"ftp://192.168.0.1/dir/");
  if (TIdCookie* LCookie = LCookies.AddServerCookie(LInput.Text, LUri)) {
    FuzzCheck(!LCookie->CookieName().empty());
    FuzzCheck(LCookie->HostOnly() ? LCookie->Domain() == LUri.Host()
                                  : DomainMatches(LUri.Host(), LCookie->Domain()));
    LCookie->ServerCookie();
    LCookie->IsAllowed(LUri, true);
  }
  TIdCookies LCopy;
  LCopy.Assign(&LCookies);
  LCookies.Clear();
  return 0;
}
