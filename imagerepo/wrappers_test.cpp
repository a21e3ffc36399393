/*
 * Runs both wrappers through the shared backend conformance suite, then tests what is particular
 * to them: the names the prefix wrapper passes on, and when the cache serves, replaces or drops
 * its local files. The cache tests put a probe between the cache and an in-memory storage. The
 * probe counts calls and can be made unreachable, which shows whether an answer came from the
 * local file. Writing to the in-memory storage directly plays the part of another machine, as the
 * cache does not see it.
 */
#include "imagerepo/wrappers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "imagerepo/backend_conformance.h"
#include "imagerepo/bigendian.h"
#include "imagerepo/localfs.h"
#include "imagerepo/mem.h"
#include "imagerepo/probe_backend_test.h"
#include "imagerepo/testutil.h"
#include "imagerepo/refs.h"
#include "imagerepo/crypto.h"
#include "imagerepo/index.h"
#include "internal/base/file.h"

namespace quorvane::imagerepo {
namespace {

using testutil::TempFolder;

struct SubFixture {
  std::shared_ptr<Mem> root = NewMem();
  static constexpr bool kRemovable = true;
  std::shared_ptr<Backend> Open() { return std::make_shared<PrefixBackend>(NewMemSharing(root), "image/"); }
  std::shared_ptr<Backend> OpenNoRemove() {
    auto m = NewMemSharing(root);
    m->NoRemove = true;
    return std::make_shared<PrefixBackend>(m, "image/");
  }
};

// Backends opened here share the cache folder as well as the root, so a copy stored through one
// can be served by another.
struct CachedFixture {
  std::shared_ptr<Mem> root = NewMem();
  TempFolder tmp;
  static constexpr bool kRemovable = true;
  std::shared_ptr<Backend> Open() { return std::make_shared<CachedBackend>(NewMemSharing(root), tmp.path); }
  std::shared_ptr<Backend> OpenNoRemove() {
    auto m = NewMemSharing(root);
    m->NoRemove = true;
    return std::make_shared<CachedBackend>(m, tmp.path);
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Sub, BackendConformance, ::testing::Types<SubFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(Cached, BackendConformance, ::testing::Types<CachedFixture>);

namespace {

// An index object listing one pack of one block.
Bytes indexObject(uint8_t salt = 0) {
  // The name stays 32 characters long: 31 zeros and one digit, so salt 1 ends in "01". Another
  // digit gives another object, while salts 1 and 11 give the same one.
  PackInfo p{std::string(31, '0') + std::to_string(salt % 10), 100, {}, {PackEntry{{}, 1, 4, 4130}}};
  return *encodeIndex(std::vector<PackInfo>{p});
}

// A segment-ID object of the given IDs and its full object name.
std::pair<std::string, Bytes> segsObject(uint8_t fill) {
  Bytes b{'Q', 'V', 'S', '1'};
  b.insert(b.end(), 32, fill);
  // The hash covers the four leading bytes too, 36 bytes in all. As the name comes from the
  // content, the object passes the cache's check.
  std::string hash = base::HexEncode(Sha256(b));
  return {fannedPath("segs", hash), b};
}

// This name is not derived from any content. That does no harm, because index objects are checked
// by their trailer and not by their name.
const std::string kIndexName = "index/" + std::string(32, 'a');

TEST(Sub, PrefixesNamesAndCutsThemOff) {
  auto inner = NewMem();
  PrefixBackend s(inner, "image/");
  ASSERT_TRUE(s.Create("conf/0123abcd", AsBytes("{}")));
  EXPECT_TRUE(inner->Stat("image/conf/0123abcd")) << "the object lies behind the prefix";
  auto st = s.Stat("conf/0123abcd");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "conf/0123abcd");
  auto ls = s.List("conf");
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 1u);
  EXPECT_EQ((*ls)[0].Name, "conf/0123abcd");
  QV_EXPECT_SENTINEL(s.ReadFile("conf/none"), ErrFileNotFound);

  // An inner entry without the prefix comes back unchanged.
  class Renaming : public testing::ProbeBackend {
   public:
    using ProbeBackend::ProbeBackend;
    Result<Entry> Stat(std::string_view) override { return Entry{"elsewhere/x", 1, {}}; }
  };
  PrefixBackend other(std::make_shared<Renaming>(inner), "image/");
  EXPECT_EQ(other.Stat("x")->Name, "elsewhere/x");
}

// The order of the members matters: c is built from probe and dir, and probe from mem, so those
// must be declared before their users.
struct CacheTest : ::testing::Test {
  TempFolder dir;
  std::shared_ptr<Mem> mem = NewMem();
  std::shared_ptr<testing::ProbeBackend> probe = std::make_shared<testing::ProbeBackend>(mem);
  CachedBackend c{probe, dir.path};
  std::string local(std::string_view name) { return c.local(name); }
};

TEST_F(CacheTest, IndexReadsComeFromTheLocalCopy) {
  Bytes idx = indexObject();
  ASSERT_TRUE(c.Create(kIndexName, idx));
  EXPECT_EQ(local(kIndexName), dir.path + "/index/" + std::string(32, 'a'));
  ASSERT_TRUE(base::PathExists(local(kIndexName)));
  // With the storage out of reach, only the local file can answer the read; the count of zero
  // shows that the storage was not even tried.
  probe->unreachable = true;
  auto r = c.ReadFile(kIndexName);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, idx);
  EXPECT_EQ(probe->Calls("ReadFile"), 0);

