// Block table and index figures: build time and peak memory for a number of
// records, lookups per second at several thread counts, index load time.
//   blocktable_bench build N          build a table of N records
//   blocktable_bench lookup N         the same, then lookups at 1, 8, 16 threads
//   blocktable_bench index N          load an index of N blocks from memory
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagerepo/index.h"
#include "imagerepo/mem.h"

namespace quorvane::bench {
uint64_t peakRSS();
}

namespace quorvane::imagerepo {
namespace {

using Clock = std::chrono::steady_clock;

ID idAt(uint64_t i) {
  // Spread like real HMAC outputs, cheap and reproducible from the number.
  ID id;
  uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
  for (size_t k = 0; k < 32; k += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(id.b.data() + k, &z, 8);
  }
  return id;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Packs of 64 blocks each, as 64 MiB packs of 1 MiB blocks hold.
std::string packOf(uint64_t i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(i / 64 + 1));
  return buf;
}

int run(const std::string& mode, uint64_t n) {
  if (mode == "index") {
    auto m = NewMem();
    // Index objects of 16 packs each, as the writer makes them.
    std::vector<PackInfo> batch;
    for (uint64_t p = 0; p * 64 < n; ++p) {
      PackInfo info{packOf(p * 64), 64 << 20, {}, {}};
      for (uint64_t i = p * 64; i < std::min(n, (p + 1) * 64); ++i)
        info.Entries.push_back(PackEntry{idAt(i), KindData, static_cast<uint32_t>(4 + (i % 64) * 4130), 4130});
      batch.push_back(std::move(info));
      if (batch.size() == 16) {
        (void)m->Create("index/" + newName(), *encodeIndex(batch));
        batch.clear();
      }
    }
    if (!batch.empty()) (void)m->Create("index/" + newName(), *encodeIndex(batch));
    auto t0 = Clock::now();
    auto idx = LoadIndexLean(*m);
    auto t1 = Clock::now();
    if (!idx) return 1;
    std::printf("index load %llu blocks: %.3f s (%zu known)\n", static_cast<unsigned long long>(n), seconds(t0, t1),
                (*idx)->Len());
    return 0;
  }

  Index idx;
  BlockTable table;
  auto t0 = Clock::now();
  {
    TableBuilder b(table);
    uint32_t pack = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 64 == 0) pack = b.packNumber(packOf(i));
      b.add(pack, static_cast<uint32_t>(4 + (i % 64) * 4130), 4130, 1, idAt(i));
    }
    if (!b.finish()) return 1;
  }
  auto t1 = Clock::now();
  std::printf("build %llu records: %.3f s, peak memory %.1f MiB, %s\n", static_cast<unsigned long long>(n),
              seconds(t0, t1), static_cast<double>(bench::peakRSS()) / (1 << 20),
              table.spilled() ? "spilled" : "in memory");
  if (mode != "lookup") return 0;

  // Lookups go through one mutex, as the index's do.
  std::mutex mu;
  std::vector<ID> probes(1 << 16);
  for (size_t i = 0; i < probes.size(); ++i) probes[i] = idAt((i * 7919) % n);
  for (int threads : {1, 8, 16}) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> ts;
    auto s0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        uint64_t k = 0, found = 0;
        size_t i = static_cast<size_t>(t) * 977;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int r = 0; r < 256; ++r, ++k) {
            std::lock_guard lock(mu);
            found += table.lookup(probes[i++ & (probes.size() - 1)]).has_value();
          }
        }
        if (found != k) std::fprintf(stderr, "lookup missed\n");
        done += k;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    ts.clear();
    double secs = seconds(s0, Clock::now());
    std::printf("lookups %s, %d threads: %.0f per second\n", table.spilled() ? "spilled" : "in memory", threads,
                static_cast<double>(done.load()) / secs);
  }
  return 0;
}

}  // namespace
}  // namespace quorvane::imagerepo

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: blocktable_bench build|lookup|index N\n");
    return 2;
  }
  return quorvane::imagerepo::run(argv[1], std::stoull(argv[2]));
}
