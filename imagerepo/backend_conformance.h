// The behaviour every Backend must show, as a typed GoogleTest suite that
// each implementation instantiates unchanged.
//
// A fixture type F, constructed fresh (over empty storage) for every test:
//   std::shared_ptr<Backend> Open();   // a backend over F's storage; every
//                                      // call opens the same storage anew
//   static constexpr bool kRemovable;  // whether Open()'s backends allow Remove
//   optional: std::shared_ptr<Backend> OpenNoRemove();  // same storage, Remove forbidden
//   optional: static constexpr bool kAtomicCreate = false;  // the store cannot
//             settle simultaneous creates of one name; that test is skipped, loudly
//   optional: std::string PlantTemporary(const std::string& folder, TimePoint modTime);
//             // leaves a temporary of an unfinished create in the folder, as
//             // the storage writes one, last changed at modTime; its local path
//
// Instantiate in one test file of the implementing package:
//   #include "imagerepo/backend_conformance.h"
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyStore, BackendConformance, ::testing::Types<MyFixture>);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo::conformance {

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline std::vector<std::string> Names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Name);
  std::sort(out.begin(), out.end());
  return out;
}

// A file of `size` bytes in a local folder (made as needed), named `prefix`
// and a random part, last changed at modTime: a temporary that a writer
// which died left behind. Its path.
inline std::string PlantFile(const std::string& folder, std::string_view prefix, TimePoint modTime) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  std::string path = folder + "/" + std::string(prefix) + std::to_string(std::random_device{}());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fputs("an unfinished upload", f);
    std::fclose(f);
  }
  fs::last_write_time(path, std::chrono::file_clock::from_sys(modTime));
  return path;
}

// The error must be exactly this value: backends never wrap them.
#define QV_EXPECT_SENTINEL(result, sentinel)                                                   \
  do {                                                                                         \
    const auto& qv_r_ = (result);                                                              \
    ASSERT_FALSE(qv_r_.has_value()) << "expected " << (sentinel).Text();                       \
    EXPECT_TRUE(qv_r_.error().IsExactly(sentinel))                                             \
        << "expected exactly \"" << (sentinel).Text() << "\", got \"" << qv_r_.error().Message() \
        << "\"";                                                                               \
  } while (0)

}  // namespace quorvane::imagerepo::conformance

namespace quorvane::imagerepo {

template <class F>
class BackendConformance : public ::testing::Test {
 protected:
  F fixture;
  std::shared_ptr<Backend> b = fixture.Open();
};

TYPED_TEST_SUITE_P(BackendConformance);

TYPED_TEST_P(BackendConformance, CreateThenReadBack) {
  auto& b = *this->b;
  const Bytes big = conformance::Pattern(3 * 1024 * 1024 + 17, 1);
  const Bytes all = [] {
    Bytes x(256);
    std::iota(x.begin(), x.end(), 0);
    return x;
  }();
  ASSERT_TRUE(b.Create("packs/3f/big", big)) << "create of a nested name makes its folders";
  ASSERT_TRUE(b.Create("conf/bytes", all));
  ASSERT_TRUE(b.Create("conf/empty", Bytes{}));

  auto rb = b.ReadFile("packs/3f/big");
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_TRUE(*rb == big);
  auto ra = b.ReadFile("conf/bytes");
  ASSERT_TRUE(ra);
  EXPECT_TRUE(*ra == all) << "every byte value survives";
  auto re = b.ReadFile("conf/empty");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->empty());

  auto st = b.Stat("packs/3f/big");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Name, "packs/3f/big");
  EXPECT_EQ(st->Size, static_cast<int64_t>(big.size()));
  EXPECT_NE(st->ModTime, TimePoint{}) << "the storage's modification time";
  auto se = b.Stat("conf/empty");
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Size, 0);

  // A second backend over the same storage sees the objects.
  auto other = this->fixture.Open();
  auto ro = other->ReadFile("conf/bytes");
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_TRUE(*ro == all);
}

TYPED_TEST_P(BackendConformance, CreatePartsIsOneObject) {
  auto& b = *this->b;
  const Bytes data = conformance::Pattern(2 * 1024 * 1024 + 41, 4);
  const std::span<const uint8_t> d(data);
  // A pack as the writer hands it over: magic, blocks, an empty part, footer.
  const std::vector<std::span<const uint8_t>> parts{d.first(4), d.subspan(4, 1024 * 1024), d.subspan(4, 0),
                                                    d.subspan(4 + 1024 * 1024, 1024 * 1024 - 4), d.last(41)};
  ASSERT_TRUE(b.CreateParts("packs/4e/parts", parts));
  auto r = b.ReadFile("packs/4e/parts");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r == data) << "the parts one after the other";
  QV_EXPECT_SENTINEL(b.CreateParts("packs/4e/parts", parts), ErrFileExists);
  ASSERT_TRUE(b.CreateParts("conf/noparts", {}));
  auto e = b.Stat("conf/noparts");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Size, 0);
}

