// The behaviour every Store must show: one table of cases that each store's
// tests register unchanged, with the few differences between stores given
// as traits.
//
//   struct MyHarness : contract::Harness {
//     std::unique_ptr<Store> Open() override;  // a store over this harness's
//   };                                         // fresh, empty target
//   static const bool registered = (contract::Register("My", traits,
//       [] { return std::make_unique<MyHarness>(); }), true);
//
// Every case becomes the test <store>StoreContract.<case>.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/store.h"
#include "internal/base/reader_at.h"

namespace quorvane::archive::contract {

struct Traits {
  bool listSorted = true;               // List returns names in byte order
  bool realFolders = true;              // MkdirAll makes folders that Stat and RemoveEmptyDir see
  bool parentMustExist = true;          // Create fails without MkdirAll of the parent first
  bool existsShowsAtClose = false;      // Create of an existing name fails only when the writer closes
  bool missingFolderListsEmpty = false;  // List of a missing folder is empty, not an error
  bool removeMissingSucceeds = false;   // Remove of a missing file is no error
  bool emptyPathIsRoot = false;         // "", "/" (and for MkdirAll ".") address the target folder itself
};

class Harness {
 public:
  virtual ~Harness() = default;
  // A store over this harness's target; every call opens the same target anew.
  virtual std::unique_ptr<Store> Open() = 0;
};
using MakeHarness = std::function<std::unique_ptr<Harness>()>;

inline base::Bytes Pattern(size_t n, uint32_t seed) {
  base::Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Status WriteFile(Store& s, std::string_view rel, std::span<const uint8_t> data) {
  QV_ASSIGN(auto w, s.Create(rel));
  QV_TRY(WriteAll(*w, data));
  return w->Close();
}

inline Result<base::Bytes> ReadFile(Store& s, std::string_view rel) {
  QV_ASSIGN(auto r, s.Open(rel));
  QV_ASSIGN(base::Bytes data, ReadAll(*r));
  QV_TRY(r->Close());
  return data;
}

inline std::vector<std::string> NamesOf(const std::vector<FileInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.Name);
  return out;
}

// Success of a Result or Status, or a failure that shows its error.
template <class R>
::testing::AssertionResult IsOk(const R& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << r.error().Message();
}
// A failure whose error is a not-found error.
template <class R>
::testing::AssertionResult NotFound(const R& r) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (IsNotFound(r.error())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a not-found error: " << r.error().Message();
}

#define QV_ASSERT_OK(expr) ASSERT_TRUE(::quorvane::archive::contract::IsOk(expr)) << #expr
#define QV_EXPECT_NOT_FOUND(expr) EXPECT_TRUE(::quorvane::archive::contract::NotFound(expr)) << #expr

inline void CreateOnce(Harness& h, const Traits& t) {
  auto s = h.Open();
  const base::Bytes first = Pattern(1000, 1), second = Pattern(3000, 2);
  QV_ASSERT_OK(s->MkdirAll("a"));
  QV_ASSERT_OK(WriteFile(*s, "a/x", first));

  auto again = s->Create("a/x");
  if (t.existsShowsAtClose) {
    QV_ASSERT_OK(again);
    QV_ASSERT_OK(WriteAll(**again, second));
    auto closed = (*again)->Close();
    ASSERT_FALSE(closed) << "closing over an existing file must fail";
    EXPECT_TRUE(closed.error().Is(base::ErrExist)) << closed.error().Message();
  } else {
    EXPECT_FALSE(again) << "create of an existing file fails at once";
  }
  auto other = h.Open();
  auto back = ReadFile(*other, "a/x");
  QV_ASSERT_OK(back);
  EXPECT_TRUE(*back == first) << "the first content stays";

  QV_ASSERT_OK(WriteFile(*s, "a/empty", {}));
  auto st = s->Stat("a/empty");
  QV_ASSERT_OK(st);
  EXPECT_EQ(st->Size, 0);

  auto orphan = WriteFile(*s, "nofolder/y", first);
  EXPECT_EQ(orphan.has_value(), !t.parentMustExist) << "create in a folder that was never made";
}

inline void DroppedWriterLeavesNothing(Harness& h, const Traits&) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("a"));
  {
    auto w = s->Create("a/p");
    QV_ASSERT_OK(w);
    QV_ASSERT_OK(WriteAll(**w, Pattern(5000, 3)));
  }  // dropped without Close: the write broke off
  EXPECT_FALSE(s->Exists("a/p"));
  auto l = s->List("a");
  QV_ASSERT_OK(l);
  auto names = NamesOf(*l);
  EXPECT_TRUE(std::ranges::find(names, "p") == names.end()) << "no partial file is listed";
  const base::Bytes data = Pattern(700, 4);
  QV_ASSERT_OK(WriteFile(*s, "a/p", data)) << "a retry of the same name succeeds";
  auto back = ReadFile(*s, "a/p");
  QV_ASSERT_OK(back);
  EXPECT_TRUE(*back == data);
}

