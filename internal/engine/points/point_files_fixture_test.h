// Restore points made from real NTFS volumes for the browse and file-restore
// tests: the volume image as partition streams of a point, with or without
// the file catalog the backup stores, and the description that names them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagerepo/writer.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/winpath.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/protocol/captured_test.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/repo_fixture.h"

namespace quorvane::points::testfiles {

using base::Json;
using repoaccess::keysFor;
using snapsource::describeRecords;

using protocol::Captured;

inline const std::string kKey = "backup-key-text";
inline const std::string kDevice = "device-1";

// The small volume of these tests (testdata/make_files_volume.py), made once.
inline std::string FilesVolume() {
  static std::once_flag once;
  static std::string dir, problem;
  std::call_once(once, [] {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "setfattr", "getfattr", "fusermount", "python3"}) {
      if (base::FindProgram(tool).empty()) {
        problem = std::string("missing ") + tool + ": install ntfs-3g, attr, fuse and python3 (tools/deps/ntfs.txt)";
        return;
      }
    }
    const std::string out = std::string(QUORVANE_BINARY_DIR) + "/files-volume";
    const std::string script =
        std::string(QUORVANE_SOURCE_DIR) + "/internal/engine/points/testdata/make_files_volume.py";
    base::ProcessOptions opts;
    opts.err = base::Stdio::Pipe;
    auto r = base::RunProcess({"python3", script, out}, "", opts);
    if (!r || r->exitCode != 0) {
      problem = "making the NTFS test volume failed (needs ntfs-3g with a working FUSE mount): " +
                (r ? r->err : r.error().Message());
      return;
    }
    dir = out;
  });
  if (!problem.empty()) ADD_FAILURE() << problem;
  return dir;
}

// One partition of a described disk.
struct Part {
  int number = 1;
  std::string image;    // the volume image; empty: described but not saved
  std::string fs = "NTFS";
  std::string letter;   // its first path name ("C:\", "D:\Data\Mount\"), may be empty
  std::string label;
  std::string role;
};
struct DiskSpec {
  int number = 0;
  std::vector<Part> parts;
};

// The file catalog of a volume image as the backup stores it: one meta
// block per range of 65,536 record numbers.
inline std::vector<std::string> StoreCatalog(imagerepo::Writer& w, const std::string& image) {
  std::vector<std::string> ids;
  auto src = ntfs::OpenFileSource(image);
  EXPECT_TRUE(src);
  if (!src) return ids;
  auto vol = ntfs::Volume::Open(**src);
  EXPECT_TRUE(vol);
  if (!vol) return ids;
  std::map<uint64_t, ntfs::Info> all;
  EXPECT_TRUE(describeRecords(**vol, [&](ntfs::Info&& i) {
    const uint64_t r = i.Record;
    all.insert_or_assign(r, std::move(i));
  }));
  std::vector<ntfs::Info> chunk;
  uint64_t bound = 65536;
  auto store = [&] {
    auto m = w.PutMeta(ntfs::EncodeCatalog(chunk));
    EXPECT_TRUE(m.status);
    ids.push_back(m.id.String());
    chunk.clear();
  };
  for (auto& [n, info] : all) {
    while (n >= bound) {
      store();
      bound += 65536;
    }
    chunk.push_back(info);
  }
  store();
  return ids;
}

