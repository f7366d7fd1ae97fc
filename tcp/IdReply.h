// Replies of line-oriented request/reply protocols: a code and its text lines, and the shared
// collection of default texts per code. A connection owns its greeting and last result.
#pragma once

#include <functional>
#include <memory>

#include "base/IdExceptionCore.h"
#include "platform/Classes.h"

namespace lanvex {

LANVEX_EXCEPTION(EIdReplyError, EIdException, u"");
inline constexpr char16_t RSReplyInvalidCode[] = u"Reply Code is not valid: %s";
inline constexpr char16_t RSReplyCodeAlreadyExists[] = u"Reply Code already exists: %s";

class TIdReplies;

class TIdReply : public TCollectionItem {
 public:
  explicit TIdReply(TCollection* ACollection = nullptr);
  // AReplyTexts (not owned, may be none) fills in missing texts in UpdateText.
  TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts);
  ~TIdReply() override;

  String ClassName() const override { return u"TIdReply"; }

  const String& Code() const { return FCode; }
  // Raises for a code IsValidCode rejects or that another reply of the collection has;
  // a new code empties Text.
  void SetCode(const String& AValue);
  // Code as a decimal number; 0 when it is not one.
  int NumericCode() const;
  void SetNumericCode(int AValue) { SetCode(IntToStr(AValue)); }
  TStrings& Text() { return *FText; }
  const TStrings& Text() const { return *FText; }
  void SetText(const TStrings& AValue) { FText->Assign(&AValue); }
  TStrings& FormattedReply() { return GetFormattedReply(); }
  void SetFormattedReply(const TStrings& AValue) { DoSetFormattedReply(AValue); }

  virtual void Clear();
  virtual bool IsEndMarker(const String& ALine) const;
  virtual bool ReplyExists() const { return !FCode.empty(); }
  [[noreturn]] virtual void RaiseReplyError();
  void SetReply(int ACode, const String& AText);
  void SetReply(const String& ACode, const String& AText);
  // Fills in missing text lines from the shared reply texts, if any.
  void UpdateText();
  TIdReplies* ReplyTexts() const { return FReplyTexts; }

  String DisplayName() const override;
  void Assign(const TPersistent* ASource) override;

 protected:
  virtual TStrings& ClearedFormattedReply();
  virtual bool IsValidCode(const String& /*ACode*/) const { return true; }
  virtual TStrings& GetFormattedReply() { return ClearedFormattedReply(); }
  virtual void DoSetFormattedReply(const TStrings& AValue);

  String FCode;
  std::unique_ptr<TStringList> FFormattedReply;
  TIdReplies* FReplyTexts = nullptr;  // shared default texts, not owned
  std::unique_ptr<TStringList> FText;
};

// An owned collection of replies of one class.
class TIdReplies : public TCollection {
 public:
  template <class TReply>
  static TItemFactory ReplyClass() {
    return [](TCollection* ACollection) -> TCollectionItem* { return new TReply(ACollection); };
  }

  TIdReplies(TPersistent* AOwner, TItemFactory AReplyClass);

  TIdReply* Add();
  // On failure the new item is freed and the failure passes on.
  TIdReply* Add(int ACode, const String& AText);
  TIdReply* Add(const String& ACode, const String& AText);
  // The first reply whose code is exactly ACode and that is not AIgnore; none for an empty code.
  TIdReply* Find(const String& ACode, const TIdReply* AIgnore = nullptr) const;
  // Gives AReply the text lines of the reply with its code when it has none.
  void UpdateText(TIdReply& AReply) const;
  TIdReply* GetItem(int AIndex) const { return static_cast<TIdReply*>(Items(AIndex)); }
  void SetItem(int AIndex, const TIdReply& AValue) { GetItem(AIndex)->Assign(&AValue); }
};

}  // namespace lanvex
