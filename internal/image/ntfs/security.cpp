// Security descriptors: the shared table of $Secure:$SDS and a file's own.
#include <cstring>

#include "internal/image/ntfs/huffman.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {
namespace {

// Each block of $SDS holds 256 KiB of entries followed by a mirror copy of them, so ParseSDS reads
// just the first half of each block.
constexpr size_t kSdsBlock = 524288;
constexpr size_t kSdsHalf = 262144;
constexpr size_t kEntryHeader = 20;
constexpr int64_t kMaxOwnDescriptor = 1048575;
// The table is read whole into memory; a stated size beyond this is damage,
// not something to allocate.
constexpr int64_t kMaxSds = int64_t{1} << 30;

}  // namespace

DescriptorTable ParseSDS(std::span<const uint8_t> sds) {
  DescriptorTable table;
  for (size_t b = 0; b < sds.size(); b += kSdsBlock) {
    const size_t halfEnd = std::min(b + kSdsHalf, sds.size());
    for (size_t off = b; off + kEntryHeader <= halfEnd;) {
      const uint8_t* e = sds.data() + off;
      const uint32_t id = detail::Le32(e + 4);
      const uint64_t own = detail::Le64(e + 8);
      const size_t len = detail::Le32(e + 16);
      // An entry states its own offset and its length with the header. One that does not fit, such
      // as zeroed space after the last entry, ends this half, and the outer loop goes on with the
      // next block.
      if (len < 40 || own != off || len > halfEnd - off) break;
      // If an id occurs more than once, the first entry is kept.
      table.try_emplace(id, e + kEntryHeader, e + len);
      // Entries start at multiples of 16: a length of 120 moves on by 128.
      off += (len + 15) & ~size_t{15};
    }
  }
  return table;
}

// Without a readable $Secure record or a $SDS stream the table is empty, which is no error: files
// with a descriptor attribute can still be resolved.
base::Result<DescriptorTable> Volume::SecurityDescriptors() const {
  auto secure = Record(static_cast<int64_t>(kSecureRecord));
  if (!secure) return DescriptorTable{};
  QV_ASSIGN(auto streams, Streams(*secure));
  for (const Stream& s : streams) {
    if (s.Name != "$SDS") continue;
    if (s.Size > kMaxSds) return base::Fail(ErrDamagedRecord);
    BytesSink sink;
    QV_TRY(ReadStream(sink, s));
    return ParseSDS(sink.bytes);
  }
  return DescriptorTable{};
}

// The record's own descriptor attribute comes first. Otherwise the id at byte 52 of the standard
// information is looked up in table; the short form of that attribute ends before it, hence the
// check for 56 bytes.
base::Result<std::vector<uint8_t>> Volume::Descriptor(const ntfs::Record& record, const DescriptorTable& table) const {
  for (const Attribute& a : record.Attributes) {
    if (a.Type != kAttrSecurityDescriptor) continue;
    if (!a.NonResident) {
      if (a.Value.size() >= kEntryHeader) return std::vector<uint8_t>(a.Value.begin(), a.Value.end());
      continue;
    }
    if (a.RealSize >= static_cast<int64_t>(kEntryHeader) && a.RealSize <= kMaxOwnDescriptor) {
      std::vector<uint8_t> bytes(static_cast<size_t>(a.RealSize));
      QV_TRY(ReadRuns(a.Runs, bytes, 0));
      return bytes;
    }
  }
  for (const Attribute& a : record.Attributes) {
    if (a.Type != kAttrStandardInformation || a.NonResident || a.Value.size() < 56) continue;
    auto it = table.find(detail::Le32(a.Value.data() + 52));
    if (it == table.end()) break;
    return it->second;
  }
  return base::Fail(ErrNoDescriptor);
}

}  // namespace quorvane::ntfs