// Writes a point of the disks: each saved partition's image as stream
// d<disk>.p<n>, its catalog when `catalog`, and the description.
// `entries` replaces the description's stream entry of a partition (by
// number), for points that describe streams they do not hold.
inline void WriteDiskPointTo(std::shared_ptr<imagerepo::Backend> b, const std::string& point,
                             const std::vector<DiskSpec>& disks, bool catalog, const std::string& content = "",
                             const std::map<int, base::Json>& entries = {}) {
  auto keys = *keysFor(kKey);
  imagerepo::WriterOptions o;
  o.Point = point;
  o.Device = kDevice;
  auto w = imagerepo::NewWriter(b, keys, o);
  ASSERT_TRUE(w) << w.error().Message();
  base::Json info = {{"sources", base::Json::array()}, {"sourceBytes", 0}, {"consistency", "application"}};
  if (!content.empty()) info["content"] = content;
  info["os"] = "Windows 11 Pro 22631";
  info["firmware"] = "uefi";
  info["disks"] = base::Json::array();
  for (const auto& d : disks) {
    base::Json parts = base::Json::array(), streams = base::Json::object();
    int64_t offset = 1 << 20;
    for (const auto& p : d.parts) {
      int64_t length = 64 << 20;
      base::Json vol = {{"guidPath", "\\\\?\\Volume{0000000" + std::to_string(d.number) + "-0000-0000-0000-00000000000" +
                                         std::to_string(p.number) + "}\\"},
                        {"fs", p.fs}};
      if (!p.letter.empty()) vol["letters"] = base::Json::array({p.letter});
      if (!p.label.empty()) vol["label"] = p.label;
      if (!p.image.empty()) {
        const std::string name = "d" + std::to_string(d.number) + ".p" + std::to_string(p.number);
        auto f = base::OpenFile(p.image);
        EXPECT_TRUE(f);
        if (!f) return;
        auto st = f->Stat();
        length = st->size;
        auto s = (*w)->Stream(name, length);
        ASSERT_TRUE(s) << s.error().Message();
        std::vector<uint8_t> block(1 << 20);
        for (int64_t i = 0; i * (1 << 20) < length; i++) {
          const size_t n = static_cast<size_t>(std::min<int64_t>(1 << 20, length - i * (1 << 20)));
          ASSERT_TRUE(f->ReadAt(std::span(block.data(), n), i * (1 << 20)));
          std::span<const uint8_t> part(block.data(), n);
          if (std::all_of(part.begin(), part.end(), [](uint8_t c) { return c == 0; })) continue;  // a hole
          ASSERT_TRUE((*s)->PutPrepared(i, part, {}, true, keys->BlockID(imagerepo::KindData, part)));
        }
        base::Json ps = {{"stream", name}, {"source", "shadow"}, {"used", length}};
        if (catalog) ps["catalog"] = StoreCatalog(**w, p.image);
        streams[std::to_string(p.number)] = ps;
      }
      if (auto e = entries.find(p.number); e != entries.end()) streams[std::to_string(p.number)] = e->second;
      base::Json part = {{"number", p.number}, {"offset", offset}, {"length", length}, {"mbrType", 7}, {"volume", vol}};
      if (!p.role.empty()) part["role"] = p.role;
      parts.push_back(part);
      offset += length;
    }
    info["sources"].push_back("disk" + std::to_string(d.number));
    info["disks"].push_back({{"number", d.number},
                             {"style", "mbr"},
                             {"signature", 1234},
                             {"size", offset + (1 << 20)},
                             {"logicalSector", 512},
                             {"physicalSector", 512},
                             {"busType", 11},
                             {"partitions", parts},
                             {"areas", nullptr},
                             {"streams", streams}});
  }
  (*w)->SetInfo(info.dump());
  auto m = (*w)->Commit();
  ASSERT_TRUE(m) << m.error().Message();
}
inline void WriteDiskPoint(const std::string& repoFolder, const std::string& point, const std::vector<DiskSpec>& disks,
                           bool catalog, const std::string& content = "", const std::map<int, base::Json>& entries = {}) {
  auto opened = repobackend::NewLocalBackend(repoFolder);
  ASSERT_TRUE(opened) << opened.error().Message();
  WriteDiskPointTo(*opened, point, disks, catalog, content, entries);
}

// A local target with drive D: mapped, seen by this process.
struct Repo {
  testing::LocalTarget t = testing::LocalTarget::Make();
  std::string repo = t.folder + "/image";
  Repo() { base::winpath::MapRoot("D:", t.dir + "/d"); }
  ~Repo() { base::winpath::UnmapRoot("D:"); }
  Json Params(const std::string& point) const {
    return {{"target", t.Target()}, {"encryption", {{"key", kKey}}}, {"restore_point", {{"id", point}}}};
  }
};

// The access list ntfs-3g shows for a file, in hex; "" without one.
inline std::string AclOf(const std::string& path) {
  auto r = base::RunProcess({"getfattr", "-e", "hex", "-n", "system.ntfs_acl", path});
  if (!r || r->exitCode != 0) return "";
  auto at = r->out.find("system.ntfs_acl=0x");
  if (at == std::string::npos) return "";
  auto end = r->out.find('\n', at);
  return r->out.substr(at + 18, end - at - 18);
}

// A fresh NTFS volume mounted through ntfs-3g, unmounted at the end.
struct NtfsMount {
  std::string dir, img, mnt;
  bool ok = false;
  NtfsMount() {
    dir = *base::MakeTempDir("qv-ntfs-dest-");
    img = dir + "/dest.img";
    mnt = dir + "/mnt";
    EXPECT_TRUE(base::MkdirAll(mnt));
    auto r = base::RunProcess({"truncate", "-s", "64M", img});
    auto m = base::RunProcess({"mkntfs", "-q", "-F", "-f", img});
    auto n = base::RunProcess({"ntfs-3g", "-o", "streams_interface=windows,permissions", img, mnt});
    ok = r && m && n && m->exitCode == 0 && n->exitCode == 0;
    EXPECT_TRUE(ok) << "ntfs-3g could not mount a fresh volume";
  }
  ~NtfsMount() {
    if (ok) (void)base::RunProcess({"fusermount", "-u", mnt});
    (void)base::RemoveAll(dir);
  }
};

}  // namespace quorvane::points::testfiles
