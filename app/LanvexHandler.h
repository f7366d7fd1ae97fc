// The request handler of Lanvex, shared by the window and lanvex-serve: every GET, HEAD and POST
// is answered with the current message text, which another thread may replace at any time.
#pragma once

#include "http/IdCustomHTTPServer.h"
#include "platform/SharedText.h"

namespace lanvex {

inline constexpr char16_t Id_LanvexDefaultMessage[] = u"Success!";

// The message text: a worker reads its thread's copy, taken again after each change, so it never
// waits for the thread that changes it.
class TLanvexMessage {
 public:
  explicit TLanvexMessage(String AText = Id_LanvexDefaultMessage) : FText(std::move(AText)) {}

  String Text() const;
  void SetText(const String& AValue);

 private:
  TSharedText FText;
};

// Sets the response's ContentText to a copy of the current message; everything else of the
// response keeps its defaults. Runs on the worker thread of the request.
void AnswerWithMessage(const TLanvexMessage& AMessage, TIdHTTPResponseInfo* AResponseInfo);

}  // namespace lanvex
