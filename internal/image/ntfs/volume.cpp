// Boot sector, MFT records and their attributes, data runs and the MFT walk.
#include "internal/image/ntfs/volume.h"

#include <algorithm>
#include <cstring>

#include "internal/crypto/crypto.h"
#include "internal/image/ntfs/huffman.h"

namespace quorvane::ntfs {

using detail::Le16;
using detail::Le32;
using detail::Le64;

namespace {

// A 4 MiB chunk holds 4096 records of 1024 bytes. It also bounds ReadMFT's buffer, which never
// needs more than one chunk plus part of a record.
constexpr size_t kMFTChunk = 4 * 1024 * 1024;
constexpr size_t kFixupStride = 512;

base::Status Damaged() { return base::Fail(ErrDamagedRecord); }

// Mapping pairs into `runs` (cleared first).
base::Status DecodeRunsInto(std::vector<Run>& runs, std::span<const uint8_t> pairs, int64_t firstVcn) {
  runs.clear();
  int64_t vcn = firstVcn;
  int64_t lcn = 0;
  size_t i = 0;
  while (i < pairs.size()) {
    const uint8_t header = pairs[i];
    if (header == 0) break;
    const int lenSize = header & 0x0F;
    const int offSize = header >> 4;
    if (lenSize == 0 || lenSize > 8 || offSize > 8) return Damaged();
    // Checked before any payload byte is read. `i` is below the size here, so the subtraction
    // cannot wrap.
    if (pairs.size() - i - 1 < static_cast<size_t>(lenSize + offSize)) return Damaged();
    const uint8_t* p = pairs.data() + i + 1;
    uint64_t length = 0;
    for (int k = 0; k < lenSize; ++k) length |= static_cast<uint64_t>(p[k]) << (8 * k);
    // An eight-byte length can turn negative as a signed value. Zero is refused too, so each
    // decoded run has at least one cluster.
    if (static_cast<int64_t>(length) <= 0) return Damaged();
    // A pair without delta bytes is sparse and keeps Lcn -1. `lcn` stays as it was, so the next
    // delta counts from the last run that had clusters.
    int64_t runLcn = -1;
    if (offSize > 0) {
      uint64_t raw = 0;
      for (int k = 0; k < offSize; ++k) raw |= static_cast<uint64_t>(p[lenSize + k]) << (8 * k);
      // Deltas are signed: a single byte 0xF0 must become -16, not 240. With eight bytes the sign
      // bit is already in place, and a shift by 64 would be undefined.
      if (offSize < 8 && (p[lenSize + offSize - 1] & 0x80)) raw |= ~uint64_t{0} << (8 * offSize);
      const int64_t delta = static_cast<int64_t>(raw);
      int64_t next = 0;
      if (__builtin_add_overflow(lcn, delta, &next) || next < 0) return Damaged();
      lcn = next;
      runLcn = lcn;
    }
    runs.push_back(Run{vcn, runLcn, static_cast<int64_t>(length)});
    // The next run starts where this one ends. The overflow check also lets ParseAttribute add Vcn
    // and Length of the last run without checking again.
    if (__builtin_add_overflow(vcn, static_cast<int64_t>(length), &vcn)) return Damaged();
    i += 1 + lenSize + offSize;
  }
  return base::Ok();
}

// Each 512-byte stride on disk ends in a check value, and the bytes that belong there sit in the
// update sequence array. This puts them back in place. `count` includes the check value itself, so
// a 1024-byte record has count 3 and tails at 510 and 1022. The caller must pass at least 8 bytes.
base::Status ApplyFixups(std::span<uint8_t> b) {
  const size_t off = Le16(b.data() + 4);
  const size_t count = Le16(b.data() + 6);
  if (count == 0) return base::Ok();
  if (off + 2 * count > b.size() || (count - 1) * kFixupStride > b.size()) return Damaged();
  const uint8_t* usa = b.data() + off;
  for (size_t i = 1; i < count; ++i) {
    uint8_t* tail = b.data() + i * kFixupStride - 2;
    // A tail that differs from the check value means that stride was not written together with the
    // rest. Tails before it have already been restored, so after a failure the buffer is no longer
    // as read.
    if (tail[0] != usa[0] || tail[1] != usa[1]) return Damaged();
    tail[0] = usa[2 * i];
    tail[1] = usa[2 * i + 1];
  }
  return base::Ok();
}

// `chars` counts 16-bit units, and the caller must have checked that 2 * chars bytes are readable.
// `out` is cleared rather than replaced, so walks can reuse its memory.
void Utf16Into(std::string& out, const uint8_t* p, size_t chars) {
  out.clear();
  auto put = [&](uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (size_t i = 0; i < chars; ++i) {
    const uint32_t u = Le16(p + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < chars) {
      const uint32_t v = Le16(p + 2 * i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which `put` writes as four
        // bytes. The extra increment skips the low half.
        put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the unpaired unit is replaced. The unit after it is examined afresh in the next round.
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
}

// `b` must span exactly one attribute and hold at least 16 bytes, which ParseRecordInto checks.
// `a` may be a reused slot, so both branches set the fields of the other form as well; otherwise
// values of an earlier record would show through.
base::Status ParseAttribute(Attribute& a, std::span<const uint8_t> b) {
  a.Type = Le32(b.data());
  a.NonResident = b[8] != 0;
  const size_t nameLen = b[9];
  const size_t nameOff = Le16(b.data() + 10);
  a.Flags = Le16(b.data() + 12);
  a.Name.clear();
  if (nameLen) {
    if (nameOff + 2 * nameLen > b.size()) return Damaged();
    Utf16Into(a.Name, b.data() + nameOff, nameLen);
  }
  // Drops a view left from an earlier record, which a non-resident attribute would otherwise keep.
  a.Value = {};
  if (a.NonResident) {
    // The last fixed field read below is eight bytes at 0x38, so it ends at byte 64.
    if (b.size() < 64) return Damaged();
    a.StartVcn = static_cast<int64_t>(Le64(b.data() + 0x10));
    a.EndVcn = static_cast<int64_t>(Le64(b.data() + 0x18));
    const size_t pairsOff = Le16(b.data() + 0x20);
    a.CompressionUnit = Le16(b.data() + 0x22);
    a.AllocatedSize = static_cast<int64_t>(Le64(b.data() + 0x28));
    a.RealSize = static_cast<int64_t>(Le64(b.data() + 0x30));
    a.InitializedSize = static_cast<int64_t>(Le64(b.data() + 0x38));
    // An extent covers clusters [StartVcn, EndVcn]; EndVcn is StartVcn - 1
    // for one without clusters.
    if (a.StartVcn < 0 || a.EndVcn < a.StartVcn - 1 || a.InitializedSize < 0) return Damaged();
    if (pairsOff > b.size()) return Damaged();
    QV_TRY(DecodeRunsInto(a.Runs, b.subspan(pairsOff), a.StartVcn));
    // Runs may end before EndVcn but not after it: for an extent of clusters 0 to 9, runs of 8
    // clusters pass and runs of 11 are damage.
    if (!a.Runs.empty() && a.Runs.back().Vcn + a.Runs.back().Length - 1 > a.EndVcn) return Damaged();
    return base::Ok();
  }
  if (b.size() < 24) return Damaged();
  const size_t valueLen = Le32(b.data() + 0x10);
  const size_t valueOff = Le16(b.data() + 0x14);
  if (valueOff + valueLen > b.size()) return Damaged();
  // No copy is made, so the record's buffer must outlive `a`.
  a.Value = b.subspan(valueOff, valueLen);
  a.StartVcn = a.EndVcn = 0;
  a.Runs.clear();
  a.AllocatedSize = a.RealSize = a.InitializedSize = 0;
  a.CompressionUnit = 0;
  return base::Ok();
}

}  // namespace

// An odd last byte is ignored, as the size is halved rounding down.
std::string Utf16ToUtf8(std::span<const uint8_t> utf16le) {
  std::string s;
  Utf16Into(s, utf16le.data(), utf16le.size() / 2);
  return s;
}

// A failure that is exactly ErrShortRead goes on wrapped in kShortReadText; other results pass
// through unchanged.
base::Status ReadRange(const ReaderAt& source, std::span<uint8_t> dst, int64_t offset) {
  auto s = base::ReadFull(source, dst, offset);
  if (!s && s.error().IsExactly(ErrShortRead)) return base::Fail(s.error().WrapAs(std::string(kShortReadText)));
  return s;
}

base::Result<std::vector<Run>> DecodeRuns(std::span<const uint8_t> pairs, int64_t firstVcn) {
  std::vector<Run> runs;
  QV_TRY(DecodeRunsInto(runs, pairs, firstVcn));
  return runs;
}

// Fixups come before any attribute is read, since stride tails can fall inside attributes. They
// change `b`, so a buffer that has been parsed no longer holds the bytes as read. Storage is left
// alone: a caller that owns the buffer sets it.
base::Status ParseRecordInto(Record& r, std::span<uint8_t> b, uint64_t number) {
  // 48 bytes cover the header fields read below, the last of which ends at 0x28.
  if (b.size() < 48 || std::memcmp(b.data(), "FILE", 4) != 0) return Damaged();
  QV_TRY(ApplyFixups(b));
  r.Number = number;
  r.LSN = Le64(b.data() + 0x08);
  r.Sequence = Le16(b.data() + 0x10);
  r.Flags = Le16(b.data() + 0x16);
  r.Base = Le64(b.data() + 0x20) & kRecordNumberMask;
  // The record's own used size limits the walk, but never beyond the buffer.
  const size_t bound = std::min<size_t>(b.size(), Le32(b.data() + 0x18));
  size_t off = Le16(b.data() + 0x14);
  size_t count = 0;
  while (off + 16 <= bound) {
    const uint32_t type = Le32(b.data() + off);
    if (type == 0xFFFFFFFF) break;
    const size_t len = Le32(b.data() + off + 4);
    // A length under 16 would leave ParseAttribute short of its header, and a length of zero would
    // keep this loop in place forever.
    if (len < 16 || len > bound - off) {
      r.Attributes.resize(count);
      return Damaged();
    }
    // Slots left from an earlier record are filled again, which keeps the memory of their names
    // and runs. The resize on each way out cuts off those not used this time.
    if (count == r.Attributes.size()) r.Attributes.emplace_back();
    auto st = ParseAttribute(r.Attributes[count], b.subspan(off, len));
    // Counted before the check, so after a failure the list ends with the attribute that failed.
    ++count;
    if (!st) {
      r.Attributes.resize(count);
      return st;
    }
    off += len;
  }
  r.Attributes.resize(count);
  return base::Ok();
}

// The result's Storage is empty: resident values stay valid only as long as `bytes`, unless the
// caller attaches the buffer.
base::Result<Record> ParseRecord(std::span<uint8_t> bytes, uint64_t number, int /*sectorSize*/) {
  // The update sequence stride is 512 bytes on every volume, whatever its
  // sector size.
  Record r;
  QV_TRY(ParseRecordInto(r, bytes, number));
  return r;
}

// Works in a fixed order: the boot sector gives the geometry, the geometry locates record 0, and
// record 0 gives the runs and the record count through which all other records are read.
base::Result<std::shared_ptr<Volume>> Volume::Open(const ReaderAt& source) {
  uint8_t boot[512];
  QV_TRY(ReadRange(source, boot, 0));
  if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return base::Fail(ErrNotNTFS);
  // The constructor is private, so std::make_shared cannot call it.
  std::shared_ptr<Volume> v(new Volume(source));
  const int64_t bytesPerSector = Le16(boot + 11);
  if (bytesPerSector < 256 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) {
    return base::Fail(ErrBootSector);
  }
  // Values up to 128 count sectors directly; high values are negative powers of two. Byte 0xF4 is
  // 244, so 256 - 244 = 12 and a cluster has 4096 sectors. Values from 129 to 193 leave 0, which
  // the cluster size check refuses.
  const int spcByte = boot[13];
  int64_t sectorsPerCluster = 0;
  if (spcByte <= 128) {
    sectorsPerCluster = spcByte;
  } else if (256 - spcByte < 63) {
    sectorsPerCluster = int64_t{1} << (256 - spcByte);
  }
  v->SectorSize = static_cast<int>(bytesPerSector);
  // Sizes that do not fit in 64 bits are as implausible as those of 0.
  int64_t clusterSize = 0;
  if (__builtin_mul_overflow(bytesPerSector, sectorsPerCluster, &clusterSize)) clusterSize = 0;
  v->ClusterSize = clusterSize;
  const int64_t mftCluster = static_cast<int64_t>(Le64(boot + 0x30));
  // A positive value counts clusters, a negative one is a power of two in bytes: 0xF6 is -10, so
  // records have 1024 bytes.
  const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
  int64_t recordSize = 0;
  if (perRecord < 0) {
    if (-perRecord < 64) recordSize = int64_t{1} << (-perRecord);
  } else if (__builtin_mul_overflow(int64_t{perRecord}, v->ClusterSize, &recordSize)) {
    recordSize = 0;
  }
  // Catches each size left at 0 above. The upper limit also makes the cast to int lossless and
  // bounds the buffers allocated per record.
  if (v->ClusterSize <= 0 || recordSize < 256 || recordSize > 65536) return base::Fail(ErrBootSector);
  v->RecordSize = static_cast<int>(recordSize);

  int64_t mftOffset = 0;
  if (mftCluster < 0 || __builtin_mul_overflow(mftCluster, v->ClusterSize, &mftOffset)) {
    return base::Fail(ErrBootSector);
  }
  auto storage = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(recordSize));
  QV_TRY(ReadRange(source, *storage, mftOffset));
  QV_ASSIGN(ntfs::Record rec0, ParseRecord(*storage, 0, v->SectorSize));
  rec0.Storage = storage;
  for (const Attribute& a : rec0.Attributes) {
    // The MFT's own content is the unnamed, non-resident data attribute of record 0.
    if (a.Type != kAttrData || !a.Name.empty() || !a.NonResident) continue;
    v->mftRuns_.insert(v->mftRuns_.end(), a.Runs.begin(), a.Runs.end());
    // Only the first extent carries the sizes; later ones store zeros.
    if (a.StartVcn == 0) v->Records = a.InitializedSize / recordSize;
  }
  if (v->mftRuns_.empty()) return base::Fail(ErrNoMFTRuns);
  // ReadMFT walks these runs as they stand and needs them in order.
  QV_TRY(SortRuns(v->mftRuns_));
  for (const Attribute& a : rec0.Attributes) {
    if (a.Type != kAttrAttributeList) continue;
    // The runs and the count from record 0 are already in place, so records can be read while the
    // list is followed.
    QV_ASSIGN(auto streams, v->Streams(rec0));
    // The gathered runs replace the first ones only when there are more of them. The record count
    // stays as set.
    if (!streams.empty() && streams[0].Name.empty() && streams[0].Runs.size() > v->mftRuns_.size()) {
      v->mftRuns_ = streams[0].Runs;
    }
    break;
  }
  return v;
}

// Gaps are allowed, overlaps are not: clusters 0-7 then 10-13 pass, 0-7 then 6-9 fail. Starting
// from 0 also refuses a negative VCN.
bool RunsInOrder(std::span<const Run> runs) {
  int64_t end = 0;  // the first cluster after the previous run
  for (const Run& r : runs) {
    if (r.Vcn < end || r.Length <= 0 || __builtin_add_overflow(r.Vcn, r.Length, &end)) return false;
  }
  return true;
}

base::Status SortRuns(std::vector<Run>& runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.Vcn < b.Vcn; });
  // Two runs for one cluster are damage, not a choice.
  if (!RunsInOrder(runs)) return Damaged();
  return base::Ok();
}

// Needs runs in order. The candidate is the last run that starts at or before `vcn`. With runs
// over 0-7 and 10-13, cluster 11 finds the second; cluster 9 gets the first as candidate, lies
// past its end and yields null. The pointer refers into the caller's runs.
const Run* FindRun(std::span<const Run> runs, int64_t vcn) {
  auto it = std::upper_bound(runs.begin(), runs.end(), vcn, [](int64_t v, const Run& r) { return v < r.Vcn; });
  if (it == runs.begin()) return nullptr;
  const Run& r = *(it - 1);
  // The runs are in order, so Vcn + Length does not overflow.
  return vcn < r.Vcn + r.Length ? &r : nullptr;
}

// The caller's runs are never reordered: sorting works on a copy, made only when needed.
base::Status Volume::ReadRuns(std::span<const Run> runs, std::span<uint8_t> dst, int64_t offset) const {
  if (RunsInOrder(runs)) return readRuns(runs, dst, offset);
  std::vector<Run> sorted(runs.begin(), runs.end());
  QV_TRY(SortRuns(sorted));
  return readRuns(sorted, dst, offset);
}

base::Status Volume::readRuns(std::span<const Run> runs, std::span<uint8_t> dst, int64_t offset) const {
  const int64_t cs = ClusterSize;
  int64_t last = 0;
  // Once the end of the range fits in 64 bits, no position inside the loop can overflow.
  if (offset < 0 || __builtin_add_overflow(offset, static_cast<int64_t>(dst.size()), &last)) return Damaged();
  size_t done = 0;
  while (done < dst.size()) {
    const int64_t pos = offset + static_cast<int64_t>(done);
    // With 4096-byte clusters, position 5000 is in cluster 1, at byte 904 of it.
    const int64_t vcn = pos / cs;
    const Run* hit = FindRun(runs, vcn);
    // A range that no run covers is lost data, never zeros.
    if (!hit) return Damaged();
    int64_t runEnd = 0;
    if (__builtin_mul_overflow(hit->Vcn + hit->Length, cs, &runEnd)) return Damaged();
    // One read never crosses a run's end, because the next run can lie anywhere on the volume.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(runEnd - pos, static_cast<int64_t>(dst.size() - done)));
    // A sparse run is covered but has no clusters, so it reads as zeros.
    if (hit->Lcn < 0) {
      std::memset(dst.data() + done, 0, piece);
    } else {
      int64_t cluster = 0, at = 0;
      if (__builtin_add_overflow(hit->Lcn, vcn - hit->Vcn, &cluster) || __builtin_mul_overflow(cluster, cs, &at) ||
          __builtin_add_overflow(at, pos % cs, &at)) {
        return Damaged();
      }
      QV_TRY(ReadRange(*source_, dst.subspan(done, piece), at));
    }
    done += piece;
  }
  return base::Ok();
}

base::Result<ntfs::Record> Volume::Record(int64_t number) const {
  if (number < 0 || number >= Records) return base::Fail(ErrNoSuchRecord);
  auto storage = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(RecordSize));
  QV_TRY(ReadRuns(mftRuns_, *storage, number * RecordSize));
  QV_ASSIGN(ntfs::Record r, ParseRecord(*storage, static_cast<uint64_t>(number), SectorSize));
  // Only the pointer moves, not the bytes, so the resident values parsed above still point into
  // the buffer.
  r.Storage = std::move(storage);
  return r;
}

// Reads the runs chunk by chunk and cuts the bytes into records. The tail of an unfinished record
// is carried to the front of the buffer and joined with the next read. An error from `fn` stops
// the walk and is returned.
base::Status Volume::ReadMFT(const std::function<base::Status(uint64_t, const ntfs::Record*)>& fn) const {
  const int64_t rs = RecordSize;
  const int64_t cs = ClusterSize;
  const int64_t limit = Records * rs;  // bytes of the MFT's data that hold records
  std::vector<uint8_t> buf;
  size_t carry = 0;          // bytes of a record begun in the previous chunk
  int64_t carryStart = -1;   // MFT byte position of buf[0] while carry > 0
  int64_t nextNumber = 0;    // lowest number not handed out yet
  // Reused for each record, so `fn` must copy what it wants to keep.
  ntfs::Record rec;

  auto hand = [&](int64_t number, std::span<uint8_t> bytes) -> base::Status {
    // Keeps numbers rising and hands out each at most once. With 4096-byte records and 512-byte
    // clusters, a hole at cluster 9 first reports record 1 as missing through dropCarry; cluster
    // 10 then reports it again, and that second report ends here.
    if (number < nextNumber || number >= Records) return base::Ok();
    nextNumber = number + 1;
    // Empty `bytes` stand for a record that could not be read whole.
    if (bytes.empty()) return fn(static_cast<uint64_t>(number), nullptr);
    auto st = ParseRecordInto(rec, bytes, static_cast<uint64_t>(number));
    return fn(static_cast<uint64_t>(number), st ? &rec : nullptr);
  };
  // A record cut off by a sparse part or a gap in the runs is missing.
  auto dropCarry = [&]() -> base::Status {
    if (carry == 0) return base::Ok();
    carry = 0;
    return hand(carryStart / rs, {});
  };

  int64_t covered = 0;  // bytes of the MFT's data that its runs reach
  for (const Run& run : mftRuns_) {
    int64_t runStart = 0, runBytes = 0, runEnd = 0;
    if (__builtin_mul_overflow(run.Vcn, cs, &runStart) || __builtin_mul_overflow(run.Length, cs, &runBytes) ||
        __builtin_add_overflow(runStart, runBytes, &runEnd)) {
      return Damaged();
    }
    // Sparse runs count too, so a hole at the MFT's end is not taken for runs that stop early.
    covered = std::max(covered, runEnd);
    if (run.Lcn < 0) {
      QV_TRY(dropCarry());
      continue;
    }
    // The run's position on the volume.
    int64_t runAt = 0, runAtEnd = 0;
    if (__builtin_mul_overflow(run.Lcn, cs, &runAt) || __builtin_add_overflow(runAt, runBytes, &runAtEnd)) {
      return Damaged();
    }
    // The carried bytes may be joined only with a run that continues exactly where they end.
    // Otherwise one record would be pieced together from two.
    if (carry > 0 && carryStart + static_cast<int64_t>(carry) != runStart) QV_TRY(dropCarry());
    for (int64_t off = 0; off < runBytes;) {
      const int64_t logical = runStart + off;
      if (logical >= limit) break;
      const size_t chunk = static_cast<size_t>(std::min({static_cast<int64_t>(kMFTChunk), runBytes - off, limit - logical}));
      // Grown before `fresh` is taken, because a resize can move the buffer.
      if (buf.size() < carry + chunk) buf.resize(carry + chunk);
      std::span<uint8_t> fresh(buf.data() + carry, chunk);
      QV_TRY(ReadRange(*source_, fresh, runAt + off));
      // Must come before `hand`, whose fixups rewrite the bytes in place. Carried bytes are not
      // passed again, as the hook saw them with their own chunk.
      if (RawHook) RawHook(runAt + off, fresh);
      off += static_cast<int64_t>(chunk);

      size_t begin = 0;  // first record-aligned byte of buf
      int64_t start = logical - static_cast<int64_t>(carry);
      if (carry == 0 && start % rs != 0) {
        // The run begins inside a record whose head lies in a sparse part.
        const size_t skip = static_cast<size_t>(rs - start % rs);
        QV_TRY(hand(start / rs, {}));
        // With 1024-byte records and a start at 1536, 512 bytes are skipped. The chunk may end
        // before the record does, and then nothing is left to parse.
        begin = std::min(skip, chunk);
        start += static_cast<int64_t>(begin);
      }
      const size_t avail = carry + chunk - begin;
      const size_t whole = avail / static_cast<size_t>(rs);
      for (size_t i = 0; i < whole; ++i) {
        QV_TRY(hand(start / rs + static_cast<int64_t>(i), std::span<uint8_t>(buf.data() + begin + i * rs, rs)));
      }
      const size_t rest = avail - whole * rs;
      // Source and target can overlap, hence memmove. The whole records before the tail have been
      // handed out by now, so overwriting them does no harm.
      if (rest) std::memmove(buf.data(), buf.data() + begin + whole * rs, rest);
      carry = rest;
      carryStart = start + static_cast<int64_t>(whole) * rs;
      if (nextNumber >= Records) return base::Ok();
    }
  }
  QV_TRY(dropCarry());
  // Runs that stop before the record count leave records unread: a walk
  // that ended quietly would hide them.
  if (covered < limit) return Damaged();
  return base::Ok();
}

std::vector<FileName> Record::Names() const {
  std::vector<FileName> names;
  for (const Attribute& a : Attributes) {
    // Attributes too short for the 66 fixed bytes, or for the name length at byte 64, are left out
    // instead of failing the record.
    if (a.Type != kAttrFileName || a.NonResident || a.Value.size() < 66) continue;
    const uint8_t* v = a.Value.data();
    const size_t chars = v[64];
    if (a.Value.size() < 66 + 2 * chars) continue;
    FileName fn;
    fn.Parent = Le64(v);
    fn.Created = static_cast<int64_t>(Le64(v + 8));
    fn.Modified = static_cast<int64_t>(Le64(v + 16));
    fn.Size = static_cast<int64_t>(Le64(v + 48));
    fn.Namespace = v[65];
    Utf16Into(fn.Name, v + 66, chars);
    names.push_back(std::move(fn));
  }
  return names;
}

// Hashes the fields in a fixed byte order and keeps the first eight bytes of the SHA-256 digest.
// VCNs and sizes are not part of the message, so a change to those alone leaves the result as it
// was.
uint64_t Record::Fingerprint() const {
  std::vector<uint8_t> msg;
  msg.reserve(256);
  auto put64 = [&](uint64_t x) {
    for (int k = 0; k < 8; ++k) msg.push_back(static_cast<uint8_t>(x >> (8 * k)));
  };
  // Flags go above the 16 bits of the sequence: flags 1 and sequence 5 give 65541. The cast comes
  // first because the product can exceed an int.
  put64(static_cast<uint64_t>(Flags) * 65536 + Sequence);
  for (const Attribute& a : Attributes) {
    if (!a.NonResident) continue;
    for (int k = 0; k < 4; ++k) msg.push_back(static_cast<uint8_t>(a.Type >> (8 * k)));
    msg.insert(msg.end(), a.Name.begin(), a.Name.end());
    for (const Run& r : a.Runs) {
      // Any negative LCN is written as -1, so sparse runs look alike.
      put64(static_cast<uint64_t>(r.Lcn < 0 ? -1 : r.Lcn));
      put64(static_cast<uint64_t>(r.Length));
    }
  }
  const crypto::Hash digest = crypto::Sha256(msg);
  return Le64(digest.data());
}

std::optional<Info> Describe(const Record& record) {
  const std::vector<FileName> names = record.Names();
  if (names.empty()) return std::nullopt;
  const FileName* chosen = &names.front();
  for (const FileName& fn : names) {
    // The last name that is not a DOS alias wins; the first name stays only when all are aliases.
    if (fn.Namespace != kNamespaceDos) chosen = &fn;
  }
  Info info;
  info.Record = record.Number;
  info.Sequence = record.Sequence;
  info.Parent = chosen->Parent & kRecordNumberMask;
  info.Name = chosen->Name;
  info.Directory = record.Directory();
  info.Modified = chosen->Modified;
  // Looks only at attributes in this record and does not follow an attribute list. Without an
  // unnamed data attribute here, Size stays 0.
  for (const Attribute& a : record.Attributes) {
    if (a.Type == kAttrData && a.Name.empty()) {
      if (!a.NonResident) {
        info.Size = static_cast<int64_t>(a.Value.size());
      } else if (a.StartVcn == 0) {
        // Taken from the extent that starts at VCN 0, because later extents do not carry the
        // sizes.
        info.Size = a.RealSize;
      }
    } else if (a.Type == kAttrStandardInformation && !a.NonResident && a.Value.size() >= 16) {
      // Replaces the time taken from the name above, which remains only as a fallback.
      info.Modified = static_cast<int64_t>(Le64(a.Value.data() + 8));
    } else if (a.Type == kAttrReparsePoint) {
      info.Reparse = true;
      if (!a.NonResident && a.Value.size() >= 4) info.ReparseTag = Le32(a.Value.data());
    }
  }
  return info;
}

}  // namespace quorvane::ntfs
