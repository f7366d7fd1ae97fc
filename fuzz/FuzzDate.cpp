// Date readers on arbitrary text. A date that reads must print as an HTTP date that reads back
// to the same second.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdGlobalProtocolsDate.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput Input = ReadFuzzInput(AData, ASize);
  String Text = Input.Text;
  TDateTime Date = 0;
  const bool Read = ParseInternetDate(Text, Date);
  FuzzCheck(std::isfinite(Date));
  FuzzCheck(Read || Date == 0);
  ZoneOffsetToTime(Text);
  ZoneNameToOffset(Text);
  InternetDateToLocal(Input.Text);
  FuzzCheck(std::isfinite(CookieDateToLocal(Input.Text)));

  if (Read && Date >= 0) {
    const auto Second = static_cast<std::int64_t>(std::llround(Date * MSecsPerDay) / 1000);
    String Again = FormatHttpDate(Date);
    TDateTime Back = 0;
    FuzzCheck(ParseInternetDate(Again, Back));
    FuzzCheck(Again == u"GMT");
    FuzzCheck(std::llround(Back * MSecsPerDay) == Second * 1000);
  }
  return 0;
}
