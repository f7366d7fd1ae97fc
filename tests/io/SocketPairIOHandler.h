// An I/O handler over one end of a Unix socketpair, for tests of the buffered read and write
// paths. The test holds the other end (Peer) and feeds, reads or closes it. Receives can be
// limited to a script of chunk sizes so that a line arrives split exactly where a test wants.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "io/IdIOHandler.h"
#include "stack/IdStack.h"

namespace lanvex::testing {

// Made like every component: CreateComponent<TSocketPairIOHandler>(nullptr).
class TSocketPairIOHandler : public TIdIOHandler {
 protected:
  friend class lanvex::TComponentLifetime;
  explicit TSocketPairIOHandler(TComponent* AOwner) : TIdIOHandler(AOwner) {
    int LFds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, LFds) != 0) throw EIdException(u"socketpair failed");
    FFd = LFds[0];
    FPeer = LFds[1];
    Open();
  }
  ~TSocketPairIOHandler() override {
    CloseFd(FFd);
    CloseFd(FPeer);
  }

 public:
  // --- The peer's side --------------------------------------------------------------------
  void Feed(const std::string& ABytes) { SendAll(FPeer, ABytes); }
  // Each later receive takes at most the next of these counts (then any count).
  void LimitReceives(std::vector<std::int32_t> ACounts) {
    FReceiveLimits.assign(ACounts.begin(), ACounts.end());
  }
  void PeerShutdownWrite() { ::shutdown(FPeer, SHUT_WR); }
  void PeerClose() { CloseFd(FPeer); }
  // Everything the handler sent until it closes its end or AMaxBytes arrived.
  std::string PeerReadAvailable() {
    std::string LResult;
    char LBuf[4096];
    for (;;) {
      pollfd p{FPeer, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::recv(FPeer, LBuf, sizeof(LBuf), 0);
      if (n <= 0) break;
      LResult.append(LBuf, static_cast<std::size_t>(n));
    }
    return LResult;
  }
  // Sizes of the successful SendChunk calls, in order.
  const std::vector<std::int32_t>& SendSizes() const { return FSendSizes; }
  int ReceiveCalls() const { return FReceiveCalls; }

  // --- The source operations --------------------------------------------------------------
  bool Readable(int AMSec) override {
    if (FFd < 0) return true;  // the following receive reports the missing source
    pollfd p{FFd, POLLIN, 0};
    const int LWait = AMSec == Id_TimeoutInfinite ? -1 : AMSec < 0 ? 0 : AMSec;
    return ::poll(&p, 1, LWait) > 0;
  }
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
    if (FClosedGracefully && FFd >= 0) CloseFd(FFd);
    const bool LDisconnected = FClosedGracefully || FFd < 0;
    if (LDisconnected && ARaiseExceptionIfDisconnected &&
        (AIgnoreBuffer || FInputBuffer->Size() == 0)) {
      RaiseClosedGracefully();
    }
  }
  void Close() override {
    CloseFd(FFd);
    TIdIOHandler::Close();
  }

 protected:
  std::int32_t ReceiveChunk(TIdBytes& VBuffer) override {
    ++FReceiveCalls;
    std::size_t LLimit = VBuffer.size();
    if (!FReceiveLimits.empty()) {
      LLimit = std::min<std::size_t>(LLimit, static_cast<std::size_t>(FReceiveLimits.front()));
      FReceiveLimits.pop_front();
    }
    const ssize_t n = ::recv(FFd, VBuffer.data(), LLimit, 0);
    if (n < 0) FLastErrno = errno;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                         std::int32_t ALength) override {
    const ssize_t n =
        ::send(FFd, ABuffer.data() + AOffset, static_cast<std::size_t>(ALength), MSG_NOSIGNAL);
    if (n < 0) {
      FLastErrno = errno;
    } else {
      FSendSizes.push_back(static_cast<std::int32_t>(n));
    }
    return static_cast<std::int32_t>(n);
  }
  bool HasSource() override { return FFd >= 0; }
  int TriageError(std::int32_t) override {
    switch (FLastErrno) {
      case ECONNRESET:
        return Id_WSAECONNRESET;
      case EPIPE:
        return Id_WSAESHUTDOWN;
      case EAGAIN:
        return Id_TransferTimedOut;
      default:
        return FLastErrno;
    }
  }
  [[noreturn]] void RaiseTransferError(int AError) override {
    throw EIdSocketError(Format(u"Socket Error # %d", {AError}), AError);
  }

 private:
  static void SendAll(int AFd, const std::string& ABytes) {
    std::size_t LDone = 0;
    while (LDone < ABytes.size()) {
      const ssize_t n = ::send(AFd, ABytes.data() + LDone, ABytes.size() - LDone, MSG_NOSIGNAL);
      if (n <= 0) throw EIdException(u"peer send failed");
      LDone += static_cast<std::size_t>(n);
    }
  }
  static void CloseFd(int& AFd) {
    if (AFd >= 0) ::close(AFd);
    AFd = -1;
  }

  int FFd = -1;
  int FPeer = -1;
  int FLastErrno = 0;
  int FReceiveCalls = 0;
  std::deque<std::int32_t> FReceiveLimits;
  std::vector<std::int32_t> FSendSizes;
};

}  // namespace lanvex::testing
