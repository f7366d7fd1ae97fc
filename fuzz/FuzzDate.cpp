// Date readers on arbitrary text. A date that reads must print as an HTTP date that reads back
// to the same second.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdGlobalProtocolsDate.h"

using namespace lanvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput LInput = ReadFuzzInput(AData, ASize);
  String LText = LInput.Text;
  TDateTime LDate = 0;
  const bool LRead = ParseInternetDate(LText, LDate);
  FuzzCheck(std::isfinite(LDate));
  FuzzCheck(LRead || LDate == 0);
  ZoneOffsetToTime(LText);
  ZoneNameToOffset(LText);
  InternetDateToLocal(LInput.Text);
  FuzzCheck(std::isfinite(CookieDateToLocal(LInput.Text)));

  if (LRead && LDate >= 0) {
    const auto LSecond = static_cast<std::int64_t>(std::llround(LDate * Id_MSecsPerDay) / 1000);
    String LAgain = FormatHttpDate(LDate);
    TDateTime LBack = 0;
    FuzzCheck(ParseInternetDate(LAgain, LBack));
    FuzzCheck(LAgain == u"GMT");
    FuzzCheck(std::llround(LBack * Id_MSecsPerDay) == LSecond * 1000);
  }
  return 0;
}
