// TIdServerIOHandlerStack: the server I/O handler the TCP server uses when none is given; every
// accepted connection gets a TIdIOHandlerStack.
#pragma once

#include "io/IdIOHandlerStack.h"
#include "io/IdServerIOHandlerSocket.h"

namespace lanvex {

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
 protected:
  using TIdServerIOHandlerSocket::TIdServerIOHandlerSocket;
  ~TIdServerIOHandlerStack() override = default;

 public:
  String ClassName() const override { return u"TIdServerIOHandlerStack"; }

  // A new unopened handler of IOHandlerSocketClass without owner; the caller owns it.
  TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;

 protected:
  void InitializeDefaults() override;
};

}  // namespace lanvex
