// Verification and prune figures on a repository in a local folder, opened
// as the image plugin opens a local target (objects under DIR/image/).
//   upkeep_bench make DIR MIB FILE   back up MIB MiB of random bytes (also written to FILE) as point "p1"
//   upkeep_bench verify DIR          verify "p1" with 8 workers: MB/s
//   upkeep_bench packs DIR N         a repository of N one-block packs in 100 points, half of them deleted
//   upkeep_bench prune DIR           one prune run: wall time and peak memory
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bench/repo_chain.h"
#include "imagerepo/prune.h"
#include "imagerepo/verify.h"
#include "imagerepo/writer.h"

namespace quorvane::bench {
uint64_t peakRSS();
}

namespace quorvane::imagerepo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

const std::shared_ptr<const Keys>& keys() {
  static const std::shared_ptr<const Keys> k = *DeriveKeys(Bytes(32, 0x42), 1);
  return k;
}

int fail(const base::Error& e) {
  std::fprintf(stderr, "upkeep_bench: %s\n", e.Message().c_str());
  return 1;
}

void fill(Bytes& b, std::mt19937_64& rng) {
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    uint64_t v = rng();
    __builtin_memcpy(b.data() + i, &v, 8);
  }
}

int make(const std::string& dir, int64_t mib, const std::string& file) {
  auto opened = bench::OpenLocalRepo(dir);
  auto b = opened->backend;
  WriterOptions o;
  o.Point = "p1";
  o.Device = "bench";
  auto w = NewWriter(b, keys(), o);
  if (!w) return fail(w.error());
  auto s = (*w)->Stream("d0.p1", mib << 20);
  if (!s) return fail(s.error());
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(7);
  Bytes block(1 << 20);
  for (int64_t i = 0; i < mib; ++i) {
    fill(block, rng);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    ID id = keys()->BlockID(KindData, block);
    if (Status st = (*s)->PutPrepared(i, block, {}, true, id); !st) return fail(st.error());
  }
  auto m = (*w)->Commit();
  if (!m) return fail(m.error());
  return 0;
}

int verify(const std::string& dir) {
  auto opened = bench::OpenLocalRepo(dir);
  auto b = opened->backend;
  auto idx = LoadIndexLean(*b);
  if (!idx) return fail(idx.error());
  auto ring = std::make_shared<Ring>(keys());
  VerifyOptions o;
  o.Workers = 8;
  auto t = SteadyClock::now();
  auto v = VerifyPointWith(b, ring, std::shared_ptr<Index>(std::move(*idx)), "p1", "bench", o);
  const double s = since(t);
  if (!v) return fail(v.error());
  if (!v->OK()) {
    std::fprintf(stderr, "upkeep_bench: the point did not verify\n");
    return 1;
  }
  std::printf("verify: %.1f MB/s (%lld blocks in %.2f s, peak %.1f MiB)\n", static_cast<double>(v->Bytes) / 1e6 / s,
              static_cast<long long>(v->Blocks), s, static_cast<double>(bench::peakRSS()) / (1 << 20));
  return 0;
}

int packs(const std::string& dir, int64_t n) {
  auto opened = bench::OpenLocalRepo(dir);
  auto b = opened->backend;
  std::mt19937_64 rng(11);
  Bytes block(4096);
  // 100 points of one-block packs: each point's data blocks and its
  // block-entry segment.
  const int64_t points = 100, perPoint = std::max<int64_t>(n / points - 1, 1);
  std::vector<std::string> odd;
  for (int64_t p = 0; p < points; ++p) {
    WriterOptions o;
    o.Point = "p" + std::to_string(p);
    o.Device = "bench";
    o.BlockSize = 4096;
    o.PackBlocks = 1;
    auto w = NewWriter(b, keys(), o);
    if (!w) return fail(w.error());
    auto s = (*w)->Stream("s", perPoint * 4096);
    for (int64_t i = 0; i < perPoint; ++i) {
      fill(block, rng);
      if (Status st = (*s)->PutPrepared(i, block, {}, true, keys()->BlockID(KindData, block)); !st) return fail(st.error());
    }
    if (auto m = (*w)->Commit(); !m) return fail(m.error());
    if (p % 2) odd.push_back(o.Point);
  }
  if (auto d = DeletePoints(*b, odd, 0s); !d.status) return fail(d.status.error());
  return 0;
}

int prune(const std::string& dir) {
  auto opened = bench::OpenLocalRepo(dir);
  auto b = opened->backend;
  PruneOptions o;
  o.Device = "bench";
  o.PublicKey = publicKeyOf(keys());
  o.MinAge = 1ns;  // the condemned list of the run before is ripe at once
  o.MaxDelete = 1;
  auto t = SteadyClock::now();
  auto r = Prune(b, o);
  const double s = since(t);
  if (!r) return fail(r.error());
  std::printf("prune: %.2f s, %lld packs before, %lld after, %zu removed, peak %.1f MiB\n", s,
              static_cast<long long>(r->PacksBefore), static_cast<long long>(r->PacksAfter), r->Removed.size(),
              static_cast<double>(bench::peakRSS()) / (1 << 20));
  return 0;
}

}  // namespace
}  // namespace quorvane::imagerepo

int main(int argc, char** argv) {
  using namespace quorvane::imagerepo;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) return make(argv[2], std::stoll(argv[3]), argv[4]);
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  if (mode == "packs" && argc == 4) return packs(argv[2], std::stoll(argv[3]));
  if (mode == "prune" && argc == 3) return prune(argv[2]);
  std::fprintf(stderr, "usage: upkeep_bench make DIR MIB FILE | verify DIR | packs DIR N | prune DIR\n");
  return 2;
}
