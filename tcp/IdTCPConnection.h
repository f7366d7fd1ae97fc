// TIdTCPConnection: the connection object of one peer. It holds (and, when managed, owns) the
// I/O handler everything is read and written through, closes it with Disconnect, and offers
// command/reply operations for line-oriented request/reply protocols.
// Used by one thread at a time; the only call from another thread is the server's shutdown of
// the socket at deactivation, which goes to the socket handle and not through this object.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "io/IdComponent.h"
#include "io/IdIOHandlerSocket.h"
#include "tcp/IdReply.h"

namespace lanvex {

inline constexpr char16_t RSInterceptIsDifferent[] =
    u"The IOHandler already has a different Intercept assigned";
inline constexpr char16_t RSIOHandlerCannotChange[] = u"Cannot change a connected IOHandler.";

// Makes a reply of the connection's reply class (owned by the caller).
using TIdReplyClass = std::function<TIdReply*()>;

class TIdTCPConnection : public TIdComponent {
 protected:
  using TIdComponent::TIdComponent;
  ~TIdTCPConnection() override;

 public:
  String ClassName() const override { return u"TIdTCPConnection"; }
  // Closes and releases the I/O handler while the object is whole.
  void BeforeDestruction() override;

  // The I/O handler's intercept when there is a handler, else the one given here (not owned).
  virtual TIdConnectionIntercept* Intercept() const;
  virtual void SetIntercept(TIdConnectionIntercept* AValue);
  TIdIOHandler* IOHandler() const { return FIOHandler.Get(); }
  virtual void SetIOHandler(TIdIOHandler* AValue);
  // True: the connection frees its I/O handler.
  bool ManagedIOHandler() const { return FIOHandler.Implicit(); }
  void SetManagedIOHandler(bool AValue) { FIOHandler.SetImplicit(AValue); }
  // The I/O handler when it is a socket one, else none.
  TIdIOHandlerSocket* Socket() const { return FSocket; }
  TIdReply* Greeting() const { return FGreeting.get(); }
  void SetGreeting(const TIdReply* AValue) { FGreeting->Assign(AValue); }
  TIdReply* LastCmdResult() const { return FLastCmdResult.get(); }
  const TNotifyEvent& OnDisconnected() const { return FOnDisconnected; }
  void SetOnDisconnected(TNotifyEvent AValue) { FOnDisconnected = std::move(AValue); }

  // A new managed handler from the registry: the default class, or the last registered one
  // deriving from TBase. Raises "Cannot change a connected IOHandler." while connected.
  template <class TBase = TIdIOHandler>
  void CreateIOHandler(const String& ABaseClassName = u"TIdIOHandler") {
    CheckNotConnected();
    TIdIOHandler* LHandler = std::is_same_v<TBase, TIdIOHandler>
                                 ? MakeDefaultIOHandler()
                                 : TIdIOHandler::MakeIOHandler<TBase>(ABaseClassName);
    SetIOHandler(LHandler);
    FIOHandler.SetImplicit(true);
  }

  virtual bool Connected();
  // With ANotifyPeer and while connected, DisconnectNotifyPeer first (its failure ignored);
  // then an open I/O handler is closed with the status and disconnected events. A closed
  // connection is left alone.
  virtual void Disconnect(bool ANotifyPeer);
  void Disconnect() { Disconnect(true); }
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

  // --- Command and reply operations ---------------------------------------------------------
  virtual void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual std::int16_t GetResponse(const std::vector<std::int16_t>& AAllowedResponses,
                                   const IIdTextEncodingPtr& AEncoding = nullptr);
  std::int16_t GetResponse(std::int16_t AAllowedResponse,
                           const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual String GetResponse(const String& AAllowedResponse,
                             const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual std::int16_t CheckResponse(std::int16_t AResponse,
                                     const std::vector<std::int16_t>& AAllowedResponses);
  virtual String CheckResponse(const String& AResponse, const String& AAllowedResponse);
  virtual std::int16_t SendCmd(String AOut, const std::vector<std::int16_t>& AResponse,
                               const IIdTextEncodingPtr& AEncoding = nullptr);
  std::int16_t SendCmd(String AOut, std::int16_t AResponse = -1,
                       const IIdTextEncodingPtr& AEncoding = nullptr);
  String SendCmd(String AOut, const String& AResponse,
                 const IIdTextEncodingPtr& AEncoding = nullptr);
  virtual void RaiseExceptionForLastCmdResult();
  // Raises a new E whose message is LastCmdResult's text lines joined.
  template <class E>
  [[noreturn]] void RaiseExceptionForLastCmdResultAs() {
    throw E(LastCmdResultText());
  }
  void WriteRFCStrings(const TStrings& AStrings);
  // Each "name=value" line is written as "name: value", then an empty line.
  void WriteHeader(const TStrings& AHeader);

 protected:
  void InitializeDefaults() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  virtual void NotifyDisconnected();
  virtual TIdReplyClass DefaultReplyClass();
  virtual void PrepareCommand(String& /*VCmd*/) {}
  virtual void DisconnectNotifyPeer() {}
  void RequireIOHandler();

  std::unique_ptr<TIdReply> FGreeting;
  TComponentRef<TIdConnectionIntercept> FIntercept;
  TImplicitComponentRef<TIdIOHandler> FIOHandler;  // owned while ManagedIOHandler
  std::unique_ptr<TIdReply> FLastCmdResult;
  TNotifyEvent FOnDisconnected;
  TIdIOHandlerSocket* FSocket = nullptr;  // FIOHandler when it is a socket handler
  TIdReplyClass FReplyClass;

 private:
  void CheckNotConnected();
  static TIdIOHandler* MakeDefaultIOHandler();
  String LastCmdResultText() const;
  void FreeIOHandler();
};

}  // namespace lanvex
