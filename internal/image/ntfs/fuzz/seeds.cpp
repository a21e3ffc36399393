// Writes the seed corpora of the NTFS reader's fuzz targets, a few small
// inputs in one folder per target: XPRESS and LZX chunks made by wimlib
// (through the ntfs_wimchunk helper), LZNT1 units, the records of a volume
// that mkntfs makes and a few of our own, catalogs and snapshots.
//   ntfs_fuzz_seeds <folder> <ntfs_wimchunk>
#include <bit>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/ntfs/fuzz/fuzz.h"
#include "internal/image/ntfs/testvolume.h"
#include "internal/image/ntfs/testutil.h"

namespace {

using namespace quorvane;
using namespace quorvane::ntfs;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "ntfs_fuzz_seeds: %s\n", why.c_str());
  std::exit(1);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Put(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) Die("cannot write " + path);
}

Bytes Get(const std::string& path) {
  auto s = base::ReadFile(path);
  if (!s) Die(s.error().Message());
  return Bytes(s->begin(), s->end());
}

// One chunk of `chunk` bytes at most, compressed by wimlib.
Bytes WimChunk(const std::string& helper, const std::string& tmp, const char* kind, size_t chunk, const Bytes& data,
               int level) {
  Put(tmp + "/plain", data);
  auto r = base::RunProcess(
      {helper, "wof", kind, std::to_string(chunk), std::to_string(level), tmp + "/plain", tmp + "/packed"});
  if (!r || r->exitCode != 0) Die(std::string("the wimlib helper failed on a ") + kind + " chunk");
  return Get(tmp + "/packed");
}

// A greedy LZNT1 compressor (nearest matches in a short window): enough to
// give the fuzzer real chunks to start from.
Bytes Lznt1(std::span<const uint8_t> data) {
  Bytes out;
  for (size_t c = 0; c < data.size(); c += 4096) {
    const auto chunk = data.subspan(c, std::min<size_t>(4096, data.size() - c));
    Bytes body;
    for (size_t p = 0; p < chunk.size();) {
      const size_t flagAt = body.size();
      body.push_back(0);
      for (int bit = 0; bit < 8 && p < chunk.size(); ++bit) {
        // Length bits as the decoder splits them at this position.
        const unsigned q = static_cast<unsigned>(p == 0 ? 0 : p - 1);
        const int b = q < 16 ? 12 : 12 - (static_cast<int>(std::bit_width(q)) - 4);
        const size_t maxDisp = std::min<size_t>({p, size_t{1} << (16 - b), 1024});
        const size_t maxLen = std::min<size_t>((size_t{1} << b) + 2, chunk.size() - p);
        size_t bestLen = 0, bestDisp = 0;
        for (size_t d = 1; d <= maxDisp; ++d) {
          size_t n = 0;
          while (n < maxLen && chunk[p + n] == chunk[p + n - d]) ++n;
          if (n > bestLen) bestLen = n, bestDisp = d;
        }
        if (bestLen >= 3) {
          const size_t token = ((bestDisp - 1) << b) | (bestLen - 3);
          body[flagAt] |= static_cast<uint8_t>(1 << bit);
          body.push_back(static_cast<uint8_t>(token));
          body.push_back(static_cast<uint8_t>(token >> 8));
          p += bestLen;
        } else {
          body.push_back(chunk[p++]);
        }
      }
    }
    const bool packed = body.size() < chunk.size();
    const Bytes& stored = packed ? body : Bytes(chunk.begin(), chunk.end());
    const size_t header = (packed ? 0xB000 : 0x3000) | (stored.size() - 1);
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.insert(out.end(), stored.begin(), stored.end());
  }
  return out;
}

// The in-use records of a fresh volume made by mkntfs, as they lie on it.
std::vector<Bytes> MkntfsRecords(const std::string& tmp) {
  if (base::FindProgram("mkntfs").empty()) Die("missing mkntfs: install ntfs-3g (tools/deps/ntfs.txt)");
  const std::string img = tmp + "/vol.img";
  Put(img, Bytes(2 << 20));
  auto r = base::RunProcess({"mkntfs", "-q", "-F", "-f", "-c", "4096", img});
  if (!r || r->exitCode != 0) Die("mkntfs failed");
  auto src = OpenFileSource(img);
  if (!src) Die(src.error().Message());
  auto vol = Volume::Open(**src);
  if (!vol) Die(vol.error().Message());
  Bytes raw;
  (*vol)->RawHook = [&](int64_t, std::span<const uint8_t> b) {
    if (raw.empty()) raw.assign(b.begin(), b.end());
  };
  std::vector<Bytes> records;
  (void)(*vol)->ReadMFT([&](uint64_t n, const Record* rec) -> base::Status {
    if (rec && rec->InUse()) {
      const auto at = raw.begin() + static_cast<long>(n) * (*vol)->RecordSize;
      records.emplace_back(at, at + (*vol)->RecordSize);
    }
    return base::Ok();
  });
  if (records.size() < 12) Die("the mkntfs volume has too few records");
  return records;
}

