/*
 * Runs the shared conformance suite over the in-memory and the folder backend, each with removal
 * allowed and forbidden, then tests what is particular to them: name cleaning, file permissions,
 * torn writes, clocks. A fixture owns the storage and its Open hands out a new backend on it, so
 * objects made through one are seen through the next. Several folder tests also reach past the
 * backend and change or inspect files below its root directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "imagerepo/backend_conformance.h"
#include "imagerepo/dir.h"
#include "imagerepo/mem.h"
#include "imagerepo/testutil.h"
#include "internal/base/file.h"

namespace quorvane::imagerepo {
namespace {

// The root holds the objects for the whole test and each Open joins a new Mem to it, so NoRemove
// set on one leaves the others free to remove. Without a PlantTemporary here, the suite expects
// its sweeps to count 0.
struct MemFixture {
  std::shared_ptr<Mem> root = NewMem();
  static constexpr bool kRemovable = true;
  std::shared_ptr<Backend> Open() { return NewMemSharing(root); }
  std::shared_ptr<Backend> OpenNoRemove() {
    auto m = NewMemSharing(root);
    m->NoRemove = true;
    return m;
  }
};

struct MemNoRemoveFixture {
  std::shared_ptr<Mem> root = NewMem();
  static constexpr bool kRemovable = false;
  std::shared_ptr<Backend> Open() {
    auto m = NewMemSharing(root);
    m->NoRemove = true;
    return m;
  }
};

// Deletes the folder and its contents on destruction, so it must be declared before whatever works
// inside it and thus outlive it.
struct TempFolder {
  std::string path = *base::MakeTempDir("qv-dir-test-");
  ~TempFolder() { (void)base::RemoveAll(path); }
};

// The prefix is what marks the file as the leftover of an unfinished create; under another name it
// would count as an object.
std::string PlantInDir(const std::string& root, const std::string& folder, TimePoint t) {
  return conformance::PlantFile(root + "/" + folder, Dir::kTempPrefix, t);
}

struct DirFixture {
  TempFolder tmp;
  static constexpr bool kRemovable = true;
  std::string PlantTemporary(const std::string& folder, TimePoint t) { return PlantInDir(tmp.path, folder, t); }
  std::shared_ptr<Backend> Open() { return std::make_shared<Dir>(tmp.path); }
  std::shared_ptr<Backend> OpenNoRemove() { return std::make_shared<Dir>(tmp.path, true); }
};

struct DirNoRemoveFixture {
  TempFolder tmp;
  static constexpr bool kRemovable = false;
  std::string PlantTemporary(const std::string& folder, TimePoint t) { return PlantInDir(tmp.path, folder, t); }
  std::shared_ptr<Backend> Open() { return std::make_shared<Dir>(tmp.path, true); }
};

}  // namespace

// The first argument becomes part of the test names and must differ between these lines, or the
// generated definitions clash.
INSTANTIATE_TYPED_TEST_SUITE_P(Mem, BackendConformance, ::testing::Types<MemFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(MemNoRemove, BackendConformance, ::testing::Types<MemNoRemoveFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(Dir, BackendConformance, ::testing::Types<DirFixture>);
INSTANTIATE_TYPED_TEST_SUITE_P(DirNoRemove, BackendConformance, ::testing::Types<DirNoRemoveFixture>);

namespace {

TEST(CleanName, Table) {
  struct Case {
    std::string in, out;
  } ok[] = {{"a\\b", "a/b"}, {"/a//b/./c/", "a/b/c"}, {"a/b", "a/b"}, {"./x", "x"}, {"packs\\3f\\abc", "packs/3f/abc"}};
  for (const auto& c : ok) {
    auto r = CleanName(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // "a..b" is refused although no part of it equals "..", and "./" because nothing but the root
  // remains. The message quotes the name as given, backslashes included.
  for (std::string bad : {"x/../y", "a..b", "", "/", "//", "./", "..", "a\\..\\b"}) {
    auto r = CleanName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "repo: invalid name " + bad);
  }
}

TEST(Backends, InvalidNamesRejectedEverywhere) {
  TempFolder tmp;
  std::vector<std::shared_ptr<Backend>> bs{NewMem(), std::make_shared<Dir>(tmp.path)};
  for (auto& b : bs) {
    Bytes buf(1);
    EXPECT_EQ(b->Create("../escape", Bytes(1)).error().Message(), "repo: invalid name ../escape");
    EXPECT_FALSE(b->List(""));
    EXPECT_FALSE(b->List("/"));
    EXPECT_FALSE(b->ReadFile("a/../../etc/passwd"));
    EXPECT_FALSE(b->ReadAt("..", buf, 0));
    EXPECT_FALSE(b->Stat("/"));
    EXPECT_FALSE(b->Remove("x/.."));
  }
  // "../escape" taken literally would land beside the temporary folder, so its parent is where a
  // leaked file would show.
  EXPECT_FALSE(base::PathExists(std::filesystem::path(tmp.path).parent_path().string() + "/escape"));
}

TEST(Backends, BackslashNamesReachTheSameObject) {
  TempFolder tmp;
  std::vector<std::shared_ptr<Backend>> bs{NewMem(), std::make_shared<Dir>(tmp.path)};
  for (auto& b : bs) {
    // Created with backslashes, read with a leading and a doubled slash: both must clean to
    // packs/0a/obj, which is also the name the listing gives.
    ASSERT_TRUE(b->Create("packs\\0a\\obj", AsBytes("hello")));
    auto r = b->ReadFile("/packs//0a/./obj");
    ASSERT_TRUE(r);
    EXPECT_EQ(base::AsText(*r), "hello");
    auto l = b->List("packs\\0a\\");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].Name, "packs/0a/obj");
  }
}

TEST(Dir, FilesAndFoldersArePrivate) {
  TempFolder tmp;
  Dir d(tmp.path);
  ASSERT_TRUE(d.Create("refs/deep/obj", AsBytes("x")));
  for (const char* p : {"/refs/deep/obj", "/refs/deep"}) {
    const std::filesystem::path path = tmp.path + p;
    ASSERT_TRUE(std::filesystem::exists(path)) << p;
    const auto perms = std::filesystem::status(path).permissions();
    // Masks out the owner's bits, so 0600 and 0700 both give none, while 0640 would leave 040 and
    // fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << p << " " << std::oct << static_cast<unsigned>(perms);
  }
  // Nothing but the object itself is left in its folder.
  std::vector<std::string> left;
  // Reads the folder itself, since List hides temporaries and would not show one left behind.
  for (auto& e : std::filesystem::directory_iterator(tmp.path + "/refs/deep")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"obj"});
}

TEST(Dir, TemporaryFilesAreNeverListedOrFinal) {
  TempFolder tmp;
  Dir d(tmp.path);
  ASSERT_TRUE(d.Create("index/a", AsBytes("1")));
  // A writer that died between writing and linking leaves only a hidden file.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path + "/index/" + std::string(Dir::kTempPrefix) + "0123", "partial"));
  auto l = d.List("index");
  ASSERT_TRUE(l);
  EXPECT_EQ(conformance::Names(*l), std::vector<std::string>{"index/a"});
}

TEST(Dir, ExistingFileFailsBeforeWriting) {
  TempFolder tmp;
  Dir d(tmp.path);
  ASSERT_TRUE(d.Create("conf/c", AsBytes("one")));
  // The backslash form cleans to the same conf/c, so it must collide with the stored object.
  QV_EXPECT_SENTINEL(d.Create("conf\\c", AsBytes("two")), ErrFileExists);
  auto r = d.ReadFile("conf/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::AsText(*r), "one");
}

TEST(Dir, TruncatedObjectReadsAsShort) {
  TempFolder tmp;
  Dir d(tmp.path);
  Bytes data = conformance::Pattern(5000, 11);
  ASSERT_TRUE(d.Create("packs/aa/p", data));
  // Cuts the file behind the backend's back, from 5000 to 4000 bytes.
  std::filesystem::resize_file(tmp.path + "/packs/aa/p", 4000);
  Bytes buf(200);
  // 3900 + 200 = 4100 runs past the end, and 4800 starts beyond it though it fitted the original
  // 5000. Further down, 3800 + 200 = 4000 ends exactly at the end and succeeds.
  QV_EXPECT_SENTINEL(d.ReadAt("packs/aa/p", buf, 3900), ErrFileShort);
  QV_EXPECT_SENTINEL(d.ReadAt("packs/aa/p", buf, 4800), ErrFileShort);
  QV_EXPECT_SENTINEL(d.ReadAt("packs/aa/p", buf, -1), ErrFileShort);
  EXPECT_TRUE(d.ReadAt("packs/aa/p", buf, 3800));
}

TEST(Dir, FoldersAreNotObjects) {
  TempFolder tmp;
  Dir d(tmp.path);
  ASSERT_TRUE(d.Create("packs/aa/p", AsBytes("x")));
  // The folder does exist on disk, but only files count as objects, so it is answered as missing
  // and its content survives the Remove.
  QV_EXPECT_SENTINEL(d.Stat("packs/aa"), ErrFileNotFound);
  QV_EXPECT_SENTINEL(d.Remove("packs/aa"), ErrFileNotFound);
  EXPECT_TRUE(d.Stat("packs/aa/p"));
}

TEST(Mem, FailCreateTornWrites) {
  auto m = NewMem();
  Bytes data = conformance::Pattern(100, 5);
  int64_t keep = 10;
  // The answer says whether the create fails and how many bytes stay stored all the same. The hook
  // captures keep by reference, so assigning keep later changes what it does.
  m->FailCreate = [&](std::string_view n) { return FailAnswer{n.starts_with("packs/"), keep}; };

  // The hook matches "packs/" although the name comes with backslashes, so it is given the cleaned
  // name.
  auto s = m->Create("packs\\00\\torn", data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "repo: simulated failure writing packs/00/torn");
  auto r = m->ReadFile("packs/00/torn");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::equal(r->begin(), r->end(), data.begin()));
  EXPECT_EQ(r->size(), 10u);

  // A name that exists stays as it was.
  s = m->Create("packs/00/torn", conformance::Pattern(100, 6));
  // The simulated failure is reported here rather than ErrFileExists, yet the 10 bytes from before
  // stay untouched.
  EXPECT_EQ(s.error().Message(), "repo: simulated failure writing packs/00/torn");
  EXPECT_EQ(m->Stat("packs/00/torn")->Size, 10);
  EXPECT_TRUE(*m->ReadFile("packs/00/torn") == *r);

  // A negative count stores nothing, so the name stays missing instead of holding a torn object.
  keep = -1;
  EXPECT_FALSE(m->Create("packs/00/none", data));
  QV_EXPECT_SENTINEL(m->Stat("packs/00/none"), ErrFileNotFound);

  keep = 1000;  // more than the data: the whole data, still a failure
  EXPECT_FALSE(m->Create("packs/00/all", data));
  EXPECT_EQ(m->Stat("packs/00/all")->Size, 100);

  EXPECT_TRUE(m->Create("index/ok", data)) << "the hook decides per name";
}

TEST(Mem, ReadAtBounds) {
  auto m = NewMem();
  ASSERT_TRUE(m->Create("o", Bytes(100, 1)));
  Bytes buf(10);
  QV_EXPECT_SENTINEL(m->ReadAt("o", buf, -1), ErrFileShort);
  // 91 + 10 = 101 passes the 100 stored bytes by one; 90 + 10 = 100 just fits.
  QV_EXPECT_SENTINEL(m->ReadAt("o", buf, 91), ErrFileShort);
  EXPECT_TRUE(m->ReadAt("o", buf, 90));
  // Adding the buffer's length to this offset would overflow int64_t, so the bound has to be
  // checked without that sum.
  QV_EXPECT_SENTINEL(m->ReadAt("o", buf, INT64_MAX), ErrFileShort);
}

TEST(Mem, ChainSharesRootObjectsAndClock) {
  auto first = NewMem();
  auto t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  auto t1 = TimePoint(std::chrono::seconds(1));
  testutil::TestClock rootClock(t0), otherClock(t1);
  first->Clock = &rootClock;
  auto second = NewMemSharing(first);
  second->Clock = &otherClock;  // ignored: not the root
  // Joins through second, which is not the root itself, and must still reach the objects and clock
  // of first.
  auto third = NewMemSharing(second);
  third->NoRemove = true;

  ASSERT_TRUE(third->Create("locks/a", AsBytes("x")));
  ASSERT_TRUE(first->Create("locks/b", AsBytes("y")));
  for (auto* m : {first.get(), second.get(), third.get()}) {
    EXPECT_EQ(m->Stat("locks/a")->ModTime, t0);
    EXPECT_EQ(m->List("locks")->size(), 2u);
  }
  EXPECT_FALSE(third->CanRemove());
  EXPECT_TRUE(second->CanRemove());
  // NoRemove belongs to the one Mem it is set on: third refuses, while second removes the same
  // object and first sees it gone.
  QV_EXPECT_SENTINEL(third->Remove("locks/a"), ErrNotPermitted);
  EXPECT_TRUE(second->Remove("locks/a"));
  QV_EXPECT_SENTINEL(first->Stat("locks/a"), ErrFileNotFound);
}

TEST(Mem, StoredAndReturnedBytesAreCopies) {
  auto m = NewMem();
  Bytes data(10, 7);
  ASSERT_TRUE(m->Create("c", data));
  // Changes the source buffer after the create, and further down a returned one; a store sharing
  // memory with either would read back 99 or 55 instead of 7.
  data[0] = 99;
  auto r = m->ReadFile("c");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 7);
  (*r)[1] = 55;
  EXPECT_EQ((*m->ReadFile("c"))[1], 7);
}

TEST(Errors, TextsAndIdentity) {
  EXPECT_EQ(ErrFileShort.Text(), "repo: file shorter than expected");
  EXPECT_EQ(ErrChanged.Text(), "repo: the repository changed during the backup; run it again");
  // Wrapping adds context but keeps the identity that Is looks for.
  base::Error e = base::Error(ErrFileNotFound).Wrap("load index");
  EXPECT_TRUE(e.Is(ErrFileNotFound));
  EXPECT_FALSE(e.Is(ErrFileExists));
  // The ErrPruneStopped is a temporary gone after this statement, so the error must carry its own
  // copy, and keep it through Wrap, for Detail to find.
  base::Error p = ErrPruneStopped{"too many points would go"}.AsError().Wrap("prune");
  ASSERT_NE(p.Detail<ErrPruneStopped>(), nullptr);
  EXPECT_EQ(p.Detail<ErrPruneStopped>()->Reason, "too many points would go");
  EXPECT_EQ(ErrPruneStopped{"r"}.AsError().Message(), "repo: prune stopped: r");
}

}  // namespace
}  // namespace quorvane::imagerepo
