// Mutation fuzzing of the decoders of outside data, bounded in rounds so it
// runs with every test run: damaged input must give an error, never a crash
// (the sanitizer build catches bad reads), a hang or unbounded memory.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/process.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/testutil.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {
namespace {

constexpr int kRounds = 20000;

std::vector<uint8_t> Mutate(std::mt19937& rng, std::vector<uint8_t> b) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    switch (rng() % 5) {
      case 0: b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
      case 2: b.resize(rng() % b.size()); break;
      case 3: {
        const size_t at = rng() % b.size();
        const size_t n = std::min<size_t>(b.size() - at, 1 + rng() % 16);
        for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(rng() % 2 ? 0xFF : 0);
        break;
      }
      default: b.insert(b.begin() + static_cast<long>(rng() % b.size()), static_cast<uint8_t>(rng())); break;
    }
  }
  return b;
}

// Chunks that wimlib made, as seeds.
std::vector<std::vector<uint8_t>> WimlibChunks(const char* kind, size_t chunk, size_t* plain) {
  const std::string helper = testutil::WimChunk();
  if (helper.empty()) return {};
  const std::string dir = testutil::TempDir();
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> seeds;
  int k = 0;
  for (auto data : {testutil::TextData(rng, chunk), testutil::BinaryData(rng, chunk)}) {
    testutil::WriteBytes(dir + "/in", data);
    auto r = base::RunProcess({helper, "wof", kind, std::to_string(chunk), std::to_string(k++ ? 100 : 50), dir + "/in",
                               dir + "/out"});
    EXPECT_TRUE(r && r->exitCode == 0);
    seeds.push_back(testutil::ReadBytes(dir + "/out"));
  }
  *plain = chunk;
  return seeds;
}

template <class Fn>
void Fuzz(const std::vector<std::vector<uint8_t>>& seeds, Fn fn) {
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(1234);
  for (int i = 0; i < kRounds; ++i) fn(Mutate(rng, seeds[rng() % seeds.size()]));
}

TEST(Fuzz, XpressHuffman) {
  size_t n = 0;
  auto seeds = WimlibChunks("xpress", 16384, &n);
  std::vector<uint8_t> out(n);
  Fuzz(seeds, [&](const std::vector<uint8_t>& in) { (void)XpressHuffmanInto(in, out); });
}

TEST(Fuzz, Lzx) {
  size_t n = 0;
  auto seeds = WimlibChunks("lzx", 32768, &n);
  std::vector<uint8_t> out(n);
  Fuzz(seeds, [&](const std::vector<uint8_t>& in) { (void)LzxInto(in, out); });
}

TEST(Fuzz, Lznt1) {
  std::mt19937 rng(2);
  // A chunk of literals and back references, and an uncompressed chunk.
  std::vector<uint8_t> seed = {0x00, 0xB0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xF0, 0x06, 0x20, 0x10, 0x30,
                               'x',  'y',  'z',  'w', 0x30, 0x00};
  seed[0] = static_cast<uint8_t>(seed.size() - 9);
  std::vector<uint8_t> out(65536);
  Fuzz({seed, testutil::RandomData(rng, 600)}, [&](const std::vector<uint8_t>& in) { (void)Lznt1Into(in, out); });
}

TEST(Fuzz, RecordsAndRuns) {
  // Real records of a volume made by ntfs-3g, as seeds.
  const std::string root = testutil::Volumes();
  ASSERT_FALSE(root.empty());
  auto src = OpenFileSource(root + "/c4096/vol.img");
  ASSERT_TRUE(src);
  auto vol = Volume::Open(**src);
  ASSERT_TRUE(vol);
  std::vector<std::vector<uint8_t>> seeds;
  for (int64_t n : {0, 5, 9, 24, 64, 78, 126}) {
    auto rec = (*vol)->Record(n);
    ASSERT_TRUE(rec);
    seeds.push_back(*rec->Storage);  // fixups applied: mutations meet both tails
  }
  Fuzz(seeds, [&](std::vector<uint8_t> in) {
    auto r = ParseRecord(in, 1, 512);
    if (!r) return;
    (void)r->Names();
    (void)r->Fingerprint();
    (void)Describe(*r);
    for (const Attribute& a : r->Attributes) {
      if (a.Type == kAttrAttributeList || a.Type == kAttrData) (void)(*vol)->Streams(*r);
      if (!a.NonResident) continue;
      // Mutated runs and sizes, read through (sizes kept small so that a
      // mutated size does not make the round long).
      Stream s;
      s.Runs = a.Runs;
      s.Size = std::clamp<int64_t>(a.RealSize, -1, 1 << 18);
      s.Init = std::clamp<int64_t>(a.InitializedSize, -1, 1 << 18);
      s.Compressed = a.Flags & 1;
      s.CompUnit = 16;
      BytesSink sink;
      (void)(*vol)->ReadStream(sink, s);
    }
  });
}

TEST(Fuzz, CatalogsAndSnapshots) {
  const std::vector<Info> infos = testutil::SampleInfos(50);
  auto snap = EncodeSnapshot(infos);
  ASSERT_TRUE(snap);
  Fuzz({EncodeCatalog(infos), *snap}, [&](const std::vector<uint8_t>& in) {
    (void)DecodeCatalog(in);
    (void)DecodeSnapshot(in);
  });
}

}  // namespace
}  // namespace quorvane::ntfs
