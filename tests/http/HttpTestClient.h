// A raw HTTP client for tests: sends exact request bytes over loopback and reads responses by
// their Content-Length, so that a byte too many or too few shows. Every read has a deadline.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/LoopbackClient.h"

namespace lanvex::testing {

struct THttpResponse {
  std::string StatusLine;
  int Status = 0;
  // Header names as sent; a repeated name keeps its values joined with "\n".
  std::map<std::string, std::string> Headers;
  std::string HeaderBlock;  // every byte before the body
  std::string Body;
  bool Complete = false;  // status line, headers and the announced body all arrived

  bool Has(const std::string& AName) const { return Headers.count(AName) != 0; }
  std::string Header(const std::string& AName) const {
    const auto LIt = Headers.find(AName);
    return LIt == Headers.end() ? std::string() : LIt->second;
  }
};

class THttpTestClient {
 public:
  static constexpr int Id_DefaultWaitMs = 10000;

  explicit THttpTestClient(std::uint16_t APort) : FFd(ConnectLoopback(APort)) {}
  // From the source address ASource (see ConnectLoopbackFrom).
  THttpTestClient(std::uint16_t APort, const std::string& ASource)
      : FFd(ConnectLoopbackFrom(APort, ASource)) {}
  ~THttpTestClient() { Close(); }
  THttpTestClient(const THttpTestClient&) = delete;
  THttpTestClient& operator=(const THttpTestClient&) = delete;

  void Send(const std::string& ABytes) { SendAll(FFd, ABytes); }

  // Exactly ACount bytes, or fewer when the stream ends or the deadline passes.
  std::string ReadBytes(std::size_t ACount, int AWaitMs = Id_DefaultWaitMs) {
    std::string LOut;
    for (;;) {
      const std::size_t LTake = std::min(ACount - LOut.size(), FPending.size());
      LOut += FPending.substr(0, LTake);
      FPending.erase(0, LTake);
      if (LOut.size() == ACount || !Fill(AWaitMs)) return LOut;
    }
  }

  // One line with its CR LF; empty when nothing more came.
  std::string ReadLine(int AWaitMs = Id_DefaultWaitMs) {
    for (;;) {
      const std::size_t LEnd = FPending.find('\n');
      if (LEnd != std::string::npos) {
        std::string LLine = FPending.substr(0, LEnd + 1);
        FPending.erase(0, LEnd + 1);
        return LLine;
      }
      if (!Fill(AWaitMs)) {
        std::string LRest = std::move(FPending);
        FPending.clear();
        return LRest;
      }
    }
  }

  // One response; the body is read by Content-Length (0 when absent or for HEAD).
  THttpResponse ReadResponse(bool AHead = false, int AWaitMs = Id_DefaultWaitMs) {
    THttpResponse LResponse;
    LResponse.StatusLine = ReadLine(AWaitMs);
    LResponse.HeaderBlock = LResponse.StatusLine;
    if (LResponse.StatusLine.size() < 12 || LResponse.StatusLine.back() != '\n') return LResponse;
    LResponse.Status = std::stoi(LResponse.StatusLine.substr(9, 3));
    for (;;) {
      const std::string LLine = ReadLine(AWaitMs);
      LResponse.HeaderBlock += LLine;
      if (LLine.empty() || LLine.back() != '\n') return LResponse;
      if (LLine == "\r\n") break;
      const std::size_t LColon = LLine.find(':');
      const std::string LName = LLine.substr(0, LColon);
      std::string LValue = LLine.substr(LColon + 1);
      LValue.erase(0, LValue.find_first_not_of(' '));
      LValue.erase(LValue.find_last_not_of("\r\n") + 1);
      std::string& LSlot = LResponse.Headers[LName];
      LSlot = LSlot.empty() ? LValue : LSlot + "\n" + LValue;
    }
    const std::size_t LLength = AHead || !LResponse.Has("Content-Length")
                                    ? 0
                                    : std::stoul(LResponse.Header("Content-Length"));
    LResponse.Body = ReadBytes(LLength, AWaitMs);
    LResponse.Complete = LResponse.Body.size() == LLength;
    return LResponse;
  }

  // True when the server closed the connection within the deadline; bytes that arrived before
  // the end go to VExtra.
  bool WaitClosed(std::string& VExtra, int AWaitMs = Id_DefaultWaitMs) {
    while (Fill(AWaitMs)) {
    }
    VExtra = std::move(FPending);
    FPending.clear();
    return FClosed;
  }
  bool WaitClosed(int AWaitMs = Id_DefaultWaitMs) {
    std::string LExtra;
    return WaitClosed(LExtra, AWaitMs) && LExtra.empty();
  }

  // Ends what this side sends; the server may still answer.
  void ShutdownWrite() { ::shutdown(FFd, SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger LLinger{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
    Close();
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  // Appends what arrives next; false at the end of the stream or the deadline.
  bool Fill(int AWaitMs) {
    if (FClosed || FFd < 0) return false;
    pollfd LPoll{FFd, POLLIN, 0};
    if (::poll(&LPoll, 1, AWaitMs) <= 0) return false;
    char LBuffer[4096];
    const ssize_t LRead = ::recv(FFd, LBuffer, sizeof(LBuffer), 0);
    if (LRead <= 0) {
      FClosed = true;
      return false;
    }
    FPending.append(LBuffer, static_cast<std::size_t>(LRead));
    return true;
  }

  int FFd = -1;
  bool FClosed = false;
  std::string FPending;
};

}  // namespace lanvex::testing
