// Timings of the NTFS reader for bench/ntfs.sh; each mode prints one number.
//   ntfs_bench wof <algorithm> <wof data> <size> <rounds>   MB/s of output
//   ntfs_bench stream <image> <path> <rounds> <size>          MB/s of a file's content
//   ntfs_bench genmft <image> <records>                       writes a volume of that many records
//   ntfs_bench walk <image>                                   MFT records per second
//   ntfs_bench catalog <entries>                              encode MB/s, decode MB/s, Compare entries/s
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "internal/base/byteorder.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/ntfs/signs.h"
#include "internal/image/ntfs/volume.h"

using namespace quorvane;
using namespace quorvane::ntfs;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A file that can't be opened yields an empty vector rather than an error, so the caller sees only
// missing data.
std::vector<uint8_t> ReadAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Discards what it is given and only counts it, so the timings hold the reader's work and no
// output cost.
class NullWriter final : public ByteSink {
 public:
  base::Status Write(std::span<const uint8_t> d) override {
    bytes += d.size();
    return base::Ok();
  }
  size_t bytes = 0;
};

// One in-use file record: standard information, a file name, resident data;
// record 0 holds the MFT's own data runs instead (`mft` = clusters, lcn, records).
struct MftPlace {
  uint64_t clusters, lcn, records;
};
// Needs 1024 writable bytes at r. They are cleared first because GenMFT reuses its buffer, and
// later steps count on the zeros.
void MakeRecord(uint8_t* r, uint64_t n, uint16_t usn, const MftPlace& mft) {
  std::memset(r, 0, 1024);
  std::memcpy(r, "FILE", 4);
  base::PutLe16(r + 4, 0x30);
  // Three entries of two bytes: the update sequence number and one saved word for each 512-byte
  // sector. At 0x30 they end at 0x36, so the attributes start at the next multiple of 8, 0x38.
  base::PutLe16(r + 6, 3);
  base::PutLe16(r + 0x10, 1);
  base::PutLe16(r + 0x14, 0x38);
  base::PutLe16(r + 0x16, 1);
  size_t at = 0x38;
  auto attr = [&](uint32_t type, size_t valueLen) {
    // Attribute lengths are multiples of 8. The 16-character name gives a value of 98 bytes: 24 +
    // 98 = 122, rounded up to 128.
    const size_t len = (0x18 + valueLen + 7) & ~size_t{7};
    base::PutLe32(r + at, type);
    base::PutLe32(r + at + 4, uint32_t(len));
    base::PutLe32(r + at + 0x10, uint32_t(valueLen));
    base::PutLe16(r + at + 0x14, 0x18);
    uint8_t* v = r + at + 0x18;
    at += len;
    return v;
  };
  uint8_t* si = attr(0x10, 72);
  base::PutLe64(si + 8, 133000000000000000ull + n);
  char name[32];
  const int len = std::snprintf(name, sizeof name, "file%08llu.dat", static_cast<unsigned long long>(n));
  uint8_t* fn = attr(0x30, 66 + 2 * len);
  // A file reference: the parent's record number in the low 48 bits (5, the root) and its sequence
  // number, 1, in the top 16.
  base::PutLe64(fn, 5 | (uint64_t{1} << 48));
  fn[64] = uint8_t(len);
  fn[65] = 1;
  // Widens ASCII to UTF-16LE; the high bytes are already zero from the memset.
  for (int i = 0; i < len; ++i) fn[66 + 2 * i] = uint8_t(name[i]);
  if (n == 0) {
    uint8_t* a = r + at;
    base::PutLe32(a, 0x80);
    base::PutLe32(a + 4, 0x50);
    // Marks the attribute as non-resident, so a run list at 0x40 takes the place of a value.
    a[8] = 1;
    base::PutLe16(a + 0x20, 0x40);
    base::PutLe64(a + 0x28, mft.clusters * 4096);
    base::PutLe64(a + 0x30, mft.records * 1024);
    base::PutLe64(a + 0x38, mft.records * 1024);
    // The run fills 0x40 to 0x48, and the cleared byte at 0x49 ends the list.
    a[0x40] = 0x44;  // 4 length bytes, 4 offset bytes
    base::PutLe32(a + 0x41, uint32_t(mft.clusters));
    base::PutLe32(a + 0x45, uint32_t(mft.lcn));
    at += 0x50;
  } else {
    uint8_t* data = attr(0x80, 100);
    std::memset(data, 'x', 100);
  }
  base::PutLe32(r + at, 0xFFFFFFFF);
  base::PutLe32(r + 0x18, uint32_t(at + 8));
  base::PutLe16(r + 0x30, usn);
  // Must come after all other writes to the record. Each sector's last two bytes move into the
  // array before usn replaces them, and a reader checks and restores them. The content ends at
  // byte 416 at the latest, well before the first swapped word at 510.
  for (int i = 1; i <= 2; ++i) {
    r[0x30 + 2 * i] = r[i * 512 - 2];
    r[0x31 + 2 * i] = r[i * 512 - 1];
    base::PutLe16(r + i * 512 - 2, usn);
  }
}

