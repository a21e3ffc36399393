/*
 * Tests StoreBackend over a local folder store, a memory store and a store that counts calls and
 * fails on request. The repository's conformance suite runs first through small fixtures that open
 * a backend. The tests after it use Counted, which hands the store to the backend and keeps a
 * pointer to it, so that a test can set faults, act through the backend and then read the counts.
 * The last tests run creates and reads from several threads at once.
 */
#include "internal/repobackend/repo_backend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "imagerepo/backend_conformance.h"
#include "imagerepo/dir.h"
#include "internal/archive/dir_store.h"
#include "internal/archive/mem_store.h"
#include "internal/archive/store_contract.h"
#include "internal/archive/target.h"
#include "internal/archive/testutil.h"

// The stores these tests put the backend on.
namespace quorvane::repobackend {
using namespace archive;  // NOLINT: the tests speak of stores throughout
}  // namespace quorvane::repobackend

namespace quorvane::repobackend {
namespace {

using imagerepo::Backend;
using imagerepo::ErrFileExists;
using imagerepo::ErrFileNotFound;
using imagerepo::ErrNotPermitted;
using archive::testutil::OpenLocal;
using archive::testutil::TempDrive;

// The repository's own backend tests on a local folder and in memory.
std::string PlantLocal(const TempDrive& drive, const std::string& folder, imagerepo::TimePoint t) {
  // Puts a file with the store's temporary prefix and a chosen time straight into the folder that
  // the fixtures open as S:\Sicherung, without going through the backend.
  return imagerepo::conformance::PlantFile(drive.local + "/Sicherung/" + folder, archive::DirStore::kTempPrefix, t);
}

// What the conformance suite needs of a storage. The drive is a member, so its folder outlives
// every backend a test opens on it.
struct LocalFixture {
  TempDrive drive{"S:"};
  static constexpr bool kRemovable = true;
  std::string PlantTemporary(const std::string& folder, imagerepo::TimePoint t) { return PlantLocal(drive, folder, t); }
  std::shared_ptr<Backend> Open() { return NewBackend(OpenLocal("S:\\Sicherung"), true); }
  // A second view of the same folder with removal refused.
  std::shared_ptr<Backend> OpenNoRemove() { return NewBackend(OpenLocal("S:\\Sicherung"), false); }
};
struct LocalNoRemoveFixture {
  TempDrive drive{"S:"};
  // Has to match the false passed in Open, as it tells the suite which removal behaviour to
  // expect.
  static constexpr bool kRemovable = false;
  std::string PlantTemporary(const std::string& folder, imagerepo::TimePoint t) { return PlantLocal(drive, folder, t); }
  std::shared_ptr<Backend> Open() { return NewBackend(OpenLocal("S:\\Sicherung"), false); }
};
// Every Open wraps a share of the one root. It plants no temporaries and offers no view without
// removal.
struct MemFixture {
  MemStore root;
  static constexpr bool kRemovable = true;
  std::shared_ptr<Backend> Open() { return NewBackend(root.Share(), true); }
};

}  // namespace
}  // namespace quorvane::repobackend