inline void ReadAtOffsets(Harness& h, const Traits&) {
  auto s = h.Open();
  const size_t size = 200'000;
  const base::Bytes data = Pattern(size, 5);
  QV_ASSERT_OK(s->MkdirAll("r"));
  QV_ASSERT_OK(WriteFile(*s, "r/data", data));
  auto f = s->Open("r/data");
  QV_ASSERT_OK(f);
  auto* at = dynamic_cast<OffsetReader*>(f->get());
  ASSERT_NE(at, nullptr) << "every store's reader reads at offsets";

  struct Range {
    int64_t off;
    size_t len;
    size_t want;  // bytes that must come
  };
  const Range ranges[] = {
      {0, 100, 100},        {12345, 4096, 4096}, {int64_t(size) - 100, 100, 100}, {int64_t(size) - 10, 20, 10},
      {int64_t(size), 10, 0}, {int64_t(size) + 5, 1, 0},
  };
  for (const auto& r : ranges) {
    base::Bytes buf(r.len);
    IoResult got = at->ReadSome(buf, r.off);
    EXPECT_EQ(got.n, r.want) << "offset " << r.off << " length " << r.len;
    if (got.n < r.len) {
      EXPECT_TRUE(got.err.has_value()) << "a short read carries an error, offset " << r.off;
    }
    if (r.want == r.len) {
      EXPECT_TRUE(!got.err || got.err->IsExactly(ErrEOF)) << got.err->Message();
    }
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(std::min(got.n, r.want)),
                           data.begin() + std::min<int64_t>(r.off, size)))
        << "offset " << r.off;
  }

  std::atomic<int> wrong{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 50; ++i) {
        size_t len = 1 + rng() % 9000;
        int64_t off = rng() % (size - len);
        base::Bytes buf(len);
        IoResult got = at->ReadSome(buf, off);
        if (got.n != len || !std::equal(buf.begin(), buf.end(), data.begin() + off)) wrong++;
      }
    });
  }
  ts.clear();
  EXPECT_EQ(wrong.load(), 0) << "reads at offsets from several tasks at once";

  // The same file handed as the tree's one positional reader: a range the
  // file ends inside is a short count, one at or past the end is the end of
  // data, and ReadFull fills or fails.
  const base::ReaderAt& r = *at;
  const struct {
    int64_t off;
    size_t len, want;  // want 0: the end of data
  } plain[] = {{0, 4096, 4096}, {int64_t(size) - 10, 20, 10}, {int64_t(size), 10, 0}, {int64_t(size) + 3, 1, 0}};
  for (const auto& c : plain) {
    base::Bytes buf(c.len);
    auto got = r.ReadAt(buf, c.off);
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value()) << "offset " << c.off;
      EXPECT_TRUE(got.error().Is(base::ErrEndOfData)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "offset " << c.off << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << "offset " << c.off;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(*got), data.begin() + c.off));
  }
  base::Bytes whole(size);
  QV_ASSERT_OK(base::ReadFull(r, whole, 0));
  EXPECT_TRUE(whole == data);
  auto cut = base::ReadFull(r, std::span(whole).first(100), int64_t(size) - 50);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(base::ErrEndOfData));

  auto all = ReadAll(**f);
  QV_ASSERT_OK(all);
  EXPECT_TRUE(*all == data) << "sequential reads are independent of reads at offsets";
  QV_ASSERT_OK((*f)->Close());
}

