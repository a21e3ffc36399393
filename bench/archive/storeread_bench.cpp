// Reads at offsets of pack-sized objects, as restore and verification make
// them: through the repository backend on a local-folder store (its cache of
// open readers), through the repository's own folder backend (one open per
// read), and with pread on files opened once, the machine's limit. The files
// are read from the page cache, so the figures show what each layer costs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/archive/pread.h"
#include "imagerepo/dir.h"
#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/repobackend/repo_backend.h"

namespace quorvane::archive {
namespace {

constexpr int kPacks = 16;
constexpr size_t kPackSize = 8 << 20;
constexpr size_t kRead = 256 << 10;

std::string packName(int i) { return "image/packs/0" + std::to_string(i % 10) + "/pack" + std::to_string(i); }

// MB/s of reads of kRead bytes at random offsets of random packs, on
// `threads` tasks for about one second.
template <class ReadFn>
double measure(int threads, ReadFn read) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        base::Bytes buf(kRead);
        int64_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          int pack = static_cast<int>(rng() % kPacks);
          auto off = static_cast<int64_t>(rng() % (kPackSize - kRead));
          if (!read(pack, buf, off)) failed = true;
          mine += static_cast<int64_t>(kRead);
        }
        bytes += mine;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "a read failed\n");
  return static_cast<double>(bytes.load()) / secs / 1e6;
}

int run() {
  auto tmp = base::MakeTempDir("qv-storeread-");
  if (!tmp) return 1;
  base::winpath::MapRoot("B:", *tmp);
  Target t;
  t.Type = "local";
  t.Path = "B:\\Sicherung";
  auto store = t.Open();
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  auto backend = repobackend::NewBackend(std::move(*store), true);
  std::vector<std::string> paths;
  base::Bytes pack(kPackSize);
  std::mt19937_64 rng(9);
  for (auto& b : pack) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < kPacks; ++i) {
    if (!backend->Create(packName(i), pack)) return 1;
    paths.push_back(*tmp + "/Sicherung/" + packName(i));
  }
  imagerepo::Dir dir(*tmp + "/Sicherung");
  bench::OpenFiles files(paths);

  double ratio = 0;
  for (int threads : {1, 8}) {
    double ours = measure(threads, [&](int p, base::Bytes& b, int64_t off) {
      return backend->ReadAt(packName(p), b, off).has_value();
    });
    double each = measure(threads, [&](int p, base::Bytes& b, int64_t off) {
      return dir.ReadAt(packName(p), b, off).has_value();
    });
    double limit = measure(threads, [&](int p, base::Bytes& b, int64_t off) {
      return files.ReadAt(static_cast<size_t>(p), b, off);
    });
    std::printf("ours backend on a local store, %d threads: %.0f MB/s\n", threads, ours);
    std::printf("folder backend opening per read, %d threads: %.0f MB/s\n", threads, each);
    std::printf("limit pread on open files, %d threads: %.0f MB/s\n", threads, limit);
    ratio = ours / limit;
  }
  std::printf("ratio: %.2f\n", ratio);
  (void)backend->Close();
  base::winpath::UnmapRoot("B:");
  (void)base::RemoveAll(*tmp);
  return 0;
}

}  // namespace
}  // namespace quorvane::archive

int main() { return quorvane::archive::run(); }
