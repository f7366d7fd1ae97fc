// Hooks for encrypted connections. Nothing here encrypts: an implementation derives from these
// bases and supplies the hooks, which raise EAbstractError in the bases. The HTTP server only
// tests whether a connection's handler is one of these.
#pragma once

#include "io/IdIOHandlerStack.h"
#include "io/IdServerIOHandler.h"

namespace lanvex {

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 protected:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  ~TIdSSLIOHandlerSocketBase() override = default;

 public:
  String ClassName() const override { return u"TIdSSLIOHandlerSocketBase"; }

  // True: bytes go to the socket as they are; false: through the encryption hooks.
  bool PassThrough() const { return fPassThrough; }
  virtual void SetPassThrough(bool AValue) { fPassThrough = AValue; }
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool AValue) { fIsPeer = AValue; }
  const String& URIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const String& AValue) { FURIToCheck = AValue; }

  // A new handler of the same kind and settings, owned by the caller.
  virtual TIdSSLIOHandlerSocketBase* Clone();
  virtual void StartSSL();

 protected:
  std::int32_t ReceiveChunk(TIdBytes& VBuffer) override;
  std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                         std::int32_t ALength) override;
  virtual std::int32_t ReceiveEncrypted(TIdBytes& VBuffer);
  virtual std::int32_t SendEncrypted(const TIdBytes& ABuffer, std::int32_t AOffset,
                                     std::int32_t ALength);

  bool fPassThrough = true;
  bool fIsPeer = false;
  String FURIToCheck;
};

class TIdServerIOHandlerSSLBase : public TIdServerIOHandler {
 protected:
  using TIdServerIOHandler::TIdServerIOHandler;
  ~TIdServerIOHandlerSSLBase() override = default;

 public:
  String ClassName() const override { return u"TIdServerIOHandlerSSLBase"; }

  TIdIOHandler* MakeClientIOHandler(TIdYarn* /*AYarn*/) override { return MakeClientIOHandler(); }
  // Each a new handler owned by the caller.
  virtual TIdSSLIOHandlerSocketBase* MakeClientIOHandler();
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPort();
  virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv();
};

class TIdSSLRegEntry : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  String ClassName() const override { return u"TIdSSLRegEntry"; }
};

// The process-wide registry of encryption implementations; nothing registers one.
class TIdSSLRegistry : public TCollection {
 public:
  TIdSSLRegistry()
      : TCollection(nullptr,
                    [](TCollection* A) -> TCollectionItem* { return new TIdSSLRegEntry(A); }) {}
  String ClassName() const override { return u"TIdSSLRegistry"; }
};

// Lives from first use to process end.
TIdSSLRegistry& GSSLRegistry();

}  // namespace lanvex