  // Packs are never cached.
  probe->unreachable = false;
  std::string pack = "packs/ab/" + std::string(32, 'b');
  ASSERT_TRUE(mem->Create(pack, AsBytes("pack bytes")));
  ASSERT_TRUE(c.ReadFile(pack));
  EXPECT_TRUE(local(pack).empty());
  EXPECT_FALSE(base::PathExists(dir.path + "/packs"));
}

TEST_F(CacheTest, SegmentCopiesLandInTheirFolders) {
  auto [name, bytes] = segsObject(7);
  ASSERT_TRUE(mem->Create(name, bytes));
  ASSERT_TRUE(c.ReadFile(name));
  EXPECT_EQ(*readLocal(dir.path + "/" + name), bytes);
  // The first read had to go to the storage. Clearing the counts makes the zero below speak for
  // the second read alone.
  probe->Reset();
  ASSERT_TRUE(c.ReadFile(name));
  EXPECT_EQ(probe->Calls("ReadFile"), 0);
}

TEST_F(CacheTest, ListingDropsCopiesOfRemovedObjects) {
  Bytes a = indexObject(1), b = indexObject(2);
  std::string other = "index/" + std::string(32, 'b');
  ASSERT_TRUE(c.Create(kIndexName, a));
  ASSERT_TRUE(c.Create(other, b));
  // A file the storage does not list goes in the same sweep, whatever its name.
  ASSERT_TRUE(writeLocal(dir.path + "/index/leftover.tmp", AsBytes("x")));
  // Removed behind the cache's back, so the local copy is still there when the listing starts.
  ASSERT_TRUE(mem->Remove(kIndexName));  // a prune elsewhere

  probe->unreachable = true;
  EXPECT_FALSE(c.List("index"));
  EXPECT_TRUE(base::PathExists(local(kIndexName))) << "a failed listing deletes nothing";
  probe->unreachable = false;

  auto ls = c.List("index");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->size(), 1u);
  EXPECT_FALSE(base::PathExists(local(kIndexName)));
  EXPECT_FALSE(base::PathExists(dir.path + "/index/leftover.tmp"));
  EXPECT_TRUE(base::PathExists(local(other)));
}

TEST_F(CacheTest, UnreadableLocalCopyFallsBackToTheStorage) {
  Bytes idx = indexObject();
  ASSERT_TRUE(mem->Create(kIndexName, idx));
  // A folder at that path can neither be read as a file nor replaced by one, so both the lookup
  // and the later store fail. The caller must notice neither.
  ASSERT_TRUE(makeLocalDir(local(kIndexName)));  // a folder where the copy belongs
  auto r = c.ReadFile(kIndexName);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, idx);
}