TYPED_TEST_P(BackendConformance, CreateNeverReplaces) {
  auto& b = *this->b;
  const Bytes first = conformance::Pattern(1000, 2), second = conformance::Pattern(2000, 3);
  ASSERT_TRUE(b.Create("locks/x", first));
  QV_EXPECT_SENTINEL(b.Create("locks/x", second), ErrFileExists);
  QV_EXPECT_SENTINEL(this->fixture.Open()->Create("locks/x", second), ErrFileExists);
  auto r = b.ReadFile("locks/x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == first) << "the stored object stays as it was";
  auto st = b.Stat("locks/x");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 1000);
}

TYPED_TEST_P(BackendConformance, SimultaneousCreatesOneWinner) {
  if constexpr (requires { TypeParam::kAtomicCreate; }) {
    if (!TypeParam::kAtomicCreate) GTEST_SKIP() << "this store cannot make simultaneous creates exclusive";
  }
  constexpr int kThreads = 8, kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "index/race" + std::to_string(round);
    std::atomic<int> wins{0}, exists{0}, other{0};
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        auto be = this->fixture.Open();
        Bytes data = conformance::Pattern(4096 + t, static_cast<uint32_t>(t));
        auto s = be->Create(name, data);
        if (s) {
          wins++;
        } else if (s.error().IsExactly(ErrFileExists)) {
          exists++;
        } else {
          other++;
        }
      });
    }
    ts.clear();
    EXPECT_EQ(wins.load(), 1) << name;
    EXPECT_EQ(exists.load(), kThreads - 1) << name;
    EXPECT_EQ(other.load(), 0) << name;
    auto r = this->b->ReadFile(name);
    ASSERT_TRUE(r);
    int len = static_cast<int>(r->size()) - 4096;
    ASSERT_GE(len, 0);
    ASSERT_LT(len, kThreads);
    EXPECT_TRUE(*r == conformance::Pattern(4096 + len, static_cast<uint32_t>(len))) << "one writer's whole bytes";
  }
}

TYPED_TEST_P(BackendConformance, ListOneLevel) {
  auto& b = *this->b;
  ASSERT_TRUE(b.Create("packs/00/aa", Bytes(3, 1)));
  ASSERT_TRUE(b.Create("packs/00/bb", Bytes(5, 2)));
  ASSERT_TRUE(b.Create("packs/00/deeper/cc", Bytes(1, 3)));
  ASSERT_TRUE(b.Create("packs/01/dd", Bytes(1, 4)));
  ASSERT_TRUE(b.Create("packsx", Bytes(1, 5)));

  auto l = b.List("packs/00");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(conformance::Names(*l), (std::vector<std::string>{"packs/00/aa", "packs/00/bb"}));
  for (const auto& e : *l) {
    auto st = b.Stat(e.Name);
    ASSERT_TRUE(st);
    EXPECT_EQ(e.Size, st->Size) << e.Name;
    EXPECT_EQ(e.Size, e.Name == "packs/00/aa" ? 3 : 5);
  }
  auto onlySub = b.List("packs");
  ASSERT_TRUE(onlySub) << onlySub.error().Message();
  EXPECT_TRUE(onlySub->empty()) << "a folder holding only folders lists as empty";
  auto none = b.List("nowhere/at/all");
  ASSERT_TRUE(none) << "a missing folder is no error";
  EXPECT_TRUE(none->empty());
}

TYPED_TEST_P(BackendConformance, ReadAtRanges) {
  auto& b = *this->b;
  const Bytes data = conformance::Pattern(10000, 7);
  ASSERT_TRUE(b.Create("packs/ab/p", data));
  Bytes buf(100);
  ASSERT_TRUE(b.ReadAt("packs/ab/p", buf, 1234));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 1234));
  ASSERT_TRUE(b.ReadAt("packs/ab/p", buf, 10000 - 100)) << "a range ending exactly at the end";
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.end() - 100));
  Bytes empty;
  EXPECT_TRUE(b.ReadAt("packs/ab/p", empty, 10000));

  // Any range passing the end fails as a short object, never a short
  // success nor a storage failure that would be worth a retry.
  QV_EXPECT_SENTINEL(b.ReadAt("packs/ab/p", buf, 10000 - 99), ErrFileShort);
  QV_EXPECT_SENTINEL(b.ReadAt("packs/ab/p", buf, 20000), ErrFileShort);
  QV_EXPECT_SENTINEL(b.ReadAt("packs/ab/p", buf, -1), ErrFileShort);
  QV_EXPECT_SENTINEL(b.ReadAt("packs/ab/missing", buf, 0), ErrFileNotFound);
}

