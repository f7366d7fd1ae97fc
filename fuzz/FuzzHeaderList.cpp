// Header list: reading values and parameters of arbitrary lines, and writing values back with
// folding. A value written must never add more than one header line.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "protocol/IdHeaderList.h"

using namespace lanvex;

namespace {

int HeaderLineCount(const TIdHeaderList& AList) {
  int Count = 0;
  for (int i = 0; i < AList.Count(); ++i) {
    const String Line = AList.Get(i);
    if (Line.empty() || (Line.front() != u' ' && Line.front() != u'\t')) ++Count;
  }
  return Count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const FuzzInput Input = ReadFuzzInput(AData, ASize);
  const auto QuoteType = static_cast<TIdHeaderQuotingType>((Input.Mode >> 1) & 3);
  TIdHeaderList List(QuoteType);
  if (Input.Mode & 8) List.SetFoldLength(1 + (Input.Mode >> 4) * 4);
  List.SetText(Input.Text);

  TStringList Values;
  for (int i = 0; i < List.Count() && i < 16; ++i) {
    const String Name = List.GetName(i);
    const String Value = List.GetValue(Name);
    List.Extract(Name, &Values);
    List.GetParam(Name, u"charset");
    List.GetAllParams(Name);
    FuzzCheck(Trim(Value) == Value);
  }
  TStringList Std;
  List.ConvertToStdValues(Std);

  // The whole text or its last line, used as a value, written under a new name and read back.
  const String Value =
      (Input.Mode & 0x80) || List.Count() == 0 ? Input.Text : List.Get(List.Count() - 1);
  const int Before = HeaderLineCount(List);
  List.SetValue(u"X-Fuzz", Value);
  FuzzCheck(HeaderLineCount(List) <= Before + 1);
  const String Read = List.GetValue(u"X-Fuzz");
  FuzzCheck(Trim(Value).empty() || !Read.empty());
  List.SetParam(u"X-Fuzz", u"p", Value);
  List.SetAllParams(u"X-Fuzz", Value);
  List.AddValue(u"X-Fuzz", Value);
  List.SetValue(u"X-Fuzz", String());
  return 0;
}