inline void ListOneLevel(Harness& h, const Traits& t) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("l/sub/deeper"));
  QV_ASSERT_OK(WriteFile(*s, "l/b", Pattern(2, 6)));
  QV_ASSERT_OK(WriteFile(*s, "l/a", Pattern(1, 6)));
  QV_ASSERT_OK(WriteFile(*s, "l/c.bin", Pattern(3, 6)));
  QV_ASSERT_OK(WriteFile(*s, "l/B", Pattern(4, 6)));
  QV_ASSERT_OK(WriteFile(*s, "l/sub/x", Pattern(5, 6)));
  QV_ASSERT_OK(WriteFile(*s, "l/sub/deeper/y", Pattern(6, 6)));

  auto l = s->List("l");
  QV_ASSERT_OK(l);
  std::vector<std::string> names = NamesOf(*l), sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"B", "a", "b", "c.bin", "sub"}));
  if (t.listSorted) {
    EXPECT_EQ(names, sorted) << "entries sorted by name in byte order";
  }
  for (const auto& i : *l) {
    EXPECT_EQ(i.IsDir, i.Name == "sub") << i.Name;
    EXPECT_EQ((i.Mode & kModeDir) != 0, i.IsDir) << i.Name;
    if (i.Name == "a" || i.Name == "c.bin") {
      EXPECT_EQ(i.Size, i.Name == "a" ? 1 : 3);
    }
  }
  auto sub = s->List("l\\sub/");
  QV_ASSERT_OK(sub);
  std::vector<std::string> subNames = NamesOf(*sub);
  std::sort(subNames.begin(), subNames.end());
  EXPECT_EQ(subNames, (std::vector<std::string>{"deeper", "x"})) << "one level only; \\ counts as /";
}

inline void StatFilesAndFolders(Harness& h, const Traits& t) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("s/in"));
  QV_ASSERT_OK(WriteFile(*s, "s/in/f", Pattern(1234, 7)));
  auto f = s->Stat("s//in/./f");
  QV_ASSERT_OK(f);
  EXPECT_EQ(f->Name, "f");
  EXPECT_EQ(f->Size, 1234);
  EXPECT_FALSE(f->IsDir);
  EXPECT_EQ(f->Mode & kModeDir, 0u);
  EXPECT_NE(f->ModTime, TimePoint{}) << "the storage's modification time";
  EXPECT_TRUE(s->Exists("s/in/f"));
  auto d = s->Stat("s/in");
  QV_ASSERT_OK(d);
  EXPECT_EQ(d->Name, "in");
  EXPECT_TRUE(d->IsDir);
  EXPECT_NE(d->Mode & kModeDir, 0u);
  EXPECT_TRUE(s->Exists("s/in"));
  if (t.realFolders) {
    QV_ASSERT_OK(s->MkdirAll("s/made/twice"));
    QV_ASSERT_OK(s->MkdirAll("s/made/twice")) << "an existing folder is no error";
    auto m = s->Stat("s/made");
    QV_ASSERT_OK(m);
    EXPECT_TRUE(m->IsDir);
  }
}

inline void RemoveFiles(Harness& h, const Traits& t) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("m"));
  QV_ASSERT_OK(WriteFile(*s, "m/f", Pattern(10, 8)));
  QV_ASSERT_OK(WriteFile(*s, "m/g", Pattern(10, 8)));
  QV_ASSERT_OK(s->Remove("m/f"));
  QV_EXPECT_NOT_FOUND(s->Stat("m/f"));
  EXPECT_FALSE(s->Exists("m/f"));
  EXPECT_TRUE(s->Exists("m/g")) << "only the one file goes";
  if (t.removeMissingSucceeds) {
    QV_ASSERT_OK(s->Remove("m/f"));
  } else {
    QV_EXPECT_NOT_FOUND(s->Remove("m/f"));
  }
  QV_ASSERT_OK(WriteFile(*s, "m/f", Pattern(3, 9))) << "a removed name can be created again";
}

inline void RemoveEmptyFolders(Harness& h, const Traits& t) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("e/empty"));
  QV_ASSERT_OK(s->MkdirAll("e/full"));
  QV_ASSERT_OK(WriteFile(*s, "e/full/x", Pattern(10, 10)));
  QV_ASSERT_OK(s->RemoveEmptyDir("e/empty"));
  EXPECT_FALSE(s->Exists("e/empty"));
  auto full = s->RemoveEmptyDir("e/full");
  if (t.realFolders) {
    EXPECT_FALSE(full) << "a folder with entries stays";
  }
  EXPECT_TRUE(s->Exists("e/full/x"));
}

