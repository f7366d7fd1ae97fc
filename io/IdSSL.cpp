/*
 * Gives the encryption bases their defaults. Every hook raises EAbstractError, so a subclass must
 * override Clone, StartSSL, the encrypted transfer hooks and the server factories before they are
 * used. ReceiveChunk and SendChunk read fPassThrough on each call to choose between the plain
 * stack path and the encrypted hooks, so changing it redirects the next transfer. GSSLRegistry
 * builds its registry on first call as a function-local static.
 */
#include "io/IdSSL.h"

namespace lanvex {

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketBase::Clone() {
  throw EAbstractError();
}

void TIdSSLIOHandlerSocketBase::StartSSL() {
  throw EAbstractError();
}

std::int32_t TIdSSLIOHandlerSocketBase::ReceiveChunk(TIdBytes& VBuffer) {
  return fPassThrough ? TIdIOHandlerStack::ReceiveChunk(VBuffer) : ReceiveEncrypted(VBuffer);
}

std::int32_t TIdSSLIOHandlerSocketBase::SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                                                  std::int32_t ALength) {
  return fPassThrough ? TIdIOHandlerStack::SendChunk(ABuffer, AOffset, ALength)
                      : SendEncrypted(ABuffer, AOffset, ALength);
}

std::int32_t TIdSSLIOHandlerSocketBase::ReceiveEncrypted(TIdBytes&) {
  throw EAbstractError();
}

std::int32_t TIdSSLIOHandlerSocketBase::SendEncrypted(const TIdBytes&, std::int32_t, std::int32_t) {
  throw EAbstractError();
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeClientIOHandler() {
  throw EAbstractError();
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeFTPSvrPort() {
  throw EAbstractError();
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLBase::MakeFTPSvrPasv() {
  throw EAbstractError();
}

TIdSSLRegistry& GSSLRegistry() {
  static TIdSSLRegistry LRegistry;
  return LRegistry;
}

}  // namespace lanvex
