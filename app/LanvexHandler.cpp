#include "app/LanvexHandler.h"

namespace lanvex {

String TLanvexMessage::Text() const {
  std::lock_guard<std::mutex> LGuard(FLock);
  return FText;
}

void TLanvexMessage::SetText(const String& AValue) {
  std::lock_guard<std::mutex> LGuard(FLock);
  FText = AValue;
}

void AnswerWithMessage(const TLanvexMessage& AMessage, TIdHTTPResponseInfo* AResponseInfo) {
  AResponseInfo->SetContentText(AMessage.Text());
}

}  // namespace lanvex