int GenMFT(const char* path, uint64_t records) {
  // Rounds up to whole clusters: 5 records take 5120 bytes, so 2 clusters. The MFT starts right
  // behind the four clusters of the boot area.
  const uint64_t cluster = 4096, mftLcn = 4, mftClusters = (records * 1024 + cluster - 1) / cluster;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> boot(cluster * mftLcn);
  std::memcpy(boot.data() + 3, "NTFS    ", 8);
  base::PutLe16(boot.data() + 11, 512);
  // 8 sectors of 512 bytes make the 4096-byte cluster used above.
  boot[13] = 8;
  base::PutLe64(boot.data() + 0x30, mftLcn);
  // As a signed byte this is -10, which means records of 2^10 = 1024 bytes.
  boot[0x40] = 0xF6;
  f.write(reinterpret_cast<char*>(boot.data()), boot.size());
  std::vector<uint8_t> chunk(1024 * 4096);
  for (uint64_t n = 0; n < records; n += 4096) {
    const uint64_t k = std::min<uint64_t>(4096, records - n);
    for (uint64_t i = 0; i < k; ++i) MakeRecord(chunk.data() + i * 1024, n + i, uint16_t(n + i + 1), {mftClusters, mftLcn, records});
    f.write(reinterpret_cast<char*>(chunk.data()), std::streamsize(k * 1024));
  }
  // Stream errors stick, so a failed open or an earlier failed write shows here.
  return f ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wof" && argc == 6) {
    const auto data = ReadAll(argv[3]);
    const int64_t size = std::stoll(argv[4]);
    const int rounds = std::stoi(argv[5]);
    NullWriter w;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      if (auto st = ReadWof(std::stoi(argv[2]), size, data, w); !st) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        return 1;
      }
    }
    std::printf("%.1f\n", double(size) * rounds / Seconds(t0) / 1e6);
    return 0;
  }
  if (mode == "stream" && argc == 6) {
    auto src = OpenFileSource(argv[2]);
    if (!src) return 1;
    auto vol = Volume::Open(**src);
    if (!vol) return 1;
    // Resolve the path by a walk over the names.
    std::map<std::pair<uint64_t, std::string>, uint64_t> names;
    (void)(*vol)->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
      // Names that ntfs-3g moved into an extension record count for the base.
      if (r && r->InUse()) {
        // The first record to claim a parent and name pair keeps it; later duplicates are ignored.
        if (auto i = Describe(*r)) names.try_emplace({i->Parent, i->Name}, r->Base ? r->Base : n);
      }
      return base::Ok();
    });
    uint64_t at = kRootRecord;
    std::stringstream ss(argv[3]);
    for (std::string part; std::getline(ss, part, '/');) {
      // Empty parts are skipped, so a leading or doubled slash does no harm.
      if (!part.empty()) at = names[{at, part}];
    }
    auto rec = (*vol)->Record(int64_t(at));
    if (!rec) return 1;
    auto streams = (*vol)->Streams(*rec);
    // The expected size guards against timing the wrong file: the first stream must be the unnamed
    // one and match it exactly.
    if (!streams || streams->empty() || (*streams)[0].Name != "" || (*streams)[0].Size != std::stoll(argv[5])) {
      std::fprintf(stderr, "ntfs_bench: %s not found\n", argv[3]);
      return 1;
    }
    NullWriter w;
    const int rounds = std::stoi(argv[4]);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      if (!(*vol)->ReadStream(w, (*streams)[0])) return 1;
    }
    // The writer's count already covers all rounds, so it isn't multiplied by them.
    std::printf("%.1f\n", double(w.bytes) / Seconds(t0) / 1e6);
    return 0;
  }
  if (mode == "genmft" && argc == 4) return GenMFT(argv[2], std::stoull(argv[3]));
  if (mode == "walk" && argc == 3) {
    auto src = OpenFileSource(argv[2]);
    if (!src) return 1;
    auto vol = Volume::Open(**src);
    if (!vol) {
      std::fprintf(stderr, "%s\n", vol.error().Message().c_str());
      return 1;
    }
    uint64_t seen = 0, named = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*vol)->ReadMFT([&](uint64_t, const Record* r) -> base::Status {
      ++seen;
      if (r && Describe(*r)) ++named;
      return base::Ok();
    });
    // Allows one record without a description. With 1000 seen, 999 named passes and 998 fails, so
    // a walk that parsed little gives no figure.
    if (!st || named + 1 < seen) return 1;
    std::printf("%.0f\n", double(seen) / Seconds(t0));
    return 0;
  }
  if (mode == "catalog" && argc == 3) {
    const size_t n = std::stoull(argv[2]);
    std::mt19937_64 rng(7);
    std::vector<Info> prev(n);
    for (size_t i = 0; i < n; ++i) {
      // Braced initializers are evaluated left to right, so with the fixed seed every run gets the
      // same entries.
      prev[i] = Info{24 + i, 5 + rng() % 5000, uint16_t(1 + rng() % 100), "document-" + std::to_string(rng() % 1000000) + ".docx",
                     i % 10 == 0, int64_t(rng() % 10000000), int64_t(133000000000000000ull + rng() % 1000000000), false, 0};
    }
    std::vector<Info> cur = prev;
    // Renames every 50th entry: with n = 100, entries 0 and 50. The rest stay equal to prev.
    for (size_t i = 0; i < n; i += 50) cur[i].Name += ".locked";
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> blob;
    for (int r = 0; r < 3; ++r) blob = EncodeCatalog(cur);
    // Both rates count encoded bytes, not the size of the entries in memory.
    const double enc = double(blob.size()) * 3 / Seconds(t0) / 1e6;
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < 3; ++r) {
      if (!DecodeCatalog(blob)) return 1;
    }
    const double dec = double(blob.size()) * 3 / Seconds(t0) / 1e6;
    t0 = std::chrono::steady_clock::now();
    Activity a = Compare(prev, cur);
    const double cmp = double(n) / Seconds(t0);
    // The last number is a count from Compare's result, not a speed.
    std::printf("%.1f %.1f %.0f %lld\n", enc, dec, cmp, static_cast<long long>(a.ExtChanged));
    return 0;
  }
  // A known mode with the wrong number of arguments ends here too.
  std::fprintf(stderr, "usage: see the comment at the top of ntfs_bench.cpp\n");
  return 2;
}
