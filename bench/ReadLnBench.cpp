// The receive path of every request: reading a request's header block line by line and as one
// capture, from an in-memory source that hands out the block in one receive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "io/IdIOHandler.h"
#include "platform/Classes.h"

namespace lanvex {
namespace {

const std::string kHeaderBlock =
    "GET /index.html HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "\r\n";

// Serves one block per Reload; the source then reports an orderly end.
class TMemoryIOHandler : public TIdIOHandler {
 public:
  void Reload(const std::string& AInput) {
    FInput = &AInput;
    FPosition = 0;
    Open();
  }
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
  std::int32_t SendChunk(const TIdBytes&, std::int32_t, std::int32_t ALength) override {
    return ALength;
  }
  bool HasSource() override { return true; }
  int TriageError(std::int32_t) override { return 0; }
  [[noreturn]] void RaiseTransferError(int) override { throw EIdException(u"transfer"); }

 private:
  const std::string* FInput = nullptr;
  std::size_t FPosition = 0;
};

void BM_ReadLnHeaderBlock(benchmark::State& AState) {
  TMemoryIOHandler handler;
  std::size_t chars = 0;
  for (auto _ : AState) {
    handler.Reload(kHeaderBlock);
    for (;;) {
      const String line = handler.ReadLn();
      chars += line.size();
      if (line.empty()) break;
    }
  }
  benchmark::DoNotOptimize(chars);
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * kHeaderBlock.size()));
}
BENCHMARK(BM_ReadLnHeaderBlock);

void BM_CaptureHeaderBlock(benchmark::State& AState) {
  TMemoryIOHandler handler;
  handler.SetMaxCapturedLines(100);
  TStringList lines;
  for (auto _ : AState) {
    handler.Reload(kHeaderBlock);
    // The request line first, then the headers up to the empty line, as the server reads them.
    benchmark::DoNotOptimize(handler.ReadLn());
    lines.Clear();
    handler.Capture(&lines, u"", false);
  }
  benchmark::DoNotOptimize(lines.Count());
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * kHeaderBlock.size()));
}
BENCHMARK(BM_CaptureHeaderBlock);

}  // namespace
}  // namespace lanvex

BENCHMARK_MAIN();