inline void MissingFiles(Harness& h, const Traits& t) {
  auto s = h.Open();
  QV_ASSERT_OK(s->MkdirAll("f"));
  QV_EXPECT_NOT_FOUND(s->Open("f/none"));
  QV_EXPECT_NOT_FOUND(s->Open("none/x"));
  QV_EXPECT_NOT_FOUND(s->Stat("f/none"));
  QV_EXPECT_NOT_FOUND(s->Stat("none"));
  EXPECT_FALSE(s->Exists("none"));
  EXPECT_FALSE(s->Exists("f/none"));
  auto l = s->List("none/deeper");
  if (t.missingFolderListsEmpty) {
    QV_ASSERT_OK(l);
    EXPECT_TRUE(l->empty());
  } else {
    QV_EXPECT_NOT_FOUND(l);
  }
}

inline void SafeRelRefusals(Harness& h, const Traits& t) {
  auto s = h.Open();
  std::vector<std::string> bad = {"a/../b", "a..b", "../x", "..", "x/..", "\\..\\x"};
  if (!t.emptyPathIsRoot) {
    // Where these address the target folder itself, SafeRel's own tests cover them.
    for (const char* r : {"", "/", "//", "\\", ".", "./"}) bad.push_back(r);
  }
  for (const auto& rel : bad) {
    const std::string want = "invalid path " + rel;
    auto check = [&](const auto& r, const char* op) {
      ASSERT_FALSE(r.has_value()) << op << " of \"" << rel << "\"";
      EXPECT_EQ(r.error().Message(), want) << op;
      EXPECT_TRUE(r.error().Is(ErrInvalidPath)) << op << " of \"" << rel << "\"";
    };
    check(s->Create(rel), "Create");
    check(s->Open(rel), "Open");
    check(s->Stat(rel), "Stat");
    check(s->List(rel), "List");
    check(s->MkdirAll(rel), "MkdirAll");
    check(s->Remove(rel), "Remove");
    check(s->RemoveEmptyDir(rel), "RemoveEmptyDir");
    EXPECT_FALSE(s->Exists(rel)) << "Exists of \"" << rel << "\" is false, not an error";
  }
}

inline void ConcurrentUse(Harness& h, const Traits&) {
  auto s = h.Open();
  std::atomic<int> failures{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::string dir = "c/t" + std::to_string(t);
      if (!s->MkdirAll(dir)) failures++;
      for (int i = 0; i < 10; ++i) {
        std::string rel = dir + "/" + std::to_string(i);
        base::Bytes data = Pattern(100 + i, static_cast<uint32_t>(t * 100 + i));
        if (!WriteFile(*s, rel, data)) failures++;
        auto back = ReadFile(*s, rel);
        if (!back || *back != data) failures++;
        if (!s->List("c")) failures++;
      }
    });
  }
  ts.clear();
  EXPECT_EQ(failures.load(), 0);
  auto l = s->List("c/t3");
  QV_ASSERT_OK(l);
  EXPECT_EQ(l->size(), 10u);
}

struct Case {
  const char* name;
  void (*run)(Harness&, const Traits&);
};

inline const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"CreateOnce", CreateOnce},
      {"DroppedWriterLeavesNothing", DroppedWriterLeavesNothing},
      {"ReadAtOffsets", ReadAtOffsets},
      {"ListOneLevel", ListOneLevel},
      {"StatFilesAndFolders", StatFilesAndFolders},
      {"RemoveFiles", RemoveFiles},
      {"RemoveEmptyFolders", RemoveEmptyFolders},
      {"MissingFiles", MissingFiles},
      {"SafeRelRefusals", SafeRelRefusals},
      {"ConcurrentUse", ConcurrentUse},
  };
  return cases;
}

class CaseTest : public ::testing::Test {
 public:
  CaseTest(Case c, Traits t, MakeHarness make) : c_(c), t_(t), make_(std::move(make)) {}
  void TestBody() override {
    auto h = make_();
    c_.run(*h, t_);
  }

 private:
  Case c_;
  Traits t_;
  MakeHarness make_;
};

// Registers every case as <store>StoreContract.<case>; call before the tests run.
inline void Register(const std::string& store, Traits traits, MakeHarness make) {
  for (const Case& c : Cases()) {
    ::testing::RegisterTest((store + "StoreContract").c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [c, traits, make]() -> ::testing::Test* { return new CaseTest(c, traits, make); });
  }
}

}  // namespace quorvane::archive::contract