TEST_F(CacheTest, FailedRemovalKeepsTheLocalCopy) {
  Bytes idx = indexObject();
  ASSERT_TRUE(c.Create(kIndexName, idx));
  probe->unreachable = true;
  EXPECT_FALSE(c.Remove(kIndexName));
  EXPECT_TRUE(base::PathExists(local(kIndexName)));
  probe->unreachable = false;
  ASSERT_TRUE(c.Remove(kIndexName));
  EXPECT_FALSE(base::PathExists(local(kIndexName)));
}

TEST_F(CacheTest, BadLocalCopyIsReplacedFromTheStorage) {
  auto [seg, segBytes] = segsObject(9);
  Bytes idx = indexObject();
  ASSERT_TRUE(c.Create(seg, segBytes));
  ASSERT_TRUE(c.Create(kIndexName, idx));
  // Both kinds are tried because their checks differ: a hash in the name for one, a trailer in the
  // bytes for the other.
  for (const std::string& name : {seg, kIndexName}) {
    // The local disk flips a byte, or a crash leaves half a copy.
    Bytes bad = *readLocal(local(name));
    // The 36-byte segment object is hit at byte 18, inside its ID, where 0x09 becomes 0x49. The
    // length stays right, so only the hash can tell.
    bad[bad.size() / 2] ^= 0x40;
    ASSERT_TRUE(removeLocal(local(name)));
    ASSERT_TRUE(writeLocal(local(name), bad));
    probe->Reset();
    auto r = c.ReadFile(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, name == seg ? segBytes : idx) << name << ": the storage's good object, not the bad copy";
    // Exactly one storage read: the bad copy was refused, and the good object was fetched once.
    EXPECT_EQ(probe->Calls("ReadFile", name), 1);
    EXPECT_EQ(*readLocal(local(name)), *r) << "the copy is made again";

    // These ten bytes lie before the flipped one, so this copy is wrong only in being too short.
    ASSERT_TRUE(writeLocal(local(name), Bytes(bad.begin(), bad.begin() + 10)));
    EXPECT_EQ(*c.ReadFile(name), *r) << "a torn copy is no copy";
  }
}

TEST_F(CacheTest, DamagedStoredObjectIsPassedOnButNotKept) {
  Bytes idx = indexObject();
  // Flipped before the object is stored, so the storage itself holds the damaged bytes and there
  // is no good version to fall back on.
  idx[5] ^= 1;
  ASSERT_TRUE(mem->Create(kIndexName, idx));
  auto r = c.ReadFile(kIndexName);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, idx) << "the caller judges the stored object";
  EXPECT_FALSE(base::PathExists(local(kIndexName)));
}

TEST_F(CacheTest, ConcurrentReadersStoreOneWholeCopy) {
  std::vector<std::pair<std::string, Bytes>> segs;
  for (uint8_t i = 0; i < 16; ++i) {
    segs.push_back(segsObject(i));
    // Stored past the cache, so the folder starts empty and the readers race to write the same
    // files in the first round.
    ASSERT_TRUE(mem->Create(segs.back().first, segs.back().second));
  }
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // Eight caches with no shared object state meet only in the folder and in mem, and make 8 x
      // 5 x 16 = 640 reads.
      CachedBackend own(mem, dir.path);  // two tasks, or two processes, on one cache folder
      for (int round = 0; round < 5; ++round) {
        for (const auto& [name, bytes] : segs) {
          auto r = own.ReadFile(name);
          EXPECT_TRUE(r && *r == bytes);
        }
      }
    });
  }
  // Destroying the jthreads joins them. Without this the checks below would run while readers may
  // still be writing, and could meet a temporary file that is in use.
  ts.clear();
  for (const auto& [name, bytes] : segs) {
    EXPECT_EQ(*readLocal(local(name)), bytes);
    // The first seven characters are "segs/" and the two-character folder below it.
    auto files = localFiles(dir.path + "/" + name.substr(0, 7));
    for (const auto& f : *files) {
      EXPECT_TRUE(validSegIDsName(f)) << f << ": no temporary file stays behind";
    }
  }
}

}  // namespace
}  // namespace quorvane::imagerepo
