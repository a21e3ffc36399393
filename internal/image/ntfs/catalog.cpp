/*
 * Turns lists of file records into two byte forms and back. A catalog is "QVK1" followed by one
 * packed record after another, without a count; a snapshot is a header, the payload's length and
 * the payload as raw DEFLATE. The payload written today ("QVS2") puts the entry count and all
 * sequence numbers before a whole catalog, because the catalog form itself does not carry them.
 * DecodeSnapshot also takes "QVS1", whose payload is the bare catalog, and then leaves Sequence
 * unset. The decoders treat their input as possibly damaged and check each length before using it.
 */
#include "internal/image/ntfs/catalog.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quorvane::ntfs {
namespace {

constexpr uint8_t kFlagDirectory = 1;
constexpr uint8_t kFlagReparse = 2;
constexpr uint8_t kFlagTag = 4;
// 2 GiB, applied to the uncompressed payload when writing and to the stated length when reading.
constexpr uint64_t kMaxPayload = uint64_t{1} << 31;

void AppendRecord(std::vector<uint8_t>& out, const Info& i) {
  PutUvarint(out, i.Record);
  PutUvarint(out, i.Parent);
  uint8_t flags = 0;
  if (i.Directory) flags |= kFlagDirectory;
  if (i.Reparse) flags |= kFlagReparse;
  // The tag is written only when it is not zero, and this bit tells DecodeCatalog whether to
  // expect it. The order of the fields here must match the order read there.
  if (i.ReparseTag != 0) flags |= kFlagTag;
  out.push_back(flags);
  if (i.ReparseTag != 0) PutUvarint(out, i.ReparseTag);
  // Negative values survive the cast and the cast back in DecodeCatalog, but take the full ten
  // bytes.
  PutUvarint(out, static_cast<uint64_t>(i.Size));
  PutUvarint(out, static_cast<uint64_t>(i.Modified));
  PutUvarint(out, i.Name.size());
  out.insert(out.end(), i.Name.begin(), i.Name.end());
}

// Inflates raw DEFLATE, keeping at most `limit` bytes: output beyond it
// means the stated length is wrong, and a stream that would inflate without
// end is never held in memory.
base::Result<std::vector<uint8_t>> InflateBounded(std::span<const uint8_t> in, size_t limit) {
  z_stream zs{};
  // Negative window bits mean raw DEFLATE without a zlib header; EncodeSnapshot uses the same -15.
  if (inflateInit2(&zs, -15) != Z_OK) return base::Fail(ErrDamagedSnapshot);
  // The buffer grows with the output, so a stated length that lies costs
  // nothing until the data really inflates that far.
  std::vector<uint8_t> out(std::min(limit, std::max<size_t>(65536, in.size() * 4)));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  size_t got = 0;
  int rc = Z_OK;
  // Input that ends too early stops the loop as well: inflate then makes no progress and returns
  // Z_BUF_ERROR instead of Z_OK.
  while (rc == Z_OK && got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    zs.next_out = out.data() + got;
    zs.avail_out = static_cast<uInt>(out.size() - got);
    rc = inflate(&zs, Z_NO_FLUSH);
    got = out.size() - zs.avail_out;
  }
  inflateEnd(&zs);
  // Reaching the limit is no error here; the caller sees it by the size of the result.
  if (rc != Z_STREAM_END && got < limit) return base::Fail(ErrDamagedSnapshot);
  out.resize(got);
  return out;
}

}  // namespace

// Seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes AC 02:
// the low seven bits 2C with 80 added, then 300 >> 7 = 2.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads one number and moves `*pos` behind it. On failure `*v` is untouched, but `*pos` may have
// moved.
bool GetUvarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= in.size()) return false;
    const uint8_t b = in[(*pos)++];
    // Nine bytes hold 63 bits, so the tenth can add just bit 63; anything above 1 would not fit
    // into 64 bits.
    if (i == 9 && b > 1) return false;
    x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *v = x;
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> EncodeCatalog(const std::vector<Info>& infos) {
  std::vector<uint8_t> out{'Q', 'V', 'K', '1'};
  out.reserve(4 + infos.size() * 32);
  for (const Info& i : infos) AppendRecord(out, i);
  return out;
}

