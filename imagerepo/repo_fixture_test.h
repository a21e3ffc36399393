// A small repository for the writer and reader tests: a memory storage
// with a clock the test moves, one key set, and helpers to write points.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imagerepo/mem.h"
#include "imagerepo/point.h"
#include "imagerepo/probe_backend_test.h"
#include "imagerepo/testutil.h"
#include "imagerepo/writer.h"

namespace quorvane::imagerepo::testing {

using namespace std::chrono_literals;

// The member order matters: clock keeps a reference to t, mem takes the address of clock, and ring
// is built from keys, so each must come after what it uses. Changing t moves time for the storage
// and for writers made from Options. Their pointers lead into this object, so it must stay in
// place and outlive them.
struct Repo {
  TimePoint t = TimePoint(std::chrono::seconds(1'800'000'000));
  testutil::TestClock clock{t};
  std::shared_ptr<Mem> mem = [this] {
    auto m = NewMem();
    m->Clock = &clock;
    return m;
  }();
  std::shared_ptr<const Keys> keys = *DeriveKeys(Bytes(32, 0x5a), 1);
  std::shared_ptr<Ring> ring = std::make_shared<Ring>(keys);

  // Another view of the same storage, optionally one that cannot remove.
  std::shared_ptr<Backend> Open(bool noRemove = false) {
    auto m = NewMemSharing(mem);
    // Set on the new view alone; mem keeps its own setting.
    m->NoRemove = noRemove;
    return m;
  }
  std::vector<std::string> Names(std::string_view folder) {
    std::vector<std::string> out;
    auto es = mem->List(folder);
    for (const auto& e : *es) out.push_back(e.Name);
    return out;
  }

  WriterOptions Options(std::string point) {
    WriterOptions o;
    o.Point = std::move(point);
    o.Device = "dev-1";
    o.Clock = &clock;
    return o;
  }
  std::unique_ptr<Writer> NewWriter(const WriterOptions& o, std::shared_ptr<Backend> b = nullptr) {
    auto w = imagerepo::NewWriter(b ? b : mem, keys, o);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }
  ID Put(StreamWriter& s, int64_t i, std::span<const uint8_t> plain) {
    ID id = keys->BlockID(KindData, plain);
    Status st = s.PutPrepared(i, plain, {}, true, id);
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }
  // Writes one stream of `data` in blocks and commits.
  Manifest WritePoint(const std::string& point, const std::string& stream, std::span<const uint8_t> data,
                      int64_t blockSize = 1 << 20) {
    auto o = Options(point);
    o.BlockSize = blockSize;
    auto w = NewWriter(o);
    auto s = *w->Stream(stream, static_cast<int64_t>(data.size()));
    for (int64_t i = 0; i < s->Blocks(); ++i) {
      // With 10000 bytes and blocks of 4096, the third block starts at 8192 and takes the
      // remaining 1808.
      size_t off = static_cast<size_t>(i * blockSize);
      Put(*s, i, data.subspan(off, std::min<size_t>(static_cast<size_t>(blockSize), data.size() - off)));
    }
    auto m = w->Commit();
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : Manifest{};
  }
  // Read anew from mem on each call, so a point opened after a commit gets the index as it is
  // then.
  std::shared_ptr<Index> LoadIndex() { return std::shared_ptr<Index>(*LoadIndexLean(*mem)); }
  std::shared_ptr<Point> OpenPoint(const std::string& point, std::shared_ptr<Backend> b = nullptr) {
    // The index comes from mem even when b is given, so b has to be a view of the same storage.
    auto p = imagerepo::OpenPoint(b ? b : mem, ring, LoadIndex(), "dev-1", point);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  size_t Count(std::string_view folder) {
    size_t n = 0;
    if (folder == "packs") {
      n = listPacks(*mem)->size();
    } else if (folder == "segs") {
      // Segment-ID objects are spread over 256 subfolders by the first two digits of their names,
      // so each folder is listed: i = 167 gives 10 and 7, the folder segs/a7.
      for (int i = 0; i < 256; ++i) {
        static const char* hex = "0123456789abcdef";
        n += mem->List(std::string("segs/") + hex[i / 16] + hex[i % 16])->size();
      }
    } else {
      n = mem->List(folder)->size();
    }
    return n;
  }
};

}  // namespace quorvane::imagerepo::testing