TYPED_TEST_P(BackendConformance, MissingObjects) {
  auto& b = *this->b;
  QV_EXPECT_SENTINEL(b.ReadFile("conf/none"), ErrFileNotFound);
  QV_EXPECT_SENTINEL(b.Stat("conf/none"), ErrFileNotFound);
  QV_EXPECT_SENTINEL(b.ReadFile("nofolder/none"), ErrFileNotFound);
  if (b.CanRemove()) QV_EXPECT_SENTINEL(b.Remove("conf/none"), ErrFileNotFound);
}

TYPED_TEST_P(BackendConformance, RemoveRules) {
  auto& b = *this->b;
  ASSERT_TRUE(b.Create("pins/p1", Bytes(10, 1)));
  EXPECT_EQ(b.CanRemove(), TypeParam::kRemovable);
  if (TypeParam::kRemovable) {
    ASSERT_TRUE(b.Remove("pins/p1"));
    QV_EXPECT_SENTINEL(b.Stat("pins/p1"), ErrFileNotFound);
    QV_EXPECT_SENTINEL(b.Remove("pins/p1"), ErrFileNotFound);
    auto l = b.List("pins");
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
    ASSERT_TRUE(b.Create("pins/p1", Bytes(2, 9))) << "a removed name can be created again";
  } else {
    QV_EXPECT_SENTINEL(b.Remove("pins/p1"), ErrNotPermitted);
    QV_EXPECT_SENTINEL(b.Remove("pins/none"), ErrNotPermitted);
    EXPECT_TRUE(b.Stat("pins/p1"));
  }
  if constexpr (requires(TypeParam f) { f.OpenNoRemove(); }) {
    auto nr = this->fixture.OpenNoRemove();
    EXPECT_FALSE(nr->CanRemove());
    QV_EXPECT_SENTINEL(nr->Remove("pins/p1"), ErrNotPermitted);
    QV_EXPECT_SENTINEL(nr->Remove("pins/never-there"), ErrNotPermitted);
    EXPECT_TRUE(b.Stat("pins/p1")) << "a forbidden removal leaves the object";
  }
}

// Temporaries of creates that never finished go once older than the
// cut-off; objects never do, however old.
TYPED_TEST_P(BackendConformance, RemoveTemporariesLeavesObjects) {
  using namespace std::chrono_literals;
  auto& b = *this->b;
  const Bytes data = conformance::Pattern(1000, 3);
  ASSERT_TRUE(b.Create("packs/3f/a", data));
  auto st = b.Stat("packs/3f/a");
  ASSERT_TRUE(st) << st.error().Message();
  const TimePoint now = st->ModTime;  // the storage's clock
  constexpr bool kPlants = requires(TypeParam& f) { f.PlantTemporary(std::string(), TimePoint()); };
  std::string stale, fresh;
  if constexpr (kPlants) {
    stale = this->fixture.PlantTemporary("packs/3f", now - 48h);
    fresh = this->fixture.PlantTemporary("packs/3f", now - 1h);
  }
  auto objectsIntact = [&] {
    auto l = b.List("packs/3f");
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(conformance::Names(*l), std::vector<std::string>{"packs/3f/a"}) << "temporaries are never listed";
    auto r = b.ReadFile("packs/3f/a");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, data);
  };
  auto swept = b.RemoveTemporaries("packs/3f", now - 24h);
  if (!TypeParam::kRemovable) {
    if (!swept) {
      EXPECT_TRUE(swept.error().IsExactly(ErrNotPermitted)) << swept.error().Message();
    }
    if (kPlants) {
      EXPECT_TRUE(std::filesystem::exists(stale)) << "a storage that may not remove keeps them";
    }
    objectsIntact();
    return;
  }
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(*swept, kPlants ? 1 : 0);
  if (kPlants) {
    EXPECT_FALSE(std::filesystem::exists(stale)) << "older than the cut-off";
    EXPECT_TRUE(std::filesystem::exists(fresh)) << "a create that may still be running";
  }
  objectsIntact();
  swept = b.RemoveTemporaries("packs/3f", now + 24h * 365);
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(*swept, kPlants ? 1 : 0);
  objectsIntact();
  swept = b.RemoveTemporaries("packs/never-made", now);
  ASSERT_TRUE(swept) << "a folder never made holds none: " << swept.error().Message();
  EXPECT_EQ(*swept, 0);
}

