// File contents: streams over attribute lists, plain, sparse and
// LZNT1-compressed reading, and files compressed by the Windows Overlay Filter.
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/huffman.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {

namespace {

constexpr size_t kPiece = 1024 * 1024;
// NTFS writes units of 16 clusters (at most 1 MiB); anything beyond this is
// refused rather than allocated.
constexpr int64_t kMaxUnitBytes = 16 * 1024 * 1024;
// NTFS's own bound of an attribute list.
constexpr int64_t kMaxAttributeList = 256 * 1024;

struct WofAlgorithm {
  bool lzx;
  size_t chunk;
};

}  // namespace

base::Result<std::vector<Stream>> Volume::Streams(const ntfs::Record& record) const {
  // The working list: the record's attributes, then those of its extension
  // records, each with the storage its values point into.
  struct Item {
    const Attribute* attr;
    const std::shared_ptr<const std::vector<uint8_t>>* storage;
  };
  std::vector<Item> work;
  for (const Attribute& a : record.Attributes) work.push_back({&a, &record.Storage});

  std::vector<ntfs::Record> extensions;  // keeps the extension records alive
  std::set<uint64_t> visited{record.Number};
  for (const Attribute& list : record.Attributes) {
    if (list.Type != kAttrAttributeList) continue;
    std::vector<uint8_t> owned;
    std::span<const uint8_t> value = list.Value;
    if (list.NonResident) {
      if (list.RealSize < 0 || list.RealSize > kMaxAttributeList) return base::Fail(ErrDamagedRecord);
      owned.resize(static_cast<size_t>(list.RealSize));
      QV_TRY(ReadRuns(list.Runs, owned, 0));
      value = owned;
    }
    std::vector<uint64_t> wanted;
    for (size_t off = 0; value.size() - off >= 26;) {
      const size_t len = detail::Le16(value.data() + off + 4);
      if (len < 26 || len > value.size() - off) break;
      const uint64_t ref = detail::Le64(value.data() + off + 16) & kRecordNumberMask;
      if (visited.insert(ref).second) wanted.push_back(ref);
      off += len;
    }
    for (uint64_t n : wanted) {
      auto ext = Record(static_cast<int64_t>(n));
      if (!ext || ext->Base != record.Number) continue;
      extensions.push_back(std::move(*ext));
    }
  }
  // Extension records are complete now; their addresses are stable.
  for (const ntfs::Record& ext : extensions) {
    for (const Attribute& a : ext.Attributes) work.push_back({&a, &ext.Storage});
  }

  std::vector<Stream> streams;
  for (const Item& item : work) {
    const Attribute& a = *item.attr;
    if (a.Type != kAttrData) continue;
    auto it = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.Name == a.Name; });
    if (it == streams.end()) {
      streams.emplace_back();
      it = streams.end() - 1;
      it->Name = a.Name;
    }
    Stream& s = *it;
    if (a.NonResident) {
      if (a.StartVcn == 0) {
        s.Size = a.RealSize;
        s.Init = a.InitializedSize;
        s.Compressed = (a.Flags & 0x0001) && a.CompressionUnit != 0;
        if (s.Compressed) s.CompUnit = a.CompressionUnit < 63 ? int64_t{1} << a.CompressionUnit : 0;
      }
      s.Runs.insert(s.Runs.end(), a.Runs.begin(), a.Runs.end());
    } else {
      s.Resident = a.Value;
      s.IsResident = true;
      s.Storage = *item.storage;
      s.Size = s.Init = static_cast<int64_t>(a.Value.size());
    }
  }
  // Extents met out of VCN order (an extension record may hold two that are
  // not next to each other in the list) are read in VCN order.
  for (Stream& s : streams) QV_TRY(SortRuns(s.Runs));
  std::stable_partition(streams.begin(), streams.end(), [](const Stream& s) { return s.Name.empty(); });
  return streams;
}

base::Status Volume::ReadStream(ByteSink& out, const Stream& stream) const {
  if (stream.IsResident) return out.Write(stream.Resident);
  // Runs that do not start at VCN 0 mean the first extent, which also holds
  // the sizes, was not found: lost data, not an empty stream.
  if (!stream.Runs.empty() &&
      std::none_of(stream.Runs.begin(), stream.Runs.end(), [](const Run& r) { return r.Vcn == 0; })) {
    return base::Fail(ErrDamagedRecord);
  }
  if (!RunsInOrder(stream.Runs)) {
    // Sorted once here, so that every cluster is found by binary search.
    Stream sorted = stream;
    QV_TRY(SortRuns(sorted.Runs));
    return ReadStream(out, sorted);
  }
  if (stream.Compressed) return readCompressed(out, stream);
  if (stream.Size < 0 || stream.Init < 0) return base::Fail(ErrDamagedRecord);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(stream.Size, kPiece)));
  for (int64_t pos = 0; pos < stream.Size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(stream.Size - pos, kPiece));
    std::span<uint8_t> piece(buf.data(), n);
    if (pos < stream.Init) {
      const size_t valid = static_cast<size_t>(std::min<int64_t>(stream.Init - pos, static_cast<int64_t>(n)));
      QV_TRY(readRuns(stream.Runs, piece.first(valid), pos));
      std::memset(piece.data() + valid, 0, n - valid);
    } else {
      std::memset(piece.data(), 0, n);
    }
    QV_TRY(out.Write(piece));
    pos += static_cast<int64_t>(n);
  }
  return base::Ok();
}

