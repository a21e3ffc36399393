// Drives the backup writer and the stream reader over a file for the
// benchmark script: not a product command.
//
//   bench_writer write <repo folder> <file> <point> [workers]
//   bench_writer read  <repo folder> <point> <file size>
//
// "write" backs the file up as one stream: worker tasks that read their
// blocks, compute block IDs and seal (and measure) the blocks the index does
// not know, as the block pipeline does, and the writer fed in block order. It prints
// "write_mb_s <n>", "new_blocks <n>" and "blocks <n>".
// "read" prints "read_seq_mb_s <n>" and "read_rand_4k_per_s <n>".
// Both open the folder as the image plugin opens a local target and print
// "peak_rss_mb <n>" last.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/repo_chain.h"
#include "imagerepo/point.h"
#include "imagerepo/writer.h"

using namespace quorvane;
using namespace quorvane::imagerepo;

namespace quorvane::bench {
uint64_t peakRSS();
}

namespace {

void printRSS() { std::printf("peak_rss_mb %.0f\n", static_cast<double>(bench::peakRSS()) / 1048576); }

constexpr size_t kBlock = 1 << 20;

std::shared_ptr<const Keys> benchKeys() { return *DeriveKeys(Bytes(32, 0x42), 1); }

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool zeros(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

struct Slot {
  Bytes plain;
  Bytes sealed;
  ID id;
  Measured measured;
};

// One worker's blocks (k, k + W, k + 2W, ...) handed to the writer through
// a small ring of its own, so workers never contend with each other.
struct Lane {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  int64_t produced = 0, consumed = 0;
  bool stop = false;
};

int write(const std::string& repo, const std::string& file, const std::string& point, int workers) {
  auto opened = bench::OpenLocalRepo(repo);
  auto b = opened->backend;
  auto keys = benchKeys();
  std::ifstream probe(file, std::ios::binary | std::ios::ate);
  if (!probe) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  const int64_t size = probe.tellg();

  auto start = std::chrono::steady_clock::now();
  WriterOptions o;
  o.Point = point;
  o.Device = "bench";
  auto w = NewWriter(b, keys, o);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().Message().c_str());
    return 1;
  }
  auto index = (*w)->Index();
  StreamWriter* s = *(*w)->Stream("d0.p1", size);
  const int64_t blocks = s->Blocks();
  const size_t depth = 4;
  const auto W = static_cast<int64_t>(workers);

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int k = 0; k < workers; ++k) {
    lanes.push_back(std::make_unique<Lane>());
    lanes.back()->slots.resize(depth);
  }
  std::vector<std::jthread> ws;
  for (int k = 0; k < workers; ++k) {
    ws.emplace_back([&, k] {
      Lane& l = *lanes[static_cast<size_t>(k)];
      std::ifstream in(file, std::ios::binary);
      for (int64_t i = k, j = 0; i < blocks; i += W, ++j) {
        {
          std::unique_lock g(l.mu);
          l.cv.wait(g, [&] { return j - l.consumed < static_cast<int64_t>(depth) || l.stop; });
          if (l.stop) return;
        }
        Slot& sl = l.slots[static_cast<size_t>(j) % depth];
        size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, size - i * static_cast<int64_t>(kBlock)));
        sl.plain.resize(n);
        in.seekg(i * static_cast<int64_t>(kBlock));
        in.read(reinterpret_cast<char*>(sl.plain.data()), static_cast<std::streamsize>(n));
        sl.sealed.clear();
        if (!zeros(sl.plain)) {
          sl.id = keys->BlockID(KindData, sl.plain);
          if (!index->Has(sl.id)) {
            (void)keys->SealAppend(KindData, sl.plain, sl.id, sl.sealed);
            sl.measured = measure(sl.plain);
          }
        }
        std::lock_guard g(l.mu);
        l.produced = j + 1;
        l.cv.notify_all();
      }
    });
  }
  auto stopAll = [&] {
    for (auto& l : lanes) {
      std::lock_guard g(l->mu);
      l->stop = true;
      l->cv.notify_all();
    }
  };
  for (int64_t i = 0; i < blocks; ++i) {
    Lane& l = *lanes[static_cast<size_t>(i % W)];
    const int64_t j = i / W;
    {
      std::unique_lock g(l.mu);
      l.cv.wait(g, [&] { return l.produced > j; });
    }
    Slot& sl = l.slots[static_cast<size_t>(j) % depth];
    Status st = sl.sealed.empty() ? s->PutPrepared(i, sl.plain, {}, true, sl.id)
                                  : s->PutSealed(i, sl.plain, sl.sealed, true, sl.id, std::nullopt, &sl.measured);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      stopAll();
      return 1;
    }
    std::lock_guard g(l.mu);
    l.consumed = j + 1;
    l.cv.notify_all();
  }
  ws.clear();
  auto m = (*w)->Commit();
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Message().c_str());
    return 1;
  }
  double t = seconds(start);
  std::printf("write_mb_s %.1f\n", static_cast<double>(size) / 1e6 / t);
  std::printf("new_blocks %lld\n", static_cast<long long>(m->Stats.NewBlocks));
  std::printf("blocks %lld\n", static_cast<long long>(m->Stats.Blocks));
  std::printf("stored_bytes %lld\n", static_cast<long long>(m->Stats.StoredBytes));
  w->reset();
  opened.reset();
  printRSS();
  return 0;
}

int read(const std::string& repo, const std::string& point, int64_t size) {
  auto opened = bench::OpenLocalRepo(repo);
  auto b = opened->backend;
  auto ring = std::make_shared<Ring>(benchKeys());
  auto index = std::shared_ptr<Index>(*LoadIndexLean(*b));
  auto p = OpenPoint(b, ring, index, "bench", point);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return 1;
  }
  auto s = *(*p)->Stream("d0.p1");
  Bytes buf(kBlock);
  auto start = std::chrono::steady_clock::now();
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(kBlock)) {
    auto r = s.ReadAt(std::span<uint8_t>(buf).first(std::min<size_t>(kBlock, static_cast<size_t>(size - off))), off);
    if (!r.status) {
      std::fprintf(stderr, "%s\n", r.status.error().Message().c_str());
      return 1;
    }
  }
  std::printf("read_seq_mb_s %.1f\n", static_cast<double>(size) / 1e6 / seconds(start));

  std::mt19937_64 rng(1);
  const int kReads = 2000;
  start = std::chrono::steady_clock::now();
  for (int k = 0; k < kReads; ++k) {
    int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size / 4096)) * 4096;
    auto r = s.ReadAt(std::span<uint8_t>(buf).first(4096), off);
    if (!r.status && !r.status.error().IsExactly(ErrEndOfStream)) {
      std::fprintf(stderr, "%s\n", r.status.error().Message().c_str());
      return 1;
    }
  }
  std::printf("read_rand_4k_per_s %.0f\n", kReads / seconds(start));
  printRSS();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 4 && a[0] == "write") {
    int workers = a.size() > 4 ? std::stoi(a[4]) : static_cast<int>(std::min(8u, std::thread::hardware_concurrency()));
    return write(a[1], a[2], a[3], workers);
  }
  if (a.size() == 4 && a[0] == "read") return read(a[1], a[2], std::stoll(a[3]));
  std::fprintf(stderr, "usage: bench_writer write <repo> <file> <point> [workers] | read <repo> <point> <size>\n");
  return 2;
}