// Records of the kinds that a fresh volume lacks, with runs into the fuzz
// target's volume (4 KiB clusters, data from cluster 5 on).
std::vector<Bytes> OwnRecords() {
  using testutil::Pairs;
  using testutil::RecordBuilder;
  const Bytes si(72, 0);
  // A compressed file whose attribute list names two more records, with a
  // named resident stream.
  Bytes list(64);
  for (size_t i = 0; i < 2; ++i) {
    testutil::Put32(list, 32 * i, kAttrData);
    testutil::Put16(list, 32 * i + 4, 32);
    testutil::Put64(list, 32 * i + 16, 2 + i);
  }
  auto compressed = RecordBuilder()
                        .Resident(kAttrStandardInformation, "", si)
                        .Resident(kAttrAttributeList, "", list)
                        .Resident(kAttrFileName, "", testutil::FileNameValue(5, "report.txt", 1))
                        .NonResident(kAttrData, "", 0, Pairs({{5, 4}, {-1, 12}, {16, 16}}), 100000, 100000, 0x0001, 4)
                        .Resident(kAttrData, "s", {'h', 'e', 'l', 'l', 'o'})
                        .Finish();
  // A security table and a file's own descriptor.
  Bytes sd(48, 0);
  sd[0] = 1;
  auto secure = RecordBuilder()
                    .Resident(kAttrStandardInformation, "", si)
                    .Resident(kAttrSecurityDescriptor, "", sd)
                    .NonResident(kAttrData, "$SDS", 0, Pairs({{16, 2}}), 8192, 8192)
                    .Finish();
  // A sparse, fragmented extension record of record 1.
  auto sparse = RecordBuilder(1024, 1, 1, 1)
                    .NonResident(kAttrData, "", 0, Pairs({{6, 1}, {-1, 3}, {20, 2}, {8, 1}}), 7 * 4096 - 100,
                                 5 * 4096, 0x8000)
                    .Finish();
  std::vector<Bytes> out{compressed, secure, sparse};
  for (Bytes& r : testutil::NegativeVcnRecords()) out.push_back(std::move(r));
  return out;
}

std::vector<Bytes> Catalogs() {
  std::vector<Info> infos = testutil::SampleInfos(10);
  for (size_t i = 0; i < infos.size(); ++i) {
    infos[i].Directory = i % 3 == 0;
    infos[i].Reparse = infos[i].ReparseTag != 0;
    infos[i].Modified = 133000000000000000 + static_cast<int64_t>(i);
  }
  auto snap = EncodeSnapshot(infos);
  if (!snap) Die(snap.error().Message());
  return {EncodeCatalog(infos), *snap, EncodeCatalog({})};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: ntfs_fuzz_seeds <folder> <ntfs_wimchunk>");
  const std::string root = argv[1];
  const std::string helper = argv[2];
  if (helper.empty()) Die("the wimlib helper was not built: install libwim-dev (tools/deps/ntfs.txt)");
  if (auto st = base::RemoveAll(root); !st) Die(st.error().Message());
  auto tmpDir = base::MakeTempDir("ntfs-fuzz-seeds-");
  if (!tmpDir) Die(tmpDir.error().Message());
  const std::string tmp = *tmpDir;

  std::string dir;
  int count = 0;
  auto folder = [&](const char* name) {
    dir = root + "/" + name;
    if (auto st = base::MkdirAll(dir); !st) Die(st.error().Message());
  };
  auto seed = [&](const Bytes& b) { Put(dir + "/seed" + std::to_string(count++), b); };

  std::mt19937 rng(11);
  const auto text = [&](size_t n) { return testutil::TextData(rng, n); };
  const auto binary = [&](size_t n) { return testutil::BinaryData(rng, n); };

  folder("xpress");
  for (size_t i = 0; i < std::size(fuzz::kXpressChunks); ++i) {
    const size_t chunk = fuzz::kXpressChunks[i];
    seed(Cat(fuzz::SplitHead(i), WimChunk(helper, tmp, "xpress", chunk, text(chunk), 50)));
    seed(Cat(fuzz::SplitHead(i), WimChunk(helper, tmp, "xpress", chunk, binary(chunk), 100)));
  }
  seed(Cat(fuzz::SplitHead(0, 1000), WimChunk(helper, tmp, "xpress", 4096, text(1000), 50)));

  folder("lzx");
  seed(Cat(fuzz::SplitHead(0), WimChunk(helper, tmp, "lzx", 32768, text(32768), 50)));
  seed(Cat(fuzz::SplitHead(0), WimChunk(helper, tmp, "lzx", 32768, binary(32768), 100)));
  seed(Cat(fuzz::SplitHead(0, 5000), WimChunk(helper, tmp, "lzx", 32768, binary(5000), 100)));

  folder("lznt1");
  seed(Cat(fuzz::SplitHead(0), Lznt1(text(8192))));
  seed(Cat(fuzz::SplitHead(3), Lznt1(binary(65536))));
  seed(Cat(fuzz::SplitHead(3), Lznt1(text(10000))));  // a unit that ends early
  seed(Cat(fuzz::SplitHead(1), Lznt1(testutil::RandomData(rng, 4096))));  // stored uncompressed

  folder("record");
  for (const Bytes& r : MkntfsRecords(tmp)) seed(r);
  for (const Bytes& r : OwnRecords()) seed(r);

  folder("catalog");
  for (const Bytes& c : Catalogs()) seed(c);

  (void)base::RemoveAll(tmp);
  return 0;
}
