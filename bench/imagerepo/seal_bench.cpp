// Hashing and sealing 1 MiB blocks, the work every backed-up block costs,
// on random, compressible and zero data at several thread counts.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "imagerepo/keys.h"

namespace quorvane::imagerepo {
namespace {

constexpr size_t kBlock = 1 << 20;

Bytes makeData(int kind, uint64_t seed = 0) {
  Bytes b(kBlock);
  std::mt19937_64 rng(kind * 1000 + seed);
  if (kind == 0) {
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
  } else if (kind == 1) {
    // Text-like: words from a small vocabulary with random numbers between.
    static const char* words[] = {"volume ", "shadow ", "backup ", "restore ", "cluster ", "sector ", "0x1f ", "\n"};
    size_t i = 0;
    while (i < b.size()) {
      const char* w = words[rng() % 8];
      for (; *w && i < b.size(); ++w) b[i++] = static_cast<uint8_t>(*w);
      if (rng() % 4 == 0 && i < b.size()) b[i++] = static_cast<uint8_t>('0' + rng() % 10);
    }
  }
  return b;
}

void BM_SealBlock(benchmark::State& state) {
  static auto keys = *DeriveKeys(Bytes(32, 7), 1);
  const int kind = static_cast<int>(state.range(0));
  // Each thread has its own block so that no cache line is shared.
  Bytes plain = makeData(kind);
  plain[0] ^= static_cast<uint8_t>(state.thread_index());
  Bytes sealed;
  sealed.reserve(sealedLength(kBlock));
  for (auto _ : state) {
    ID id = keys->BlockID(KindData, plain);
    sealed.clear();
    if (!keys->SealAppend(KindData, plain, id, sealed)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  state.SetLabel(kind == 0 ? "random" : kind == 1 ? "compressible" : "zero");
}
BENCHMARK(BM_SealBlock)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(1.0);

void BM_OpenBlock(benchmark::State& state) {
  static auto keys = *DeriveKeys(Bytes(32, 7), 1);
  const int kind = static_cast<int>(state.range(0));
  Bytes plain = makeData(kind);
  ID id = keys->BlockID(KindData, plain);
  Bytes sealed = *keys->Seal(KindData, plain, id);
  for (auto _ : state) {
    auto o = keys->Open(sealed, id);
    if (!o) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(o->Plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  state.SetLabel(kind == 0 ? "random" : kind == 1 ? "compressible" : "zero");
}
BENCHMARK(BM_OpenBlock)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace quorvane::imagerepo

// Writes the three data kinds for the machine's own tools to measure.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-data") {
    for (int k = 0; k < 3; ++k) {
      std::string path = std::string(argv[2]) + "/" + (k == 0 ? "random" : k == 1 ? "compressible" : "zero");
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) return 1;
      // Distinct blocks, so that a tool compressing 1 MiB chunks sees the same work.
      for (int r = 0; r < 16; ++r) {
        auto d = quorvane::imagerepo::makeData(k, static_cast<uint64_t>(r));
        std::fwrite(d.data(), 1, d.size(), f);
      }
      std::fclose(f);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