TYPED_TEST_P(BackendConformance, ConcurrentMixedUse) {
  constexpr int kThreads = 8, kPer = 25;
  std::vector<std::jthread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        std::string name = "index/t" + std::to_string(t) + "-" + std::to_string(i);
        Bytes data = conformance::Pattern(100 + i, static_cast<uint32_t>(t * 1000 + i));
        if (!this->b->Create(name, data)) failures++;
        auto r = this->b->ReadFile(name);
        if (!r || *r != data) failures++;
        Bytes part(50);
        if (!this->b->ReadAt(name, part, 50) || !std::equal(part.begin(), part.end(), data.begin() + 50)) failures++;
        if (!this->b->List("index")) failures++;
      }
    });
  }
  ts.clear();
  EXPECT_EQ(failures.load(), 0);
  auto l = this->b->List("index");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), static_cast<size_t>(kThreads * kPer));
}

// A storage that takes creates at once (ConcurrentCreates) takes pack-like
// creates from several tasks, each on a backend of its own that has made no
// folder yet: into one fan-out folder all share, into a folder of each
// task's own and into folders several tasks make at the same moment. Each
// lands once, whole, under its own name; a create of a taken name fails
// with ErrFileExists and leaves the object and the others as they were.
TYPED_TEST_P(BackendConformance, ConcurrentCreatesIntoFanOutFolders) {
  if (!this->b->ConcurrentCreates()) GTEST_SKIP() << "creates take turns on this storage";
  constexpr int kThreads = 8, kPer = 12;
  const Bytes taken = conformance::Pattern(300, 99);
  ASSERT_TRUE(this->b->Create("packs/00/taken", taken));
  auto folderOf = [](int t, int i) {
    switch (i % 3) {
      case 0: return std::string("packs/00");                    // one for all
      case 1: return "packs/1" + std::to_string(t);              // each its own
      default: return "packs/2" + std::to_string(i % 4);         // made at once
    }
  };
  auto dataOf = [](int t, int i) {
    return conformance::Pattern(20000 + static_cast<size_t>(t * 97 + i), static_cast<uint32_t>(t * 1000 + i));
  };
  std::atomic<int> failures{0}, exists{0};
  std::atomic<int> ready{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto be = this->fixture.Open();
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPer; ++i) {
        Bytes data = dataOf(t, i);
        std::span<const uint8_t> all(data);
        // Three parts, as a pack goes: start, body, footer.
        const std::span<const uint8_t> parts[] = {all.first(7), all.subspan(7, all.size() - 107), all.last(100)};
        std::string name = folderOf(t, i) + "/t" + std::to_string(t) + "-" + std::to_string(i);
        if (!be->CreateParts(name, parts)) failures++;
        if (i == kPer / 2) {
          auto again = be->Create("packs/00/taken", data);
          if (!again && again.error().IsExactly(ErrFileExists)) exists++;
        }
      }
    });
  }
  ts.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(exists.load(), kThreads) << "every create of the taken name is refused as existing";
  std::map<std::string, std::vector<std::string>> want;
  want["packs/00"].push_back("packs/00/taken");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPer; ++i) {
      std::string name = folderOf(t, i) + "/t" + std::to_string(t) + "-" + std::to_string(i);
      want[folderOf(t, i)].push_back(name);
      auto r = this->b->ReadFile(name);
      ASSERT_TRUE(r) << name;
      EXPECT_TRUE(*r == dataOf(t, i)) << name << " holds its own bytes whole";
    }
  }
  for (auto& [folder, names] : want) {
    std::sort(names.begin(), names.end());
    auto l = this->b->List(folder);
    ASSERT_TRUE(l) << folder;
    EXPECT_EQ(conformance::Names(*l), names) << folder << ": each object once, nothing else";
  }
  auto kept = this->b->ReadFile("packs/00/taken");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == taken);
}

REGISTER_TYPED_TEST_SUITE_P(BackendConformance, CreateThenReadBack, CreatePartsIsOneObject, CreateNeverReplaces,
                            SimultaneousCreatesOneWinner, ListOneLevel, ReadAtRanges, MissingObjects, RemoveRules,
                            RemoveTemporariesLeavesObjects,
                            ConcurrentMixedUse, ConcurrentCreatesIntoFanOutFolders);

}  // namespace quorvane::imagerepo
