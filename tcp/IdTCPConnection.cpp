/*
 * Every operation reads and writes through one I/O handler, which the connection owns while it is
 * managed. SetIOHandler and SetIntercept keep handler and intercept in step: each refuses a value
 * whose intercept differs from one already set, and FSocket follows the handler. Disconnect and
 * BeforeDestruction close the handler, and FreeIOHandler drops it. A command is written as one
 * line, then reply lines are read up to the reply's end marker, and the reply's code is checked
 * against the allowed ones, raising the reply's own error on a mismatch.
 */
#include "tcp/IdTCPConnection.h"

#include <algorithm>
#include <climits>

#include "io/IdIOHandlerStack.h"
#include "tcp/IdReplyRFC.h"

namespace lanvex {

TIdTCPConnection::~TIdTCPConnection() {
  // Normally released by BeforeDestruction; a plain delete still must not leak the handler.
  if (FIOHandler.Implicit()) FIOHandler.Set(this, nullptr);
}

void TIdTCPConnection::InitializeDefaults() {
  TIdComponent::InitializeDefaults();
  // The reply class must be set first: both replies below are made from it.
  FReplyClass = DefaultReplyClass();
  FGreeting.reset(FReplyClass());
  FLastCmdResult.reset(FReplyClass());
}

TIdReplyClass TIdTCPConnection::DefaultReplyClass() {
  return [] { return new TIdReplyRFC(); };
}

void TIdTCPConnection::BeforeDestruction() {
  try {
    if (FIOHandler != nullptr) {
      FIOHandler->Close();
      SetIOHandler(nullptr);
    }
  } catch (...) {
    // Releasing the handler goes on below; destruction never fails.
  }
  // Also runs when Close or SetIOHandler threw, so the handler is let go either way; after a
  // successful SetIOHandler(nullptr) it only finds nothing left to release.
  FreeIOHandler();
  TIdComponent::BeforeDestruction();
}

void TIdTCPConnection::FreeIOHandler() {
  // Cleared before the handler goes, so Socket() never returns a handler that is being released.
  FSocket = nullptr;
  // One that stays (not managed) no longer reports its work here.
  if (FIOHandler != nullptr && !FIOHandler.Implicit()) FIOHandler->SetWorkTarget(nullptr);
  FIOHandler.Set(this, nullptr);
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
  return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  // Setting the current value again does nothing and raises nothing.
  if (AValue == FIntercept) return;
  // A non-null intercept is refused when the handler already holds a different one. Null is always
  // accepted and is passed on to the handler, which clears its intercept too.
  if (FIOHandler != nullptr && AValue != nullptr && FIOHandler->Intercept() != nullptr &&
      FIOHandler->Intercept() != AValue) {
    EIdException::Toss(RSInterceptIsDifferent);
  }
  FIntercept.Set(this, AValue);
  if (FIOHandler != nullptr) FIOHandler->SetIntercept(FIntercept);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
  if (AValue == FIOHandler) return;
  // Checked before FreeIOHandler, so a refused handler leaves the current one in place.
  if (AValue != nullptr && FIntercept != nullptr && AValue->Intercept() != nullptr &&
      AValue->Intercept() != FIntercept) {
    EIdException::Toss(RSInterceptIsDifferent);
  }
  FreeIOHandler();
  if (AValue != nullptr) {
    AValue->SetWorkTarget(this);
    if (FIntercept != nullptr) AValue->SetIntercept(FIntercept);
    // Null for a handler that is not a socket handler.
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
  }
  FIOHandler.Set(this, AValue);
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  FIntercept.Removed(AComponent, AOperation);
  // Removed reports that the handler itself was removed; FSocket points at that same object and
  // must not outlive it.
  if (FIOHandler.Removed(AComponent, AOperation)) FSocket = nullptr;
  TIdComponent::Notification(AComponent, AOperation);
}

void TIdTCPConnection::CheckNotConnected() {
  if (Connected()) EIdException::Toss(RSIOHandlerCannotChange);
}

TIdIOHandler* TIdTCPConnection::MakeDefaultIOHandler() {
  EnsureDefaultIOHandlerStack();
  return TIdIOHandler::MakeDefaultIOHandler();
}

bool TIdTCPConnection::Connected() {
  return FIOHandler != nullptr && FIOHandler->Connected();
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  try {
    if (ANotifyPeer && Connected()) DisconnectNotifyPeer();
  } catch (...) {
    // The peer may be gone already; closing our end must happen regardless.
  }
  // Checks Opened rather than Connected, so a handler whose peer has already left is still closed.
  // A second Disconnect finds it closed and fires no events.
  if (FIOHandler != nullptr && FIOHandler->Opened()) {
    ReportStatus(hsDisconnecting);
    FIOHandler->Close();
    NotifyDisconnected();
    ReportStatus(hsDisconnected);
  }
}

void TIdTCPConnection::NotifyDisconnected() {
  if (FOnDisconnected) FOnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler != nullptr) {
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } else if (ARaiseExceptionIfDisconnected) {
    EIdException::Toss(u"Not Connected");
  }
}