namespace quorvane::imagerepo {
// Instantiated inside imagerepo, because the macro pastes the suite's name into other names and so
// takes no namespace before it.
INSTANTIATE_TYPED_TEST_SUITE_P(LocalStore, BackendConformance, ::testing::Types<repobackend::LocalFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(LocalStoreNoRemove, BackendConformance,
                               ::testing::Types<repobackend::LocalNoRemoveFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(MemStore, BackendConformance, ::testing::Types<repobackend::MemFixture>);
}  // namespace quorvane::imagerepo

namespace quorvane::repobackend {
namespace {

// A store over memory that counts what the backend asks of it and
// misbehaves on request, as network stores may.
class CountingStore : public Store {
 public:
  // What the backend has asked so far; guarded by mu_ and handed out as a copy.
  struct Counts {
    std::vector<std::string> mkdirs;
    int opens = 0;
    int readerCloses = 0;
    int removes = 0;
    int closes = 0;
  };
  // Plain fields, mostly read without the lock. Set one only while no other thread may be reading
  // it.
  struct Faults {
    std::set<std::string> refuseMkdir;
    std::optional<size_t> writeFailsAfter;  // bytes a writer takes before it fails
    bool refuseCreate = false;
    bool existsAtClose = false;      // an existing name shows only when the writer closes
    bool eofWithFullBuffer = false;  // a read that reaches the end says so, also when full
    bool noOffsetReads = false;
    std::string holdPrefix;  // reads of these names wait until released
    std::optional<base::Error> closeError;
  };

  // Open to the tests, so they can prepare content that neither the counts nor the faults notice.
  MemStore mem;
  Faults faults;

  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Waits until n reads are held, then lets them go when Release is called.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    // held_ only grows, so n counts all reads held since the store was made. The condition also
    // covers reads that arrived before this call.
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Wakes all waiters, since the held reads and WaitHeld share one condition variable. released_
    // stays true, so later reads of held names pass at once.
    cv_.notify_all();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    // Counted before the fault is looked at, so a failing close counts too.
    counts_.closes++;
    if (faults.closeError) return base::Fail(*faults.closeError);
    return base::Ok();
  }

  Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override {
    if (faults.refuseCreate) return base::Failf("create " + std::string(rel) + ": refused");
    // Only a name that is already there gets the late writer; new names are created as usual even
    // with this fault set.
    if (faults.existsAtClose && mem.Exists(rel)) return std::unique_ptr<WriteCloser>(new LateExists());
    QV_ASSIGN(auto w, mem.Create(rel));
    if (!faults.writeFailsAfter) return w;
    return std::unique_ptr<WriteCloser>(new BrokenWriter(std::move(w), *faults.writeFailsAfter));
  }

  bool Exists(std::string_view rel) override { return mem.Exists(rel); }
  Result<std::vector<FileInfo>> List(std::string_view rel) override { return mem.List(rel); }

  Status MkdirAll(std::string_view rel) override {
    {
      std::lock_guard lock(mu_);
      // Counts the attempt, refused or not, which lets a test see that a failed folder was tried
      // again.
      counts_.mkdirs.emplace_back(rel);
    }
    if (faults.refuseMkdir.contains(std::string(rel))) return base::Failf("mkdir " + std::string(rel) + ": refused");
    return mem.MkdirAll(rel);
  }

  Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override {
    // A missing object returns here and is not counted, so opens holds successful opens only.
    QV_ASSIGN(auto f, mem.Open(rel));
    std::lock_guard lock(mu_);
    counts_.opens++;
    // Decided once, when the reader opens. A reader already in the backend's cache keeps what it
    // was given.
    bool hold = !faults.holdPrefix.empty() && rel.starts_with(faults.holdPrefix);
    auto size = mem.Stat(rel)->Size;
    // PlainFile has no offset reads, so the backend's cast to OffsetReader yields null for it.
    if (faults.noOffsetReads) return std::unique_ptr<ReadCloser>(new PlainFile(this, std::move(f)));
    return std::unique_ptr<ReadCloser>(new CountingFile(this, std::move(f), size, hold));
  }

  Status Remove(std::string_view rel) override {
    {
      std::lock_guard lock(mu_);
      counts_.removes++;
    }
    return mem.Remove(rel);
  }
  Status RemoveEmptyDir(std::string_view rel) override { return mem.RemoveEmptyDir(rel); }
  Result<FileInfo> Stat(std::string_view rel) override { return mem.Stat(rel); }

 private:
  // Takes every byte and reports the existing name only on Close. The sentinel is wrapped in a
  // text of its own, so the backend has to recognise it with Is, not by exact match.
  class LateExists : public WriteCloser {
   public:
    IoResult Write(std::span<const uint8_t> d) override { return {d.size(), std::nullopt}; }
    Status Close() override { return base::Fail(base::Error(base::ErrExist).WrapAs("upload: file already exists")); }
  };
  class BrokenWriter : public WriteCloser {
   public:
    BrokenWriter(std::unique_ptr<WriteCloser> w, size_t room) : w_(std::move(w)), room_(room) {}
    IoResult Write(std::span<const uint8_t> d) override {
      // room_ runs on across calls. With 10 bytes left, a write of 15 passes on 10 and fails, and
      // the next non-empty one passes on none.
      size_t n = std::min(d.size(), room_);
      room_ -= n;
      IoResult r = w_->Write(d.first(n));
      if (n < d.size()) return {r.n, base::Error::New("write: connection lost")};
      return r;
    }
    // Closing after a failed write would publish what got through.
    Status Close() override { return w_->Close(); }

   private:
    std::unique_ptr<WriteCloser> w_;
    size_t room_;
  };
  // Only counts the close; the memory reader inside goes when this object is destroyed. It keeps a
  // bare pointer, so the store must live longer than its readers.
  class PlainFile : public ReadCloser {
   public:
    PlainFile(CountingStore* s, std::unique_ptr<ReadCloser> f) : s_(s), f_(std::move(f)) {}
    IoResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
    Status Close() override {
      std::lock_guard lock(s_->mu_);
      s_->counts_.readerCloses++;
      return base::Ok();
    }

   protected:
    CountingStore* s_;
    std::unique_ptr<ReadCloser> f_;
  };
  // Inherits both interfaces, so a reader handed out as ReadCloser can be cast across to
  // OffsetReader.
  class CountingFile : public PlainFile, public OffsetReader {
   public:
    CountingFile(CountingStore* s, std::unique_ptr<ReadCloser> f, int64_t size, bool hold)
        : PlainFile(s, std::move(f)), size_(size), hold_(hold) {}
    IoResult ReadSome(std::span<uint8_t> b, int64_t off) const override {
      if (hold_) {
        std::unique_lock lock(s_->mu_);
        s_->held_++;
        s_->cv_.notify_all();
        // Waiting gives up the lock, so many reads can be held at the same time and the counts
        // stay readable meanwhile.
        s_->cv_.wait(lock, [&] { return s_->released_; });
      }
      IoResult r = dynamic_cast<OffsetReader&>(*f_).ReadSome(b, off);
      // Four bytes read at offset 6 of a 10-byte object end at 10 and carry the end-of-file error
      // although the buffer is full.
      if (s_->faults.eofWithFullBuffer && r.n == b.size() && off + static_cast<int64_t>(b.size()) == size_) {
        r.err = base::Error(ErrEOF);
      }
      return r;
    }

   private:
    int64_t size_;
    bool hold_;
  };

  // Guards the counts and the two hold fields, not the faults.
  std::mutex mu_;
  std::condition_variable cv_;
  Counts counts_;
  int held_ = 0;
  bool released_ = false;
};

// A backend over a counting store that the test keeps a view of.
struct Counted {
  explicit Counted(bool canRemove = true) {
    auto s = std::make_unique<CountingStore>();
    // Taken before the move; the pointer is good for as long as the backend lives, which owns the
    // store.
    store = s.get();
    backend = NewBackend(std::move(s), canRemove);
  }
  void put(const std::string& name, std::string_view data) {
    // A failed assertion leaves only put, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(backend->Create(name, base::AsBytes(data))) << name;
  }
  CountingStore* store;
  std::unique_ptr<StoreBackend> backend;
};

// Demands the bare sentinel, where Is would also accept a wrapped one. The expression is evaluated
// once, and the loop makes the macro a single statement. ASSERT returns from the enclosing
// function, so use it only where that returns void.
#define QV_EXPECT_EXACTLY(result, sentinel)                                                              \
  do {                                                                                                   \
    const auto& qv_r_ = (result);                                                                        \
    ASSERT_FALSE(qv_r_.has_value()) << "expected " << (sentinel).Text();                                 \
    EXPECT_TRUE(qv_r_.error().IsExactly(sentinel)) << "got \"" << qv_r_.error().Message() << "\"";     \
  } while (0)

TEST(RepoBackendCreate, MakesEachFolderOnce) {
  Counted c;
  c.put("a.bin", "x");
  EXPECT_TRUE(c.store->counts().mkdirs.empty()) << "an object without a folder";
  c.put("packs/1", "x");
  c.put("packs/2", "x");
  // The backslash is cleaned to a slash before the folder is looked up, so this name falls under
  // "packs" as well.
  c.put("packs\\3", "x");
  c.put("index/1", "x");
  EXPECT_EQ(c.store->counts().mkdirs, (std::vector<std::string>{"packs", "index"}));
}

TEST(RepoBackendCreate, FolderThatCannotBeMade) {
  Counted c;
  // Made behind the backend's back: the folder exists, but the backend does not know it and asks
  // for it anyway.
  ASSERT_TRUE(c.store->mem.MkdirAll("locks"));
  c.store->faults.refuseMkdir = {"locks", "pins"};
  // The refused mkdir is followed by an existence check, which succeeds, and the create goes on.
  EXPECT_TRUE(c.backend->Create("locks/l1", base::AsBytes("x"))) << "the folder exists all the same";
  auto s = c.backend->Create("pins/p1", base::AsBytes("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir pins: refused");
  c.store->faults.refuseMkdir.clear();
  c.put("pins/p1", "x");
  // "pins" appears twice because a folder is remembered only after it was made or found.
  EXPECT_EQ(c.store->counts().mkdirs, (std::vector<std::string>{"locks", "pins", "pins"}))
      << "a folder that failed is tried again";
}

TEST(RepoBackendCreate, ExistingObjectsAtOnceAndAtClose) {
  // The two runs differ in when the store reports the taken name: on creating the writer, or only
  // when that writer closes. Callers have to see the same error.
  for (bool atClose : {false, true}) {
    Counted c;
    c.store->faults.existsAtClose = atClose;
    c.put("locks/l1", "first");
    QV_EXPECT_EXACTLY(c.backend->Create("locks/l1", base::AsBytes("second")), ErrFileExists);
    EXPECT_EQ(base::AsText(*c.backend->ReadFile("locks/l1")), "first") << "at close: " << atClose;
  }
  // A fresh store, so that this refusal comes from the create alone and not from an existing name.
  Counted c;
  c.store->faults.refuseCreate = true;
  auto s = c.backend->Create("locks/l2", base::AsBytes("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "create locks/l2: refused") << "other create errors pass through";
}

TEST(RepoBackendCreate, BrokenWriteLeavesNoPartialObject) {
  Counted c;
  const base::Bytes data = contract::Pattern(100'000, 1);
  // Lets 4096 of the 100,000 bytes through, so the store has taken part of the object when the
  // write breaks.
  c.store->faults.writeFailsAfter = 4096;
  auto s = c.backend->Create("packs/0a/0a11", data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write: connection lost");
  QV_EXPECT_EXACTLY(c.backend->Stat("packs/0a/0a11"), ErrFileNotFound);
  c.store->faults.writeFailsAfter.reset();
  // Had the broken attempt left anything under the name, this would fail with ErrFileExists.
  ASSERT_TRUE(c.backend->Create("packs/0a/0a11", data)) << "the retry does not meet a partial pack";
  auto back = c.backend->ReadFile("packs/0a/0a11");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

TEST(RepoBackendCreate, PartsMakeOneObjectAndABrokenOneLeavesNothing) {
  Counted c;
  const base::Bytes data = contract::Pattern(300'000, 2);
  const std::span<const uint8_t> d(data);
  // Lengths 4, 0, 150,000 and 149,996. The empty part must neither end the object nor leave a gap.
  std::vector<std::span<const uint8_t>> parts{d.first(4), d.subspan(4, 0), d.subspan(4, 150'000), d.subspan(150'004)};
  ASSERT_TRUE(c.backend->CreateParts("packs/0b/0b11", parts));
  auto back = c.backend->ReadFile("packs/0b/0b11");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  QV_EXPECT_EXACTLY(c.backend->CreateParts("packs/0b/0b11", parts), ErrFileExists);

  // A write failing in the third part leaves no object that would pass as stored.
  c.store->faults.writeFailsAfter = 200'000;
  // The limit is a running total: the first three spans use 150,004 bytes, and the last finds room
  // for only 49,996.
  auto s = c.backend->CreateParts("packs/0b/0b22", parts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write: connection lost");
  QV_EXPECT_EXACTLY(c.backend->Stat("packs/0b/0b22"), ErrFileNotFound);
}

TEST(RepoBackendCreate, FullDiskLeavesNoPartialObjectOnALocalStore) {
  TempDrive drive("S:");
  auto backend = NewBackend(OpenLocal("S:\\Sicherung"), true);
  const base::Bytes data = contract::Pattern(1 << 20, 2);
  {
    // The pack has 1 MiB and the limit is 64 KiB. The limit lasts for this block only, so the
    // retry below has room.
    testutil::FileSizeLimit full(64 * 1024);
    auto s = backend->Create("packs/0b/0b22", data);
    ASSERT_FALSE(s) << "the write cannot finish";
    QV_EXPECT_EXACTLY(backend->Stat("packs/0b/0b22"), ErrFileNotFound);
    auto left = backend->List("packs/0b");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
  // Looks at the folder itself rather than asking the backend, so a leftover file would show
  // whatever its name.
  EXPECT_TRUE(std::filesystem::is_empty(drive.local + "/Sicherung/packs/0b")) << "no temporary file stays";
  ASSERT_TRUE(backend->Create("packs/0b/0b22", data)) << "the retry stores the whole pack";
  auto back = backend->ReadFile("packs/0b/0b22");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

TEST(RepoBackendCreate, SameLayoutAsTheRepositoryFolderBackend) {
  TempDrive drive("S:");
  auto backend = NewBackend(OpenLocal("S:\\Sicherung"), true);
  // Opens the very folder the backend writes to, so each side must find what the other stored and
  // refuse to replace it.
  imagerepo::Dir dir(drive.local + "/Sicherung");
  ASSERT_TRUE(backend->Create("image/packs/0c/0c33", base::AsBytes("from the target")));
  ASSERT_TRUE(dir.Create("image/index/0d44", base::AsBytes("from a stick")));
  EXPECT_EQ(base::AsText(*dir.ReadFile("image/packs/0c/0c33")), "from the target");
  EXPECT_EQ(base::AsText(*backend->ReadFile("image/index/0d44")), "from a stick");
  QV_EXPECT_EXACTLY(dir.Create("image/packs/0c/0c33", base::AsBytes("x")), ErrFileExists);
  QV_EXPECT_EXACTLY(backend->Create("image/index/0d44", base::AsBytes("x")), ErrFileExists);
}

TEST(RepoBackendRead, ReadersAreSharedThroughTheCache) {
  Counted c;
  c.put("packs/p", std::string(1000, 'p'));
  base::Bytes buf(10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.backend->ReadAt("packs/p", buf, i * 10));
  // Names are cleaned before the cache lookup, so both spellings share one key and no second open
  // happens.
  ASSERT_TRUE(c.backend->ReadAt("packs//./p", buf, 0)) << "one reader per object, whatever the spelling";
  EXPECT_EQ(c.store->counts().opens, 1);
  // Nothing is cached for a name that failed to open.
  QV_EXPECT_EXACTLY(c.backend->ReadAt("packs/none", buf, 0), ErrFileNotFound);
  QV_EXPECT_EXACTLY(c.backend->ReadFile("packs/none"), ErrFileNotFound);
}

TEST(RepoBackendRead, EndOfObject) {
  Counted c;
  c.store->faults.eofWithFullBuffer = true;
  c.put("packs/p", "0123456789");
  base::Bytes buf(4);
  // The backend looks at the number of bytes first: a full buffer is a success whatever error came
  // with it.
  ASSERT_TRUE(c.backend->ReadAt("packs/p", buf, 6)) << "the last bytes exactly, with an end-of-file indication";
  EXPECT_EQ(base::AsText(buf), "6789");
  EXPECT_EQ(c.store->counts().readerCloses, 0);

  // Only 2 of the 4 bytes exist from offset 8 on, so the object is shorter than asked and the
  // reader leaves the cache.
  QV_EXPECT_EXACTLY(c.backend->ReadAt("packs/p", buf, 8), imagerepo::ErrFileShort);
  EXPECT_EQ(c.store->counts().readerCloses, 1) << "the idle reader is dropped after a short read";
  // Entirely past the end, yet the answer is the same as for a range that is cut off.
  QV_EXPECT_EXACTLY(c.backend->ReadAt("packs/p", buf, 100), imagerepo::ErrFileShort);
  EXPECT_EQ(c.store->counts().opens, 2) << "the next read opens the object afresh";
}

TEST(RepoBackendRead, StoreWithoutOffsetReads) {
  Counted c;
  c.store->faults.noOffsetReads = true;
  c.put("packs/p", "0123456789");
  base::Bytes buf(4);
  auto r = c.backend->ReadAt("packs/p", buf, 0);
  QV_EXPECT_EXACTLY(r, ErrNoOffsetReads);
  EXPECT_EQ(r.error().Message(), "archive: the store cannot read at an offset");
  // ReadFile opens a reader of its own and reads it from start to end, outside the cache.
  EXPECT_EQ(base::AsText(*c.backend->ReadFile("packs/p")), "0123456789") << "whole reads need no offsets";
}

TEST(RepoBackendRead, IdleReadersAreEvictedAllAtOnce) {
  Counted c;
  base::Bytes buf(1);
  for (int i = 0; i < 33; ++i) c.put("packs/" + std::to_string(i), "x");
  // Fills the cache to exactly kMaxOpen. Nothing is evicted yet, because the check runs before a
  // further reader goes in.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.backend->ReadAt("packs/" + std::to_string(i), buf, 0));
  ASSERT_TRUE(c.backend->ReadAt("packs/5", buf, 0));
  EXPECT_EQ(c.store->counts().opens, 32);
  EXPECT_EQ(c.store->counts().readerCloses, 0);

  // The cache is at 32 when this reader opens, so every idle one is closed and the new one is left
  // alone in it.
  ASSERT_TRUE(c.backend->ReadAt("packs/32", buf, 0));
  EXPECT_EQ(c.store->counts().readerCloses, 32) << "the 33rd reader closes all 32 idle ones";
  ASSERT_TRUE(c.backend->ReadAt("packs/32", buf, 0));
  ASSERT_TRUE(c.backend->ReadAt("packs/5", buf, 0));
  // The first 32 opens, one for object 32 and one more for object 5, which was evicted; the second
  // read of object 32 was a hit.
  EXPECT_EQ(c.store->counts().opens, 34);
}

TEST(RepoBackendRead, ReadersInUseStayCached) {
  Counted c;
  // Set before the readers are opened, since a reader learns on opening whether its reads are
  // held.
  c.store->faults.holdPrefix = "hold/";
  for (int i = 0; i < 32; ++i) c.put("hold/" + std::to_string(i), "x");
  c.put("free/a", "x");
  c.put("free/b", "x");
  std::vector<std::jthread> readers;
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&, i] {
      base::Bytes b(1);
      EXPECT_TRUE(c.backend->ReadAt("hold/" + std::to_string(i), b, 0));
    });
  }
  // From here on all 32 cached readers are in use, which the next step depends on.
  c.store->WaitHeld(32);
  base::Bytes buf(1);
  // The cache is full, but the eviction finds no idle reader. It grows to 33 instead of refusing
  // the read or closing a reader under a running one.
  ASSERT_TRUE(c.backend->ReadAt("free/a", buf, 0)) << "opens beside 32 readers in use";
  EXPECT_EQ(c.store->counts().opens, 33);
  EXPECT_EQ(c.store->counts().readerCloses, 0) << "the cache holds 33";
  c.store->Release();
  // Destroying the threads joins them, so no reader is in use when the next open looks for idle
  // ones.
  readers.clear();
  ASSERT_TRUE(c.backend->ReadAt("free/b", buf, 0));
  EXPECT_EQ(c.store->counts().readerCloses, 33) << "once idle, all 33 go";
}

TEST(RepoBackendRemove, OnlyWhereAllowed) {
  Counted locked(false);
  locked.put("packs/p", "x");
  QV_EXPECT_EXACTLY(locked.backend->Remove("packs/p"), ErrNotPermitted);
  // The permission is checked before anything else, so a missing object gives the same answer as
  // an existing one.
  QV_EXPECT_EXACTLY(locked.backend->Remove("packs/none"), ErrNotPermitted);
  EXPECT_FALSE(locked.backend->CanRemove());
  EXPECT_TRUE(locked.backend->Stat("packs/p")) << "the object stays";
  EXPECT_EQ(locked.store->counts().removes, 0) << "the store is not touched";

  Counted c;
  EXPECT_TRUE(c.backend->CanRemove());
  c.put("packs/p", "0123");
  base::Bytes buf(2);
  // Puts a reader into the cache, so that the removal has one to close.
  ASSERT_TRUE(c.backend->ReadAt("packs/p", buf, 0));
  ASSERT_TRUE(c.backend->Remove("packs/p"));
  EXPECT_EQ(c.store->counts().readerCloses, 1) << "its cached reader goes with it";
  QV_EXPECT_EXACTLY(c.backend->Remove("packs/p"), ErrFileNotFound);
  // A reader left in the cache could still serve the removed object; this read has to open it
  // again and fails.
  QV_EXPECT_EXACTLY(c.backend->ReadAt("packs/p", buf, 0), ErrFileNotFound);
}

TEST(RepoBackendList, EntriesOfOneFolder) {
  Counted c;
  c.put("image/packs/00/b", "bb");
  c.put("image/packs/00/a", "a");
  // Makes "deeper" a folder inside the listed one. Only objects directly in the folder are
  // returned.
  c.put("image/packs/00/deeper/c", "c");
  // The entries below carry the cleaned folder name, not the spelling asked for.
  auto l = c.backend->List("image//packs/00/");
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->size(), 2u) << "folders inside are left out";
  EXPECT_EQ((*l)[0].Name, "image/packs/00/a");
  EXPECT_EQ((*l)[1].Name, "image/packs/00/b");
  EXPECT_EQ((*l)[1].Size, 2);
  auto st = c.backend->Stat("image/packs/00/b");
  ASSERT_TRUE(st);
  EXPECT_EQ((*l)[1].ModTime, st->ModTime);
  auto none = c.backend->List("image/never");
  ASSERT_TRUE(none) << "a folder that was never made lists as empty";
  EXPECT_TRUE(none->empty());
  // A path that leads out of the root is an error, unlike a folder that merely does not exist.
  auto bad = c.backend->List("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid path ../x");
}

TEST(RepoBackendStat, CleanNamesAndMissingObjects) {
  Counted c;
  c.put("image/config", "cfg");
  // The entry has to come back under the cleaned name, so that it matches what List returns.
  auto st = c.backend->Stat("/image//./config");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "image/config");
  EXPECT_EQ(st->Size, 3);
  QV_EXPECT_EXACTLY(c.backend->Stat("image/none"), ErrFileNotFound);
}

TEST(RepoBackendClose, ClosesReadersThenTheStore) {
  Counted c;
  c.store->faults.holdPrefix = "hold/";
  c.put("free/a", "x");
  c.put("hold/b", "x");
  base::Bytes buf(1);
  // Leaves an idle reader in the cache, beside the busy one that the thread is about to hold.
  ASSERT_TRUE(c.backend->ReadAt("free/a", buf, 0));
  std::jthread reader([&] {
    base::Bytes b(1);
    EXPECT_TRUE(c.backend->ReadAt("hold/b", b, 0)) << "a read under way finishes";
  });
  // Close must meet a reader that is really in use; without this wait it could run before the
  // thread has opened it.
  c.store->WaitHeld(1);
  c.store->faults.closeError = base::Error::New("close: connection lost");
  // The busy reader leaves the cache but is only marked, and the read that is using it closes it
  // on release.
  auto closed = c.backend->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close: connection lost") << "the store's close error";
  EXPECT_EQ(c.store->counts().closes, 1);
  EXPECT_EQ(c.store->counts().readerCloses, 1) << "the idle reader at once";
  c.store->Release();
  // After the join the held read has given its reader back, so the count below is final.
  reader.join();
  EXPECT_EQ(c.store->counts().readerCloses, 2) << "the busy one when its read ends";
  // The object was cached before, but a closed backend opens and serves nothing.
  EXPECT_FALSE(c.backend->ReadAt("free/a", buf, 0));
  // Succeeds although the close fault is still set, because the store is not asked a second time.
  EXPECT_TRUE(c.backend->Close()) << "closing again does nothing";
  EXPECT_EQ(c.store->counts().closes, 1);
}

TEST(RepoBackendConcurrency, WriterLockRefreshesAndReadersTogether) {
  Counted c;
  c.put("packs/base", std::string(4096, 'b'));
  std::atomic<int> failures{0};
  {
    // The threads are joined at the end of this block, before the counts are read.
    std::vector<std::jthread> ts;
    // The writer and the refresher use folders of their own, so no folder is made by two tasks and
    // the exact count below holds.
    ts.emplace_back([&] {  // the writer: packs in ever new folders
      for (int i = 0; i < 200; ++i) {
        if (!c.backend->Create("packs/w" + std::to_string(i) + "/p", base::AsBytes("pack"))) failures++;
      }
    });
    ts.emplace_back([&] {  // lock refreshes beside it
      for (int i = 0; i < 200; ++i) {
        if (!c.backend->Create("locks/r" + std::to_string(i) + "/l", base::AsBytes("lock"))) failures++;
      }
    });
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        base::Bytes b(64);
        for (int i = 0; i < 500; ++i) {
          // Offsets are multiples of 32 up to 3968, so the 64 bytes end at 4032 at the latest,
          // within the 4096 of the object. A short read would be a real failure.
          if (!c.backend->ReadAt("packs/base", b, (i * 64) % 4000)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto mkdirs = c.store->counts().mkdirs;
  // 200 folders of the writer, 200 of the refresher, and "packs" from the first put.
  EXPECT_EQ(mkdirs.size(), 401u);
  EXPECT_EQ(std::set<std::string>(mkdirs.begin(), mkdirs.end()).size(), mkdirs.size()) << "each folder made once";
}

}  // namespace
}  // namespace quorvane::repobackend

namespace quorvane::repobackend {
namespace {

// Whether creates may run at once is the store's to say: the local folder
// store says yes, a store that has not said so is served in turn.
TEST(RepoBackendConcurrency, ConcurrentCreatesAsTheStoreSays) {
  TempDrive drive("S:");
  EXPECT_TRUE(NewBackend(OpenLocal("S:\\Sicherung"), true)->ConcurrentCreates());
  EXPECT_TRUE(NewBackend(std::make_unique<MemStore>(), true)->ConcurrentCreates());
  // CountingStore does not override ConcurrentCreates, so this is the answer of the Store base
  // class.
  EXPECT_FALSE(NewBackend(std::make_unique<CountingStore>(), true)->ConcurrentCreates());
  // This folder does not exist yet; NewLocalBackend makes it before it opens the store.
  auto local = NewLocalBackend(drive.local + "/elsewhere");
  ASSERT_TRUE(local);
  EXPECT_TRUE((*local)->ConcurrentCreates());
}

// Creates at once on the local store, some of which cannot land: a fan-out
// folder taken by a file, and packs larger than the file size limit. Each
// failure reaches its own caller, the others land whole, and no temporary
// stays behind in any folder.
TEST(RepoBackendConcurrency, FailingCreatesAmongConcurrentOnesOnALocalStore) {
  TempDrive drive("S:");
  auto setup = NewBackend(OpenLocal("S:\\Sicherung"), true);
  ASSERT_TRUE(setup->Create("packs/ff", base::AsBytes("a file where a folder would go")));
  constexpr int kThreads = 6, kPer = 10;
  // Apart from i == 3, names spread over six folders by i % 2 and t % 3, so threads 0 and 3, for
  // example, create in the same ones. Thread and index are both in the file name, so no two
  // creates share a name.
  auto nameOf = [](int t, int i) {
    if (i == 3) return "packs/ff/t" + std::to_string(t);  // its folder cannot be made
    return "packs/" + std::to_string(i % 2) + std::to_string(t % 3) + "/t" + std::to_string(t) + "-" +
           std::to_string(i);
  };
  // Index 7 gets 1 MiB, twice the limit set below. The others have 30,000 to 30,064 bytes, each a
  // different length, so mixed-up objects would show by size too.
  auto sizeOf = [](int t, int i) -> size_t { return i == 7 ? (1u << 20) : 30000u + static_cast<size_t>(t * 11 + i); };
  std::atomic<int> unexpected{0}, refused{0};
  {
    testutil::FileSizeLimit limit(512 * 1024);  // the large ones cannot finish
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // One backend per thread, each with its own memory of folders made, so several of them
        // make the same folder on disk at the same time.
        auto be = NewBackend(OpenLocal("S:\\Sicherung"), true);
        for (int i = 0; i < kPer; ++i) {
          base::Bytes data = contract::Pattern(sizeOf(t, i), static_cast<uint32_t>(t * 100 + i));
          auto s = be->Create(nameOf(t, i), data);
          bool shouldFail = i == 3 || i == 7;
          // Equal values mean a success that should have failed or a failure that should have
          // succeeded.
          if (s.has_value() == shouldFail) unexpected++;
          if (!s && s.error().IsExactly(ErrFileExists)) unexpected++;  // a failure, never "exists"
          if (!s) refused++;
        }
      });
    }
  }
  EXPECT_EQ(unexpected.load(), 0);
  // Two refusals per thread, index 3 and index 7: 12 in all.
  EXPECT_EQ(refused.load(), 2 * kThreads);
  std::set<std::string> stored;
  // Walks the disk itself, so files the backend would not list are found as well.
  for (const auto& dirent : std::filesystem::recursive_directory_iterator(drive.local + "/Sicherung/packs")) {
    if (!dirent.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(dirent.path(), drive.local + "/Sicherung").generic_string();
    EXPECT_FALSE(dirent.path().filename().string().starts_with(std::string(DirStore::kTempPrefix))) << rel;
    stored.insert(rel);
  }
  std::set<std::string> want{"packs/ff"};
  // 6 threads with 8 objects each, plus "packs/ff", make 49 expected files.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPer; ++i) {
      if (i == 3 || i == 7) continue;
      want.insert(nameOf(t, i));
      // Read through the backend opened before the threads started, which has to see what the
      // others stored.
      auto back = setup->ReadFile(nameOf(t, i));
      ASSERT_TRUE(back) << nameOf(t, i);
      EXPECT_TRUE(*back == contract::Pattern(sizeOf(t, i), static_cast<uint32_t>(t * 100 + i))) << nameOf(t, i);
    }
  }
  EXPECT_EQ(stored, want) << "every object that landed once, under its name, and nothing else";
}

}  // namespace
}  // namespace quorvane::repobackend
