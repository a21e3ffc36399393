// Writes a disk image into a repository as a disk backup lays it out (the
// disk record as the disk layer reads it, each gap an area stream, each
// partition a stream, all-zero partition blocks as holes), so that the
// restore benchmark has a point to restore.
// Usage: bench_diskpoint REPO_FOLDER KEY_TEXT DEVICE POINT
// (QUORVANE_MACHINE names a machine whose disk 0 is the image.)
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "imagerepo/writer.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/machine.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_diskpoint REPO KEY DEVICE POINT\n");
    return 2;
  }
  // Returns the exit code, so a failing step can print and leave main in one statement.
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "bench_diskpoint: %s\n", what.c_str());
    return 1;
  };
  auto keys = repoaccess::keysFor(argv[2]);
  if (!keys) return fail(keys.error().Message());
  auto m = standin::machine::Load();
  if (!m || m->disks.empty()) return fail("no machine with a disk");
  auto disks = win::Disks();
  if (!disks || disks->empty()) return fail("the disk cannot be read");
  // The layout comes from the disk layer and the bytes from the machine's image file, so entry 0
  // of both lists has to be the same disk.
  const win::Disk disk = (*disks)[0];
  const std::string image = m->disks[0].image;
  auto backend = repobackend::NewLocalBackend(argv[1]);
  if (!backend) return fail(backend.error().Message());
  imagerepo::WriterOptions o;
  o.Point = argv[4];
  o.Device = argv[3];
  auto w = imagerepo::NewWriter(*backend, *keys, o);
  if (!w) return fail(w.error().Message());

  auto parts = disk.Partitions;
  // The search for gaps below walks forward once and needs ascending offsets.
  std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.Offset < b.Offset; });
  base::OrderedJson areas = base::OrderedJson::array(), streams = base::OrderedJson::object();
  std::ifstream in(image, std::ios::binary);
  const int64_t bs = imagerepo::kDefaultBlockSize;
  std::vector<uint8_t> buf(static_cast<size_t>(bs));
  // Stores a range of the image as one stream. With holes set, an all-zero block is skipped, but i
  // still advances, so later blocks keep their positions. A short read returns false, so an image
  // smaller than its layout fails the run.
  auto save = [&](const std::string& name, int64_t offset, int64_t length, bool holes) -> bool {
    auto s = (*w)->Stream(name, length);
    if (!s) return false;
    for (int64_t i = 0; i * bs < length; i++) {
      const auto n = static_cast<size_t>(std::min(bs, length - i * bs));
      in.seekg(offset + i * bs);
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
      if (static_cast<size_t>(in.gcount()) != n) return false;
      std::span<const uint8_t> plain(buf.data(), n);
      if (holes && std::all_of(plain.begin(), plain.end(), [](uint8_t c) { return c == 0; })) continue;
      if (!(*s)->PutPrepared(i, plain, {}, true, (*keys)->BlockID(imagerepo::KindData, plain))) return false;
    }
    return true;
  };
  // End of the bytes covered so far. On a 110 MiB disk with one partition at 1 MiB of 100 MiB, the
  // areas are d0.a0 with 1 MiB and d0.a105906176 with the last 9 MiB.
  int64_t at = 0;
  auto area = [&](int64_t from, int64_t to) {
    std::string name = fmt::format("d0.a{}", from);
    areas.push_back({{"stream", name}, {"offset", from}, {"length", to - from}});
    // Areas are stored in full, zero blocks included.
    return save(name, from, to - from, false);
  };
  for (const auto& p : parts) {
    if (p.Offset > at && !area(at, p.Offset)) return fail("an area cannot be saved");
    // The maximum keeps the mark from moving back when a partition ends inside an earlier one,
    // which would save covered bytes again as an area.
    at = std::max(at, p.Offset + p.Length);
  }
  if (at < disk.Size && !area(at, disk.Size)) return fail("the last area cannot be saved");
  for (const auto& p : parts) {
    std::string name = fmt::format("d0.p{}", p.Number);
    if (!save(name, p.Offset, p.Length, true)) return fail("partition " + name + " cannot be saved");
    // Keyed by the partition number as text; used is the full length, as no allocation data is
    // read here.
    streams[std::to_string(p.Number)] = {{"stream", name}, {"used", p.Length}};
  }
  base::OrderedJson dj;
  win::to_json(dj, disk);
  // Added after the streams are saved, since the loops above fill both lists.
  dj["areas"] = areas;
  dj["streams"] = streams;
  (*w)->SetInfo(base::OrderedJson{{"sources", {"disk0"}}, {"os", "windows"}, {"disks", {dj}}}.dump());
  // Each failure above returns before this, so a partly written point isn't committed.
  auto c = (*w)->Commit();
  if (!c) return fail(c.error().Message());
  return 0;
}