void TIdTCPConnection::RequireIOHandler() {
  if (FIOHandler == nullptr) throw EIdNotConnected();
}

// --- Command and reply operations --------------------------------------------------------------

void TIdTCPConnection::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  TStringList LLines;
  for (;;) {
    // Waits with no practical time limit. Every line, the end marker included, is kept for the
    // reply.
    const String LLine = FIOHandler->ReadLnWait(INT32_MAX, AEncoding);
    LLines.Add(LLine);
    if (FLastCmdResult->IsEndMarker(LLine)) break;
  }
  FLastCmdResult->SetFormattedReply(LLines);
}

std::int16_t TIdTCPConnection::GetResponse(const std::vector<std::int16_t>& AAllowedResponses,
                                           const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(static_cast<std::int16_t>(FLastCmdResult->NumericCode()), AAllowedResponses);
}

std::int16_t TIdTCPConnection::GetResponse(std::int16_t AAllowedResponse,
                                           const IIdTextEncodingPtr& AEncoding) {
  std::vector<std::int16_t> LAllowed;
  // A negative code, such as the -1 default of SendCmd, leaves the list empty, so any reply code
  // is accepted.
  if (AAllowedResponse >= 0) LAllowed.push_back(AAllowedResponse);
  return GetResponse(LAllowed, AEncoding);
}

String TIdTCPConnection::GetResponse(const String& AAllowedResponse,
                                     const IIdTextEncodingPtr& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(FLastCmdResult->Code(), AAllowedResponse);
}

std::int16_t TIdTCPConnection::CheckResponse(std::int16_t AResponse,
                                             const std::vector<std::int16_t>& AAllowedResponses) {
  // An empty list accepts any code. With {250, 251}, a reply of 550 raises the reply's error.
  if (!AAllowedResponses.empty() && std::find(AAllowedResponses.begin(), AAllowedResponses.end(),
                                              AResponse) == AAllowedResponses.end()) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

String TIdTCPConnection::CheckResponse(const String& AResponse, const String& AAllowedResponse) {
  // An empty expected code accepts any reply; otherwise the codes are compared without regard to
  // case.
  if (!AAllowedResponse.empty() && !SameText(AResponse, AAllowedResponse)) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

std::int16_t TIdTCPConnection::SendCmd(String AOut, const std::vector<std::int16_t>& AResponse,
                                       const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  PrepareCommand(AOut);
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

std::int16_t TIdTCPConnection::SendCmd(String AOut, std::int16_t AResponse,
                                       const IIdTextEncodingPtr& AEncoding) {
  std::vector<std::int16_t> LAllowed;
  if (AResponse >= 0) LAllowed.push_back(AResponse);
  return SendCmd(std::move(AOut), LAllowed, AEncoding);
}

String TIdTCPConnection::SendCmd(String AOut, const String& AResponse,
                                 const IIdTextEncodingPtr& AEncoding) {
  RequireIOHandler();
  PrepareCommand(AOut);
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() {
  FLastCmdResult->RaiseReplyError();
}

String TIdTCPConnection::LastCmdResultText() const {
  String LResult;
  const TStrings& LText = FLastCmdResult->Text();
  for (int i = 0; i < LText.Count(); ++i) {
    // Lines are joined with CRLF and no line break is added at the end, so {"a","b"} gives
    // "a\r\nb".
    if (i > 0) LResult += u"\r\n";
    LResult += LText[i];
  }
  return LResult;
}

void TIdTCPConnection::WriteRFCStrings(const TStrings& AStrings) {
  RequireIOHandler();
  FIOHandler->WriteRFCStrings(AStrings, true);
}

void TIdTCPConnection::WriteHeader(const TStrings& AHeader) {
  RequireIOHandler();
  // A write buffer is opened only when none is active, so a caller's own buffering goes on holding
  // the header. On failure only a buffer opened here is cancelled.
  const bool LOpened = !FIOHandler->WriteBufferingActive();
  if (LOpened) FIOHandler->WriteBufferOpen();
  try {
    for (int i = 0; i < AHeader.Count(); ++i) {
      String LLine = AHeader[i];
      const std::size_t LEquals = LLine.find(u'=');
      // Only the first '=' is replaced: "a=b=c" becomes "a: b=c". A line without '=' is written
      // unchanged.
      if (LEquals != String::npos) LLine.replace(LEquals, 1, u": ");
      FIOHandler->WriteLn(LLine);
    }
    FIOHandler->WriteLn();
  } catch (...) {
    if (LOpened) FIOHandler->WriteBufferCancel();
    throw;
  }
  if (LOpened) FIOHandler->WriteBufferClose();
}

}  // namespace lanvex