base::Result<std::vector<Info>> DecodeCatalog(std::span<const uint8_t> blob) {
  if (blob.size() < 4 || std::memcmp(blob.data(), "QVK1", 4) != 0) return base::Fail(ErrNotCatalog);
  std::vector<Info> infos;
  // Every entry takes at least six bytes: room for all of them at once
  // spares the copies of a growing list; pages never written cost nothing.
  infos.reserve((blob.size() - 4) / 6);
  size_t pos = 4;
  while (pos < blob.size()) {
    Info i;
    uint64_t rec, parent, tag = 0, size, modified, nameLen;
    // The last test guards the flags byte, which is read directly below.
    if (!GetUvarint(blob, &pos, &rec) || !GetUvarint(blob, &pos, &parent) || pos >= blob.size()) {
      return base::Fail(ErrDamagedCatalog);
    }
    const uint8_t flags = blob[pos++];
    if ((flags & kFlagTag) && !GetUvarint(blob, &pos, &tag)) return base::Fail(ErrDamagedCatalog);
    // Comparing with the bytes left, instead of adding nameLen to pos, keeps a huge length from
    // wrapping around.
    if (!GetUvarint(blob, &pos, &size) || !GetUvarint(blob, &pos, &modified) || !GetUvarint(blob, &pos, &nameLen) ||
        nameLen > blob.size() - pos) {
      return base::Fail(ErrDamagedCatalog);
    }
    i.Record = rec;
    i.Parent = parent;
    i.Directory = flags & kFlagDirectory;
    i.Reparse = flags & kFlagReparse;
    i.ReparseTag = static_cast<uint32_t>(tag);
    i.Size = static_cast<int64_t>(size);
    i.Modified = static_cast<int64_t>(modified);
    i.Name.assign(reinterpret_cast<const char*>(blob.data() + pos), nameLen);
    pos += nameLen;
    infos.push_back(std::move(i));
  }
  return infos;
}

base::Result<std::vector<uint8_t>> EncodeSnapshot(const std::vector<Info>& infos) {
  std::vector<uint8_t> payload;
  PutUvarint(payload, infos.size());
  for (const Info& i : infos) {
    payload.push_back(static_cast<uint8_t>(i.Sequence));
    payload.push_back(static_cast<uint8_t>(i.Sequence >> 8));
  }
  const std::vector<uint8_t> blob = EncodeCatalog(infos);
  payload.insert(payload.end(), blob.begin(), blob.end());
  // Never write a snapshot that DecodeSnapshot would refuse as damaged.
  if (payload.size() > kMaxPayload) return base::Failf("ntfs: catalog snapshot too large");

  std::vector<uint8_t> out{'Q', 'V', 'S', '2'};
  PutUvarint(out, payload.size());
  const size_t head = out.size();
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Failf("ntfs: cannot start the compressor");
  }
  // With this much room a single deflate call can finish; the surplus is cut off at the end.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(payload.size()));
  out.resize(head + bound);
  zs.next_in = payload.data();
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.data() + head;
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = bound - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Failf("ntfs: compressing the catalog snapshot failed");
  out.resize(head + written);
  return out;
}

base::Result<std::vector<Info>> DecodeSnapshot(std::span<const uint8_t> snap) {
  if (snap.size() < 5) return base::Fail(ErrNotSnapshot);
  const bool v2 = std::memcmp(snap.data(), "QVS2", 4) == 0;
  if (!v2 && std::memcmp(snap.data(), "QVS1", 4) != 0) return base::Fail(ErrNotSnapshot);
  size_t pos = 4;
  uint64_t stated = 0;
  if (!GetUvarint(snap, &pos, &stated) || stated > kMaxPayload) return base::Fail(ErrDamagedSnapshot);
  // One byte more than stated is allowed, so that excess output is noticed: for 100 stated bytes,
  // a stream with more stops at 101 and fails the comparison below.
  QV_ASSIGN(auto payload, InflateBounded(snap.subspan(pos), static_cast<size_t>(stated) + 1));
  if (payload.size() != stated) return base::Fail(ErrDamagedSnapshot);
  if (!v2) return DecodeCatalog(payload);

  size_t p = 0;
  uint64_t n = 0;
  // Dividing the space left avoids 2 * n, which would wrap to 0 for n = 2^63 and pass.
  if (!GetUvarint(payload, &p, &n) || n > (payload.size() - p) / 2) return base::Fail(ErrDamagedSnapshot);
  const size_t seqAt = p;
  QV_ASSIGN(auto infos, DecodeCatalog(std::span<const uint8_t>(payload).subspan(p + 2 * n)));
  // The numbers are matched to entries by position alone, so both counts must agree.
  if (infos.size() != n) return base::Fail(ErrDamagedSnapshot);
  for (size_t i = 0; i < infos.size(); ++i) {
    // Low byte first: 34 12 gives 0x1234.
    infos[i].Sequence = static_cast<uint16_t>(payload[seqAt + 2 * i] | (payload[seqAt + 2 * i + 1] << 8));
  }
  return infos;
}

}  // namespace quorvane::ntfs
