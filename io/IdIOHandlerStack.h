// TIdIOHandlerStack: the socket I/O handler through the shared socket stack, and the default
// I/O handler class (registered on first use of EnsureDefaultIOHandlerStack).
#pragma once

#include "io/IdIOHandlerSocket.h"

namespace lanvex {

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 protected:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;
  ~TIdIOHandlerStack() override = default;

 public:
  String ClassName() const override { return u"TIdIOHandlerStack"; }

  // Pulls in what is pending (noticing an orderly close) before answering: a connection whose
  // peer has closed still counts as connected while unread bytes remain.
  bool Connected() override;
};

// Makes TIdIOHandlerStack the default I/O handler class once per process; any thread.
void EnsureDefaultIOHandlerStack();

}  // namespace lanvex
