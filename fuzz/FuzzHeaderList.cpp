// Header list: reading values and parameters of arbitrary lines, and writing values back with
// folding. A value written must never add more than one header line.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdHeaderList.h"

using namespace lanvex;

namespace {

int HeaderLineCount(const TIdHeaderList& AList) {
  int LCount = 0;
  for (int i = 0; i < AList.Count(); ++i) {
    const String LLine = AList.Get(i);
    if (LLine.empty() || (LLine.front() != u' ' && LLine.front() != u'\t')) ++LCount;
  }
  return LCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput LInput = ReadFuzzInput(AData, ASize);
  const auto LQuoteType = static_cast<TIdHeaderQuotingType>((LInput.Mode >> 1) & 3);
  TIdHeaderList LList(LQuoteType);
  if (LInput.Mode & 8) LList.SetFoldLength(1 + (LInput.Mode >> 4) * 4);
  LList.SetText(LInput.Text);

  TStringList LValues;
  for (int i = 0; i < LList.Count() && i < 16; ++i) {
    const String LName = LList.GetName(i);
    const String LValue = LList.GetValue(LName);
    LList.Extract(LName, &LValues);
    LList.GetParam(LName, u"charset");
    LList.GetAllParams(LName);
    FuzzCheck(Trim(LValue) == LValue);
  }
  TStringList LStd;
  LList.ConvertToStdValues(LStd);

  // The whole text or its last line, used as a value, written under a new name and read back.
  const String LValue =
      (LInput.Mode & 0x80) || LList.Count() == 0 ? LInput.Text : LList.Get(LList.Count() - 1);
  const int LBefore = HeaderLineCount(LList);
  LList.SetValue(u"X-Fuzz", LValue);
  FuzzCheck(HeaderLineCount(LList) <= LBefore + 1);
  const String LRead = LList.GetValue(u"X-Fuzz");
  FuzzCheck(Trim(LValue).empty() || !LRead.empty());
  LList.SetParam(u"X-Fuzz", u"p", LValue);
  LList.SetAllParams(u"X-Fuzz", LValue);
  LList.AddValue(u"X-Fuzz", LValue);
  LList.SetValue(u"X-Fuzz", String());
  return 0;
}
