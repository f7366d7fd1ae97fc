/*
 * Keeps a reply as a code plus lines of text, and a collection of such replies whose codes stay
 * unique. Setting a code validates it, refuses a code that another item of the same collection
 * already holds, and clears the text, so SetReply and Assign set the code before the text. A reply
 * may point at a separate TIdReplies, from which UpdateText copies the text of a reply with the
 * same code. Raising and formatting are left to derived classes; the base steps throw
 * EAbstractError.
 */
#include "tcp/IdReply.h"

namespace lanvex {

TIdReply::TIdReply(TCollection* ACollection) : TIdReply(ACollection, nullptr) {}

TIdReply::TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts)
    : TCollectionItem(ACollection),
      FFormattedReply(std::make_unique<TStringList>()),
      FReplyTexts(AReplyTexts),
      FText(std::make_unique<TStringList>()) {}

TIdReply::~TIdReply() = default;

void TIdReply::SetCode(const String& AValue) {
  // An unchanged code returns before the duplicate check, which would otherwise find nothing but
  // still clear the text.
  if (AValue == FCode) return;
  if (!IsValidCode(AValue)) EIdException::Toss(Format(RSReplyInvalidCode, {AValue}));
  // Find skips this item, so a reply never conflicts with itself.
  if (auto* LReplies = dynamic_cast<TIdReplies*>(Collection())) {
    if (LReplies->Find(AValue, this) != nullptr) {
      EIdException::Toss(Format(RSReplyCodeAlreadyExists, {AValue}));
    }
  }
  // A new code wipes any old text along with the old code.
  Clear();
  FCode = AValue;
}

int TIdReply::NumericCode() const {
  // Nine digits at most keep the sum within int (999999999 fits); "250" yields 250, while "" or
  // "2x0" yields 0.
  if (FCode.empty() || FCode.size() > 9) return 0;
  int LValue = 0;
  for (Char c : FCode) {
    if (c < u'0' || c > u'9') return 0;
    LValue = LValue * 10 + (c - u'0');
  }
  return LValue;
}

void TIdReply::Clear() {
  FText->Clear();
  FCode.clear();
}

bool TIdReply::IsEndMarker(const String&) const {
  return false;
}

void TIdReply::RaiseReplyError() {
  throw EAbstractError();
}

void TIdReply::SetReply(int ACode, const String& AText) {
  SetReply(IntToStr(ACode), AText);
}

void TIdReply::SetReply(const String& ACode, const String& AText) {
  // The code comes first because SetCode clears the text.
  SetCode(ACode);
  FText->SetText(AText);
}

void TIdReply::UpdateText() {
  if (FReplyTexts != nullptr) FReplyTexts->UpdateText(*this);
}

String TIdReply::DisplayName() const {
  if (FText->Count() == 0) return FCode;
  return FCode + u" " + FText->Get(0);
}

void TIdReply::Assign(const TPersistent* ASource) {
  if (const auto* LSource = dynamic_cast<const TIdReply*>(ASource)) {
    if (LSource == this) return;
    SetCode(LSource->FCode);
    FText->Assign(LSource->FText.get());
    return;
  }
  TCollectionItem::Assign(ASource);
}

TStrings& TIdReply::ClearedFormattedReply() {
  FFormattedReply->Clear();
  return *FFormattedReply;
}

void TIdReply::DoSetFormattedReply(const TStrings&) {
  throw EAbstractError();
}

// --- TIdReplies ----------------------------------------------------------------------------------

TIdReplies::TIdReplies(TPersistent* AOwner, TItemFactory AReplyClass)
    : TCollection(AOwner, std::move(AReplyClass)) {}

TIdReply* TIdReplies::Add() {
  return static_cast<TIdReply*>(TCollection::Add());
}

TIdReply* TIdReplies::Add(int ACode, const String& AText) {
  return Add(IntToStr(ACode), AText);
}

TIdReply* TIdReplies::Add(const String& ACode, const String& AText) {
  // A reply whose code is refused leaves the collection again.
  std::unique_ptr<TIdReply> LReply(Add());
  LReply->SetReply(ACode, AText);
  // On success, ownership goes back to the collection.
  return LReply.release();
}

TIdReply* TIdReplies::Find(const String& ACode, const TIdReply* AIgnore) const {
  // An empty code matches nothing, so codeless replies never count as duplicates.
  if (ACode.empty()) return nullptr;
  for (int i = 0; i < Count(); ++i) {
    TIdReply* LReply = GetItem(i);
    if (LReply != AIgnore && LReply->Code() == ACode) return LReply;
  }
  return nullptr;
}

void TIdReplies::UpdateText(TIdReply& AReply) const {
  // Only an empty text is filled, from another reply with the same code.
  if (AReply.Text().Count() > 0) return;
  if (const TIdReply* LSource = Find(AReply.Code(), &AReply)) AReply.SetText(LSource->Text());
}

}  // namespace lanvex
