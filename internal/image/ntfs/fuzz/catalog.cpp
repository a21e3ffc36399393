// libFuzzer target: catalogs and catalog snapshots. The input is decoded as
// a catalog and as a snapshot, and once more as the inflated content of a
// snapshot, so that mutations reach the sequence table and the catalog
// behind the compression. What decodes must come back the same through the
// encoder.
#include <zlib.h>

#include <cstdlib>

#include "internal/image/ntfs/catalog.h"

namespace {

using namespace quorvane::ntfs;

std::vector<uint8_t> RawDeflate(std::span<const uint8_t> in) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

void CheckRoundTrip(const std::vector<Info>& infos) {
  // A catalog keeps everything but the sequence numbers.
  std::vector<Info> plain = infos;
  for (Info& i : plain) i.Sequence = 0;
  auto again = DecodeCatalog(EncodeCatalog(infos));
  if (!again || *again != plain) std::abort();
  auto snap = EncodeSnapshot(infos);
  if (!snap) std::abort();
  auto back = DecodeSnapshot(*snap);
  if (!back || *back != infos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto infos = DecodeCatalog(in)) CheckRoundTrip(*infos);
  if (auto infos = DecodeSnapshot(in)) CheckRoundTrip(*infos);

  std::vector<uint8_t> snap{'Q', 'V', 'S', '2'};
  PutUvarint(snap, size);
  const std::vector<uint8_t> body = RawDeflate(in);
  snap.insert(snap.end(), body.begin(), body.end());
  if (auto infos = DecodeSnapshot(snap)) CheckRoundTrip(*infos);
  return 0;
}
