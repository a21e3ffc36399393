// libFuzzer target: MFT records (fixups, attributes, data runs) and what the
// reader does with one. The input is one record: parsed on its own at the
// length it came in, then placed in every MFT slot but the first of a small
// volume made here, so that attribute lists, the security table ($Secure is
// record 9) and the MFT walk meet it as other records too, and last as the
// $MFT's own record 0, whose runs the volume then reads its records through.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/image/ntfs/testvolume.h"
#include "internal/image/ntfs/volume.h"

namespace {

using namespace quorvane;
using namespace quorvane::ntfs;

constexpr int64_t kCluster = testutil::MemVolume::kCluster;
constexpr size_t kRecord = 1024;
constexpr int64_t kMftCluster = 1;
constexpr int64_t kMftClusters = 4;
constexpr size_t kClusters = 32;
constexpr int64_t kRecords = kMftClusters * kCluster / static_cast<int64_t>(kRecord);
// Streams are read up to this length: a mutated size must not make one
// input take long. The long run raises it (QUORVANE_FUZZ_MAX_READ), so that
// large but bounded allocations and quadratic paths show.
int64_t MaxRead() {
  static const int64_t n = [] {
    const char* v = std::getenv("QUORVANE_FUZZ_MAX_READ");
    const long long k = v ? std::atoll(v) : 0;
    return k > 0 ? static_cast<int64_t>(k) : int64_t{1} << 18;
  }();
  return n;
}

// An MFT of 16 records at cluster 1 whose record 0 describes it, zeros in
// the clusters after it and a pattern in the second half of the volume.
std::vector<uint8_t> MakeImage() {
  testutil::MemVolume m(kClusters);
  m.SetMFT({{kMftCluster, kMftClusters}}, kRecords);
  for (size_t i = m.bytes.size() / 2; i < m.bytes.size(); ++i) m.bytes[i] = static_cast<uint8_t>((i * 131) >> 3);
  return m.bytes;
}

class Discard final : public ByteSink {
 public:
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }
};

void ReadBounded(const Volume& vol, Stream s) {
  s.Size = std::clamp<int64_t>(s.Size, -1, MaxRead());
  s.Init = std::clamp<int64_t>(s.Init, -1, MaxRead());
  Discard sink;
  (void)vol.ReadStream(sink, s);
}

void Exercise(const Volume& vol, const Record& rec) {
  (void)rec.Names();
  (void)rec.Fingerprint();
  (void)Describe(rec);
  if (auto streams = vol.Streams(rec)) {
    for (const Stream& s : *streams) ReadBounded(vol, s);
  }
  // Each non-resident attribute's runs on their own, also as compressed.
  for (const Attribute& a : rec.Attributes) {
    if (!a.NonResident) continue;
    Stream s;
    s.Runs = a.Runs;
    s.Size = a.RealSize;
    s.Init = a.InitializedSize;
    s.Compressed = a.Flags & 1;
    s.CompUnit = 16;
    ReadBounded(vol, s);
  }
  auto table = vol.SecurityDescriptors();
  (void)vol.Descriptor(rec, table ? *table : DescriptorTable{});
}

void Walk(const Volume& vol) {
  (void)vol.ReadMFT([](uint64_t, const Record* r) {
    if (r) {
      (void)r->Names();
      (void)Describe(*r);
    }
    return base::Ok();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> kImage = MakeImage();

  std::vector<uint8_t> own(data, data + size);
  auto rec = ParseRecord(own, 1, 512);

  std::vector<uint8_t> image = kImage;
  std::vector<uint8_t> slot(kRecord);
  std::memcpy(slot.data(), data, std::min(size, kRecord));
  uint8_t* const mft = image.data() + kMftCluster * kCluster;
  for (int64_t n = 1; n < kRecords; ++n) std::memcpy(mft + n * kRecord, slot.data(), kRecord);
  BytesReader source(image);
  auto vol = Volume::Open(source);
  if (!vol) std::abort();  // the volume made above must open
  if (rec) Exercise(**vol, *rec);
  Walk(**vol);

  std::memcpy(mft, slot.data(), kRecord);
  if (auto self = Volume::Open(source)) {
    Walk(**self);
    for (int64_t n = 0; n < 3; ++n) {
      if (auto r = (*self)->Record(n)) Exercise(**self, *r);
    }
  }
  return 0;
}
