/*
 * Drives one Store through a fixed series of scenarios and checks what a caller can rely on
 * whatever the backend. RunStoreContract opens a single store and passes it through all the
 * blocks, so each block keeps to a folder of its own (c1 to c6) and leaves its files behind. Put
 * writes the fixtures, Content supplies bytes that can be checked by position, and Names reduces a
 * listing to something comparable. Where backends may differ, the StoreKind flags choose the
 * expectation.
 */
#include "internal/archive/store_contract_test.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace quorvane::archive::testing {
namespace {

// The pattern starts 7, 138, 18 and repeats after 251 bytes. 251 divides neither the read offsets
// nor the 65,536-byte chunk below, so a block returned from the wrong one of these places does not
// match by accident.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// A conflict with an existing file may show up in Create or not before Close, so both results
// reach the caller. After a failed write the writer is still closed, but the write's error is the
// one reported.
base::Status Put(Store& s, const std::string& rel, std::string_view data) {
  QV_ASSIGN(auto w, s.Create(rel));
  if (auto wr = w->Write(base::AsBytes(data)); !wr) {
    (void)w->Close();
    return wr;
  }
  return w->Close();
}

std::vector<std::string> Names(const std::vector<FileInfo>& list, bool dirs) {
  std::vector<std::string> out;
  for (const auto& fi : list) {
    if (fi.isDir == dirs) out.push_back(fi.name);
  }
  // The contract promises no listing order, so names are sorted before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A failed ASSERT returns from this function, so the remaining blocks and the final Close check
// are then skipped.
void RunStoreContract(const std::function<std::unique_ptr<Store>()>& open, StoreKind kind) {
  auto store = open();
  ASSERT_TRUE(store);
  Store& s = *store;

  {
    SCOPED_TRACE("create once");
    ASSERT_TRUE(s.MkdirAll("c1/packs"));
    ASSERT_TRUE(s.MkdirAll("c1/packs")) << "an existing folder is no error";
    auto first = Put(s, "c1/packs/a.bin", "first");
    ASSERT_TRUE(first) << first.error().Message();
    auto second = Put(s, "c1/packs/a.bin", "second");
    ASSERT_FALSE(second);
    EXPECT_TRUE(s.Exists("c1/packs/a.bin"));
    auto f = s.Open("c1/packs/a.bin");
    ASSERT_TRUE(f);
    std::vector<uint8_t> buf(5);
    EXPECT_TRUE((*f)->ReadAt(buf, 0).ok());
    EXPECT_EQ(base::AsText(buf), "first") << "the first content stays";
    EXPECT_TRUE((*f)->Close());
  }
  {
    SCOPED_TRACE("reads at offsets and in sequence");
    std::string data = Content(200'000);
    ASSERT_TRUE(s.MkdirAll("c2"));
    ASSERT_TRUE(Put(s, "c2/big.bin", data));
    auto f = s.Open("c2/big.bin");
    ASSERT_TRUE(f) << f.error().Message();
    std::vector<uint8_t> buf(70'000);
    for (int64_t off : {int64_t(0), int64_t(12'345), int64_t(130'000)}) {
      auto r = (*f)->ReadAt(buf, off);
      ASSERT_TRUE(r.ok()) << off << ": " << r.err->Message();
      ASSERT_EQ(r.n, buf.size());
      EXPECT_EQ(base::AsText(buf), std::string_view(data).substr(off, buf.size())) << off;
    }
    // The last bytes exactly, then past the end.
    auto last = (*f)->ReadAt(std::span(buf).first(100), 199'900);
    EXPECT_EQ(last.n, 100u);
    EXPECT_EQ(base::AsText(std::span(buf).first(100)), std::string_view(data).substr(199'900));
    // Ten bytes are left at 199,990, so a request for 20 gives n = 10 together with an error.
    // Either end-of-file error will do.
    auto tail = (*f)->ReadAt(std::span(buf).first(20), 199'990);
    EXPECT_EQ(tail.n, 10u);
    ASSERT_TRUE(tail.err);
    EXPECT_TRUE(tail.err->Is(ErrEOF) || tail.err->Is(ErrUnexpectedEOF));
    auto past = (*f)->ReadAt(std::span(buf).first(20), 200'000);
    EXPECT_EQ(past.n, 0u);
    EXPECT_TRUE(past.err);
    // The reads at offsets above must not have moved the sequential position: Read has to start at
    // byte 0 for seq to equal data.
    std::string seq;
    std::vector<uint8_t> chunk(65'536);
    for (;;) {
      auto r = (*f)->Read(chunk);
      // Bytes are taken before the error is looked at, because a read may return its last bytes
      // along with ErrEOF.
      seq.append(reinterpret_cast<const char*>(chunk.data()), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err->Is(ErrEOF)) << r.err->Message();
        break;
      }
      // No bytes and no error would make this loop endless.
      ASSERT_GT(r.n, 0u);
    }
    EXPECT_EQ(seq.size(), data.size());
    EXPECT_TRUE(seq == data);
    EXPECT_TRUE((*f)->Close());
  }
  {
    SCOPED_TRACE("list one level, stat");
    ASSERT_TRUE(s.MkdirAll("c3/sub/deeper"));
    ASSERT_TRUE(Put(s, "c3/x.bin", "xx"));
    ASSERT_TRUE(Put(s, "c3/y.bin", "yyy"));
    ASSERT_TRUE(Put(s, "c3/sub/deeper/z.bin", "z"));
    auto list = s.List("c3");
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(Names(*list, false), (std::vector<std::string>{"x.bin", "y.bin"}));
    EXPECT_EQ(Names(*list, true), (std::vector<std::string>{"sub"}));
    for (const auto& fi : *list) {
      if (fi.name == "y.bin") EXPECT_EQ(fi.size, 3);
    }
    auto st = s.Stat("c3/y.bin");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->name, "y.bin");
    EXPECT_EQ(st->size, 3);
    EXPECT_FALSE(st->isDir);
    EXPECT_GT(base::UnixSeconds(st->modTime), 1'600'000'000);
    auto dir = s.Stat("c3/sub");
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_TRUE(dir->isDir);
    EXPECT_TRUE(s.Exists("c3/sub"));
  }
  {
    SCOPED_TRACE("missing files and folders");
    auto st = s.Stat("c4/none.bin");
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotFound(st.error())) << st.error().Message();
    auto op = s.Open("c4/none.bin");
    ASSERT_FALSE(op);
    EXPECT_TRUE(IsNotFound(op.error())) << op.error().Message();
    EXPECT_FALSE(s.Exists("c4/none.bin"));
    auto list = s.List("c4/nofolder");
    if (kind.listMissingIsEmpty) {
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
    } else {
      ASSERT_FALSE(list);
      EXPECT_TRUE(IsNotFound(list.error())) << list.error().Message();
    }
    auto rm = s.Remove("c4/none.bin");
    if (kind.removeMissingSucceeds) {
      EXPECT_TRUE(rm);
    } else {
      ASSERT_FALSE(rm);
      EXPECT_TRUE(IsNotFound(rm.error())) << rm.error().Message();
    }
  }
  {
    SCOPED_TRACE("remove and remove empty folder");
    ASSERT_TRUE(s.MkdirAll("c5/d"));
    ASSERT_TRUE(Put(s, "c5/d/f.bin", "f"));
    // Without real folders nothing is demanded for a folder that still has entries, so the call is
    // left out.
    if (kind.realFolders) EXPECT_FALSE(s.RemoveEmptyDir("c5/d"));
    ASSERT_TRUE(s.Remove("c5/d/f.bin"));
    EXPECT_FALSE(s.Exists("c5/d/f.bin"));
    // This has to succeed for every kind, even where no folder object exists to be removed.
    EXPECT_TRUE(s.RemoveEmptyDir("c5/d"));
    if (kind.realFolders) EXPECT_FALSE(s.Exists("c5/d"));
  }
  {
    SCOPED_TRACE("paths that leave the store or name its root");
    for (std::string bad : {"", ".", "/", "//", "a/../b", "a..b", "../x"}) {
      // True for "", "/" and "//", but not for ".", which is refused even where the root is
      // addressable.
      bool root = bad.find_first_not_of('/') == std::string::npos;
      if (!(root && kind.rootAddressable)) {
        auto st = s.Stat(bad);
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().Message(), "invalid path " + bad);
        EXPECT_FALSE(s.Exists(bad));
        EXPECT_FALSE(s.Open(bad)) << bad;
      }
      // Create and Remove refuse the root for every kind; rootAddressable relaxes just Stat,
      // Exists and Open.
      auto c = s.Create(bad);
      EXPECT_FALSE(c) << bad;
      auto rm = s.Remove(bad);
      ASSERT_FALSE(rm) << bad;
      EXPECT_EQ(rm.error().Message(), "invalid path " + bad);
    }
    // Backslashes are separators.
    ASSERT_TRUE(s.MkdirAll("c6"));
    ASSERT_TRUE(Put(s, "c6\\w.bin", "w"));
    EXPECT_TRUE(s.Exists("c6/w.bin"));
  }
  EXPECT_TRUE(s.Close());
}

}  // namespace quorvane::archive::testing
