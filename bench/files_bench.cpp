// Writes a restore point of one NTFS volume image for bench/file-restore.sh:
// the image as partition 1 (C:) of disk 0, with its file catalog, into a
// repository in a local folder, under the key text given.
//
//   bench_files point <repository folder> <image> <key text> <point name>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "imagerepo/writer.h"
#include "internal/base/file.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane;

namespace {

// Reads the image twice: first as plain blocks for the stream, then as an NTFS volume for the
// catalog. The first failing step returns its error, and the commit comes last, so a failure
// before it leaves the point uncommitted.
base::Status writePoint(const std::string& repo, const std::string& image, const std::string& key,
                        const std::string& point) {
  QV_ASSIGN(auto keys, repoaccess::keysFor(key));
  QV_TRY(base::MkdirAll(repo));
  QV_ASSIGN(auto b, repobackend::NewLocalBackend(repo));
  imagerepo::WriterOptions o;
  o.Point = point;
  o.Device = "bench-device";
  QV_ASSIGN(auto w, imagerepo::NewWriter(b, keys, o));
  QV_ASSIGN(auto f, base::OpenFile(image));
  QV_ASSIGN(auto st, f.Stat());
  const int64_t size = st.size, bs = 1 << 20;
  QV_ASSIGN(auto s, w->Stream("d0.p1", size));
  std::vector<uint8_t> block(static_cast<size_t>(bs));
  for (int64_t i = 0; i * bs < size; i++) {
    const size_t n = static_cast<size_t>(std::min(bs, size - i * bs));
    std::span<uint8_t> part(block.data(), n);
    QV_TRY(f.ReadAt(part, i * bs));
    // A zero block is left out as a hole; i still counts it, so the blocks after it keep their
    // places.
    if (std::all_of(part.begin(), part.end(), [](uint8_t c) { return c == 0; })) continue;
    QV_TRY(s->PutPrepared(i, part, {}, true, keys->BlockID(imagerepo::KindData, part)));
  }
  QV_ASSIGN(auto src, ntfs::OpenFileSource(image));
  QV_ASSIGN(auto vol, ntfs::Volume::Open(*src));
  // Ordered by record number, which the chunking below relies on; if a record is reported twice,
  // the later entry wins.
  std::map<uint64_t, ntfs::Info> all;
  QV_TRY(snapsource::describeRecords(*vol, [&](ntfs::Info&& i) {
    // The number is copied out before info is moved into the map.
    const uint64_t r = i.Record;
    all.insert_or_assign(r, std::move(i));
  }));
  std::vector<std::string> catalog;
  std::vector<ntfs::Info> chunk;
  // First record number past the current chunk; each chunk spans 65536 numbers, however many of
  // them are in use.
  uint64_t bound = 65536;
  auto store = [&]() -> base::Status {
    auto m = w->PutMeta(ntfs::EncodeCatalog(chunk));
    QV_TRY(m.status);
    catalog.push_back(m.id.String());
    chunk.clear();
    return base::Ok();
  };
  for (auto& [r, info] : all) {
    // A loop, because a gap may span several chunks, and those are stored empty to keep positions
    // aligned with numbers. With records 5 and 200000, chunk 0 holds 5, chunks 1 and 2 are empty
    // and chunk 3 holds 200000.
    while (r >= bound) {
      QV_TRY(store());
      bound += 65536;
    }
    chunk.push_back(info);
  }
  // The loop stores a chunk only when a later record passes its bound, so the last one is still
  // pending here.
  QV_TRY(store());
  // Built after the chunks are stored, because it lists their IDs. The partition starts at 1 MiB
  // and the disk is 2 MiB larger than the image, which leaves 1 MiB on either side; areas is null,
  // as no stream holds those bytes.
  base::Json info = {
      {"sources", {"disk0"}},
      {"sourceBytes", size},
      {"consistency", "application"},
      {"disks",
       {{{"number", 0},
         {"style", "mbr"},
         {"size", size + (2 << 20)},
         {"logicalSector", 512},
         {"physicalSector", 512},
         {"busType", 11},
         {"partitions",
          {{{"number", 1},
            {"offset", 1 << 20},
            {"length", size},
            {"volume", {{"guidPath", "\\\\?\\Volume{bench}\\"}, {"letters", {"C:\\"}}, {"fs", "NTFS"}}}}}},
         {"areas", nullptr},
         {"streams", {{"1", {{"stream", "d0.p1"}, {"source", "shadow"}, {"used", size}, {"catalog", catalog}}}}}}}}};
  w->SetInfo(info.dump());
  QV_TRY(w->Commit());
  fmt::print("point {}: {} entries in the catalog\n", point, all.size());
  return base::Ok();
}

}  // namespace

// Exit code 2 means wrong arguments, 1 a failed step.
int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "point") {
    std::fprintf(stderr, "usage: bench_files point <repository folder> <image> <key text> <point name>\n");
    return 2;
  }
  auto s = writePoint(argv[2], argv[3], argv[4], argv[5]);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
