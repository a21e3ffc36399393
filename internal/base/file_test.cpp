/*
 * Exercises the file functions and LocalTree on real files in temporary folders, then checks the
 * mapping from errno values to Windows codes. The file tests share one pattern: make a folder, act
 * through the layer under test, look at the result and remove the folder. Results are often
 * checked with std::filesystem instead of the layer's own listing, so leftover temporaries show up
 * too. New files go through Create, Write and Commit, and the tests cover what each stage leaves
 * in the folder when it succeeds, is abandoned or loses to another writer.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

namespace quorvane::base {
namespace {

TEST(File, AtomicWriteLeavesOneWholeVersionAndNoTemporaries) {
  auto dir = *MakeTempDir("qv-file-");
  std::string path = dir + "/config.json";
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; w++) {
    writers.emplace_back([&, w] {
      // Length and letter both identify the writer: w = 3 writes 10003 times 'd'. The checks below
      // can therefore tell a truncated or mixed file from a whole one by comparing the size with
      // the first letter.
      std::string body(10000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 20; i++) ASSERT_TRUE(WriteFileAtomic(path, body));
    });
  }
  // Destroying a jthread joins it, so all 160 writes have finished before the file is read and the
  // folder counted.
  writers.clear();
  auto got = *ReadFile(path);
  ASSERT_GE(got.size(), 10000u);
  EXPECT_EQ(got, std::string(got.size(), got[0]));  // never a mix of two writes
  EXPECT_EQ(got.size(), 10000u + static_cast<size_t>(got[0] - 'a'));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::mask, std::filesystem::perms(0600));
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(File, MissingFileIsErrNotExist) {
  auto r = ReadFile("/nonexistent/qv/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

TEST(File, MkdirAllMakesParentsWithMode) {
  auto dir = *MakeTempDir("qv-file-");
  ASSERT_TRUE(MkdirAll(dir + "/a/b/c"));
  ASSERT_TRUE(std::filesystem::exists(dir + "/a/b"));
  // The middle folder is checked because it was not the one asked for: it exists only as a parent
  // of c, and parents must get the private mode too.
  EXPECT_EQ(std::filesystem::status(dir + "/a/b").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0700));
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(File, ReadAtFillsTheBufferOrFailsShort) {
  auto dir = *MakeTempDir("qv-file-");
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", "0123456789"));
  auto f = OpenFile(dir + "/f");
  ASSERT_TRUE(f);
  struct Case {
    int64_t offset;
    size_t len;
    std::string want;  // empty: fails with ErrShortFile
  };
  // At {8, 3} only bytes 8 and 9 remain of the ten, so a partial read must count as a failure.
  // {10, 1} starts exactly at the end and {100, 2} far past it; both fail the same way.
  const Case cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {9, 1, "9"}, {8, 3, ""}, {10, 1, ""}, {100, 2, ""}};
  for (const auto& c : cases) {
    std::string buf(c.len, '\0');
    auto r = f->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), c.offset);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_TRUE(r.error().IsExactly(ErrShortFile)) << c.offset;
    } else {
      ASSERT_TRUE(r) << c.offset;
      EXPECT_EQ(buf, c.want);
    }
  }
  // The limit is one byte below the file's ten.
  auto all = f->ReadAll(9);
  ASSERT_FALSE(all) << "larger than the caller allows";
  EXPECT_TRUE(all.error().Is(ErrTooLarge));
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(File, PublishNeverReplacesAndListingSkipsTemporaries) {
  auto dir = *MakeTempDir("qv-file-");
  ASSERT_TRUE(WriteFileAtomic(dir + "/taken", "first"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/.qv-tmp-1", "second"));
  auto p = PublishNoReplace(dir + "/.qv-tmp-1", dir + "/taken", 0600);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrExist));
  EXPECT_EQ(*ReadFile(dir + "/taken"), "first");
  // The same source is published again, so the refusal above must have left it in place.
  ASSERT_TRUE(PublishNoReplace(dir + "/.qv-tmp-1", dir + "/new", 0600));
  EXPECT_EQ(*ReadFile(dir + "/new"), "second");
  auto l = ListFolder(dir, kPublishTempPrefix);
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  for (auto& e : *l) names.push_back(e.name);
  // The vector is compared in order: the listing has to come back sorted by name, although "taken"
  // was made before "new".
  EXPECT_EQ(names, (std::vector<std::string>{"new", "taken"}));
  auto missing = ListFolder(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(File, NewFileIsPublishedWholeOrLeavesNothing) {
  auto dir = *MakeTempDir("qv-file-");
  LocalTree t(dir);
  {
    // The inner block ends this writer's life before the folder is examined, so its destructor has
    // to do the cleanup.
    auto dropped = t.Create("a", 0600, kPublishTempPrefix);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write(AsBytes("partial")));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a writer that goes without Commit leaves nothing";
  // Both writers are created while the name is still free. The conflict can only surface at the
  // second Commit, which must fail and not replace "one".
  auto a = t.Create("a", 0600, kPublishTempPrefix);
  auto b = t.Create("a", 0600, kPublishTempPrefix);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write(AsBytes("one")));
  ASSERT_TRUE(b->Write(AsBytes("two")));
  ASSERT_TRUE(a->Commit());
  auto lost = b->Commit();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrExist));
  EXPECT_EQ(*ReadFile(dir + "/a"), "one");
  auto late = t.Create("a", 0600, kPublishTempPrefix);
  ASSERT_FALSE(late) << "a taken name fails at once";
  EXPECT_TRUE(late.error().Is(ErrExist));
  // b is still in scope here, so its failed Commit must already have cleared its temporary without
  // waiting for the destructor.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"a"});
  ASSERT_TRUE(RemoveAll(dir));
}

// A large new file has its writeback started while it is written (each
// 8 MiB): writes of odd sizes across those steps still publish every byte
// in order.
TEST(File, LargeNewFileIsPublishedWhole) {
  auto dir = *MakeTempDir("qv-file-");
  LocalTree t(dir);
  auto f = t.Create("big", 0600, kPublishTempPrefix);
  ASSERT_TRUE(f);
  std::string want;
  size_t written = 0;
  // The first three pieces add up to 8 MiB + 8 bytes, passing the first step by a little; the 9
  // MiB piece then crosses 16 MiB in its middle. The total is 23 MiB + 4103 bytes.
  for (size_t n : {size_t{1}, size_t{3} << 20, (size_t{5} << 20) + 7, size_t{9} << 20, size_t{4095}, size_t{6} << 20}) {
    std::string piece(n, '\0');
    // Each byte depends on its position in the whole file, not in the piece. The pattern repeats
    // every 251 bytes, which divides no power of two, so a block displaced by such a distance
    // would not match.
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((want.size() + i) * 131 % 251);
    ASSERT_TRUE(f->Write(AsBytes(piece), &written));
    want += piece;
  }
  // The same counter is passed to every Write, so it has to accumulate across calls.
  EXPECT_EQ(written, want.size());
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(*ReadFile(dir + "/big"), want);
  ASSERT_TRUE(RemoveAll(dir));
}

// Only stale regular temporaries go: not a fresh one, not a published file,
// and neither a folder nor a link that bears the temporary prefix (nor
// what such a link points at).
TEST(File, RemoveStaleTakesOnlyOldTemporaries) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  auto dir = *MakeTempDir("qv-file-");
  auto outside = *MakeTempDir("qv-file-outside-");
  const auto now = std::chrono::system_clock::now();
  auto plant = [&](const std::string& name, std::chrono::system_clock::time_point t) {
    ASSERT_TRUE(WriteFileAtomic(dir + "/f/" + name, "x"));
    // The time is set after the write, since writing gives the file a current one. last_write_time
    // takes file_clock time, hence the conversion.
    fs::last_write_time(dir + "/f/" + name, std::chrono::file_clock::from_sys(t));
  };
  ASSERT_TRUE(MkdirAll(dir + "/f"));
  plant(".qv-tmp-old", now - 48h);
  plant(".qv-tmp-new", now - 1h);
  plant("object", now - 480h);
  ASSERT_TRUE(WriteFileAtomic(outside + "/target", "keep"));
  fs::create_symlink(outside + "/target", dir + "/f/.qv-tmp-link");
  fs::create_directory(dir + "/f/.qv-tmp-folder");
  LocalTree t(dir);
  // With the cutoff 24 hours back, the 48-hour-old temporary goes and the one-hour-old stays;
  // "object" is 480 hours old but lacks the prefix.
  auto removed = t.RemoveStale("f", kPublishTempPrefix, now - 24h);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  // Directory iteration has no fixed order, so the names are compared as a set.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir + "/f")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".qv-tmp-new", "object", ".qv-tmp-link", ".qv-tmp-folder"}));
  EXPECT_EQ(*ReadFile(outside + "/target"), "keep");
  // A folder that does not exist is a success with nothing removed, whereas ListFolder reports
  // ErrNotExist for one.
  auto none = t.RemoveStale("never-made", kPublishTempPrefix, now);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(t.RemoveStale("f", "", now)) << "an empty prefix would name every file";
  ASSERT_TRUE(RemoveAll(dir));
  ASSERT_TRUE(RemoveAll(outside));
}

TEST(SystemCode, OneTableOfWindowsCodes) {
  struct Case {
    int err;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {ENOENT, wincode::kFileNotFound},   {ENOTDIR, wincode::kPathNotFound}, {EACCES, wincode::kAccessDenied},
      {EPERM, wincode::kAccessDenied},    {EISDIR, wincode::kAccessDenied},  {EROFS, wincode::kWriteProtect},
      {ENOSPC, wincode::kDiskFull},       {EDQUOT, wincode::kDiskFull},      {EEXIST, wincode::kAlreadyExists},
      {EIO, wincode::kIoDevice},          {EBADF, wincode::kInvalidHandle},  {EINVAL, wincode::kInvalidParameter},
      {ELOOP, wincode::kCantResolveFilename}, {EXDEV, std::nullopt},
  };
  // The table compares named constants only, so a wrong number behind a name would pass it; this
  // pins one value.
  EXPECT_EQ(wincode::kWriteProtect, 19u) << "ERROR_WRITE_PROTECT";
  for (const auto& c : cases) {
    EXPECT_EQ(SystemCodeOfOS(c.err), c.want) << c.err;
    const Error e = OSError(c.err, "op");
    const SystemCode* got = e.Detail<SystemCode>();
    // An errno without a counterpart, such as EXDEV, must yield an Error carrying no SystemCode at
    // all: Detail gives null, which is compared as nullopt.
    EXPECT_EQ(got ? std::optional<uint32_t>(got->Code) : std::nullopt, c.want) << c.err;
  }
  EXPECT_TRUE(OSError(ENOENT, "op").Is(ErrNotExist));
  EXPECT_TRUE(OSError(ELOOP, "op").Is(ErrLink));
}

}  // namespace
}  // namespace quorvane::base
