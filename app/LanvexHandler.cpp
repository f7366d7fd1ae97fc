/*
 * Reads and replaces the shared message text, and copies the current text into a response's
 * content text for each request.
 */
#include "app/LanvexHandler.h"

namespace lanvex {

String TLanvexMessage::Text() const {
  return FText.Get();
}

void TLanvexMessage::SetText(const String& AValue) {
  FText.Set(AValue);
}

void AnswerWithMessage(const TLanvexMessage& AMessage, TIdHTTPResponseInfo* AResponseInfo) {
  AResponseInfo->SetContentText(AMessage.Text());
}

}  // namespace lanvex
