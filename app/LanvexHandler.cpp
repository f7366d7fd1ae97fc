#include "app/LanvexHandler.h"

namespace lanvex {

String TLanvexMessage::Text() const {
  TMutexGuard LGuard(FLock);
  return FText;
}

void TLanvexMessage::SetText(const String& AValue) {
  TMutexGuard LGuard(FLock);
  FText = AValue;
}

void AnswerWithMessage(const TLanvexMessage& AMessage, TIdHTTPResponseInfo* AResponseInfo) {
  AResponseInfo->SetContentText(AMessage.Text());
}

}  // namespace lanvex