base::Status Volume::readCompressed(ByteSink& out, const Stream& stream) const {
  const int64_t cs = ClusterSize;
  const int64_t unitClusters = stream.CompUnit;
  if (unitClusters <= 0 || unitClusters > kMaxUnitBytes / cs || stream.Size < 0) {
    return base::Fail(ErrDamagedCompressed);
  }
  const size_t unitBytes = static_cast<size_t>(unitClusters * cs);
  if (stream.Size > std::numeric_limits<int64_t>::max() - 2 * static_cast<int64_t>(unitBytes)) {
    return base::Fail(ErrDamagedCompressed);
  }
  const int64_t lastVcn = (stream.Size + cs - 1) / cs;  // clusters that hold content
  std::vector<uint8_t> stored(unitBytes);
  std::vector<uint8_t> unit(unitBytes);
  int64_t written = 0;
  for (int64_t vcn = 0; written < stream.Size; vcn += unitClusters) {
    // Count the unit's clusters that lie in allocated runs; a cluster of the
    // content that no run covers means lost data.
    int64_t allocated = 0;
    for (int64_t c = vcn; c < vcn + unitClusters;) {
      const Run* hit = FindRun(stream.Runs, c);
      if (!hit) {
        if (c < lastVcn) return base::Fail(ErrDamagedRecord);
        ++c;
        continue;
      }
      const int64_t upto = std::min(vcn + unitClusters, hit->Vcn + hit->Length);
      if (hit->Lcn >= 0) allocated += upto - c;
      c = upto;
    }
    std::span<const uint8_t> content;
    if (allocated == 0) {
      std::memset(unit.data(), 0, unitBytes);
      content = unit;
    } else if (allocated == unitClusters) {
      QV_TRY(readRuns(stream.Runs, stored, vcn * cs));
      content = stored;
    } else {
      std::span<uint8_t> in(stored.data(), static_cast<size_t>(allocated * cs));
      QV_TRY(readRuns(stream.Runs, in, vcn * cs));
      QV_TRY(Lznt1Into(in, unit));
      content = unit;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(stream.Size - written, static_cast<int64_t>(unitBytes)));
    QV_TRY(out.Write(content.first(n)));
    written += static_cast<int64_t>(n);
  }
  return base::Ok();
}

base::Status ReadWof(int algorithm, int64_t size, std::span<const uint8_t> data, ByteSink& out) {
  WofAlgorithm alg{};
  switch (algorithm) {
    case 0: alg = {false, 4096}; break;
    case 1: alg = {true, 32768}; break;
    case 2: alg = {false, 8192}; break;
    case 3: alg = {false, 16384}; break;
    default: return base::Fail(ErrUnknownWof);
  }
  if (size < 0) return base::Fail(ErrDamagedWof);
  const uint64_t total = static_cast<uint64_t>(size);
  const uint64_t chunks = (total + alg.chunk - 1) / alg.chunk;
  if (chunks == 0) return base::Ok();
  const size_t width = total < (uint64_t{1} << 32) ? 4 : 8;
  if ((chunks - 1) > data.size() / width) return base::Fail(ErrDamagedWof);
  const size_t table = static_cast<size_t>(chunks - 1) * width;
  const std::span<const uint8_t> body = data.subspan(table);
  auto entry = [&](uint64_t i) -> uint64_t {
    const uint8_t* p = data.data() + i * width;
    return width == 4 ? detail::Le32(p) : detail::Le64(p);
  };
  std::vector<uint8_t> buf(alg.chunk);
  uint64_t start = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t end = i + 1 < chunks ? entry(i) : body.size();
    if (start > end || end > body.size()) return base::Fail(ErrDamagedWof);
    const size_t plain = i + 1 < chunks ? alg.chunk : static_cast<size_t>(total - i * alg.chunk);
    const std::span<const uint8_t> stored = body.subspan(start, end - start);
    if (stored.size() == plain) {
      QV_TRY(out.Write(stored));
    } else {
      std::span<uint8_t> dst(buf.data(), plain);
      QV_TRY(alg.lzx ? LzxInto(stored, dst) : XpressHuffmanInto(stored, dst));
      QV_TRY(out.Write(dst));
    }
    start = end;
  }
  return base::Ok();
}

}  // namespace quorvane::ntfs
