// The receive path of every request: reading a request's header block line by line and as one
// capture, from an in-memory source that hands out the block in one receive.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/MemoryIOHandler.h"
#include "platform/Classes.h"

namespace lanvex {
namespace {

void BM_ReadLnHeaderBlock(benchmark::State& AState) {
  const auto LOwned = CreateComponent<TMemoryIOHandler>(nullptr);
  TMemoryIOHandler& LHandler = *LOwned;
  std::size_t LChars = 0;
  for (auto _ : AState) {
    LHandler.Reload(Id_BrowserHeaderBlock);
    for (;;) {
      const String LLine = LHandler.ReadLn();
      LChars += LLine.size();
      if (LLine.empty()) break;
    }
  }
  benchmark::DoNotOptimize(LChars);
  AState.SetBytesProcessed(AState.iterations() *
                           static_cast<std::int64_t>(Id_BrowserHeaderBlock.size()));
}
BENCHMARK(BM_ReadLnHeaderBlock);

void BM_CaptureHeaderBlock(benchmark::State& AState) {
  const auto LOwned = CreateComponent<TMemoryIOHandler>(nullptr);
  TMemoryIOHandler& LHandler = *LOwned;
  LHandler.SetMaxCapturedLines(100);
  TStringList LLines;
  for (auto _ : AState) {
    LHandler.Reload(Id_BrowserHeaderBlock);
    // The request line first, then the headers up to the empty line, as the server reads them.
    benchmark::DoNotOptimize(LHandler.ReadLn());
    LLines.Clear();
    LHandler.Capture(&LLines, u"", false);
  }
  benchmark::DoNotOptimize(LLines.Count());
  AState.SetBytesProcessed(AState.iterations() *
                           static_cast<std::int64_t>(Id_BrowserHeaderBlock.size()));
}
BENCHMARK(BM_CaptureHeaderBlock);

}  // namespace
}  // namespace lanvex

BENCHMARK_MAIN();
