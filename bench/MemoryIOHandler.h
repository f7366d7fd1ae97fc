// An I/O handler over memory for the benchmarks: it serves one input block per Reload, then
// reports an orderly end, and keeps every byte sent so that a benchmark can check its output.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "io/IdIOHandler.h"

namespace lanvex {

// What a browser sends for a page: request line, seven header lines, the empty line.
inline const std::string Id_BrowserHeaderBlock =
    "GET /index.html HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "\r\n";

class TMemoryIOHandler : public TIdIOHandler {
 protected:
  using TIdIOHandler::TIdIOHandler;
  ~TMemoryIOHandler() override = default;

 public:
  void Reload(const std::string& AInput) {
    FInput = &AInput;
    FPosition = 0;
    FOutput.clear();
    Open();
  }
  const std::string& Output() const { return FOutput; }

  bool Readable(int) override { return true; }
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) override {
    if (FClosedGracefully && ARaiseExceptionIfDisconnected &&
        (AIgnoreBuffer || FInputBuffer->Size() == 0)) {
      RaiseClosedGracefully();
    }
  }

 protected:
  std::int32_t ReceiveChunk(TIdBytes& VBuffer) override {
    const std::size_t n = std::min(VBuffer.size(), FInput->size() - FPosition);
    std::memcpy(VBuffer.data(), FInput->data() + FPosition, n);
    FPosition += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t SendChunk(const TIdBytes& ABuffer, std::int32_t AOffset,
                         std::int32_t ALength) override {
    FOutput.append(reinterpret_cast<const char*>(ABuffer.data()) + AOffset,
                   static_cast<std::size_t>(ALength));
    return ALength;
  }
  // Ended at the input's end, as a socket the peer closed: a wait for more returns at once.
  bool HasSource() override { return !FClosedGracefully; }
  int TriageError(std::int32_t) override { return 0; }
  [[noreturn]] void RaiseTransferError(int) override { throw EIdException(u"transfer"); }

 private:
  const std::string* FInput = nullptr;
  std::size_t FPosition = 0;
  std::string FOutput;
};

}  // namespace lanvex
