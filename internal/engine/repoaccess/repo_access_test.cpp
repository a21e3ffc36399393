/*
 * Tests the retrying backend, the cache key, the key set and the mapping of repository errors, all
 * over in-memory stores. The retry tests share one pattern: a fixture's opener gives a new flaky
 * backend over the same memory at each open, and a countdown sets how many of the next reads fail.
 * Pauses are read from a fake clock, and reopenings and releases from counters. The countdown is
 * set after the first open, just before the reads it is meant for. A fixture must be declared
 * before the backend that uses it, since that backend holds pointers into it until destroyed.
 */
#include "internal/engine/repoaccess/repo_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "imagerepo/mem.h"
#include "imagerepo/wrappers.h"
#include "internal/archive/mem_store.h"
#include "internal/engine/repoaccess/paced_backend.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane::protocol;


namespace quorvane::repoaccess {
namespace {

using imagerepo::Backend;

// A backend over a shared Mem whose reads fail while `failures` is above 0,
// with `error` when one is given. It counts its own closing, which happens
// when its last user lets go.
struct Flaky : Backend {
  std::shared_ptr<imagerepo::Mem> mem;
  // The counters and the error are borrowed from the fixture, so they run on across reopenings
  // while single backends come and go.
  std::atomic<int>* failures;
  std::atomic<int>* closed;
  std::atomic<int>* activeReads;
  const std::optional<base::Error>* error;
  Flaky(std::shared_ptr<imagerepo::Mem> m, std::atomic<int>* f, std::atomic<int>* c, std::atomic<int>* a,
        const std::optional<base::Error>* e)
      : mem(std::move(m)), failures(f), closed(c), activeReads(a), error(e) {}
  ~Flaky() override { (*closed)++; }
  // Reads the fixture's error at the time of the call, so a test may set it before or after
  // opening. Without one the failure is a plain connection error, which the retrying backend does
  // not take as final.
  base::Status fail() { return *error ? base::Fail(**error) : base::Failf("net: connection reset"); }
  bool CanRemove() override { return true; }
  base::Status Create(std::string_view n, std::span<const uint8_t> d) override { return mem->Create(n, d); }
  base::Result<std::vector<imagerepo::Entry>> List(std::string_view f) override {
    // fetch_sub gives the value before the subtraction: a count of 1 fails this read and leaves 0,
    // and the next read succeeds. The count goes below 0 on further reads, so a test sets it
    // afresh instead of adding to it.
    if (failures->fetch_sub(1) > 0) return base::Fail(fail().error());
    return mem->List(f);
  }
  base::Status ReadAt(std::string_view n, std::span<uint8_t> b, int64_t o) override {
    (*activeReads)++;
    // Real time, not the fake clock's: it keeps a read under way long enough for another thread to
    // replace the backend meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = failures->fetch_sub(1) > 0 ? fail() : mem->ReadAt(n, b, o);
    (*activeReads)--;
    return s;
  }
  base::Result<base::Bytes> ReadFile(std::string_view n) override {
    if (failures->fetch_sub(1) > 0) return base::Fail(fail().error());
    return mem->ReadFile(n);
  }
  base::Status Remove(std::string_view n) override { return mem->Remove(n); }
  base::Result<imagerepo::Entry> Stat(std::string_view n) override {
    if (failures->fetch_sub(1) > 0) return base::Fail(fail().error());
    return mem->Stat(n);
  }
};

struct Fixture {
  std::shared_ptr<imagerepo::Mem> mem = imagerepo::NewMem();
  std::atomic<int> failures{0}, closed{0}, opens{0}, active{0};
  std::optional<base::Error> error;
  base::FakeClock clock;
  // With auto-advance a pause moves the fake clock on instead of waiting for a test to do it, so
  // two minutes of patience cost no real time.
  Fixture() { clock.SetAutoAdvance(true); }
  OpenFunction opener() {
    return [this]() -> base::Result<std::shared_ptr<Backend>> {
      opens++;
      return std::make_shared<Flaky>(mem, &failures, &closed, &active, &error);
    };
  }
};

TEST(Resilient, ReadsRetryWithDoublingPausesAndReopen) {
  Fixture f;
  ASSERT_TRUE(f.mem->Create("a", imagerepo::AsBytes("hello")));
  auto r = ResilientBackend::newResilientWith(f.opener(), true, f.clock);
  ASSERT_TRUE(r);
  f.failures = 3;
  auto start = f.clock.Now();
  auto got = (*r)->ReadFile("a");
  ASSERT_TRUE(got) << got.error().Message();
  // Reads fail at 0, 1 and 3 s and the fourth succeeds at 7 s. The reopening comes after each
  // pause, at the start of the next attempt.
  EXPECT_EQ(f.clock.Now() - start, std::chrono::seconds(1 + 2 + 4));
  EXPECT_EQ(f.opens, 4);  // the first open and three reopenings
  EXPECT_EQ(f.closed, 3);  // each replaced backend closed once no call used it
}

TEST(Resilient, MissingObjectsAnswerAtOnceAndWritesAreNotRepeated) {
  Fixture f;
  auto r = *ResilientBackend::newResilientWith(f.opener(), false, f.clock);
  auto start = f.clock.Now();
  auto st = r->Stat("missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsExactly(imagerepo::ErrFileNotFound));
  EXPECT_EQ(f.clock.Now(), start);
  EXPECT_FALSE(r->CanRemove());
  ASSERT_TRUE(r->Create("x", imagerepo::AsBytes("1")));
  // Create goes straight to the current backend without the retry loop, so the refusal of the
  // second write reaches the caller and the target is not reopened.
  auto again = r->Create("x", imagerepo::AsBytes("2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(imagerepo::ErrFileExists));
  EXPECT_EQ(f.opens, 1);
}

// Answers about the object itself come back at once, without pauses or a
// reopening of the target: trying again would only give the same.
TEST(Resilient, FinalAnswersComeAtOnce) {
  struct Case {
    const char* name;
    base::Error err;
  } cases[] = {
      {"missing", imagerepo::ErrFileNotFound},
      {"not permitted", imagerepo::ErrNotPermitted},
      {"cut short", imagerepo::ErrFileShort},
      {"invalid path", archive::SafeRel("../x").error()},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.error = c.err;
    auto r = *ResilientBackend::newResilientWith(f.opener(), true, f.clock);
    // Far more failures than the four reads below use up, so a read that was wrongly retried would
    // fail again and show up in the clock and in the opens.
    f.failures = 1000;
    auto start = f.clock.Now();
    uint8_t buf[4];
    auto read = r->ReadAt("a", buf, 0);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Message(), c.err.Message()) << c.name;
    EXPECT_FALSE(r->ReadFile("a")) << c.name;
    EXPECT_FALSE(r->Stat("a")) << c.name;
    EXPECT_FALSE(r->List("x")) << c.name;
    EXPECT_EQ(f.clock.Now(), start) << c.name << ": no pause";
    EXPECT_EQ(f.opens, 1) << c.name << ": no reopening";
  }
}

// The store-side backend over a store whose object was cut: the range past
// its end is a short file at once, and the missing blocks can be told apart
// from an unreachable target.
TEST(Resilient, ACutObjectAtTheStoreIsAShortFileAtOnce) {
  archive::MemStore root;
  ASSERT_TRUE(repobackend::NewBackend(root.Share(), true)->Create("packs/p", imagerepo::AsBytes("0123456789")));
  std::atomic<int> opens{0};
  base::FakeClock clock;
  clock.SetAutoAdvance(true);
  OpenFunction open = [&]() -> base::Result<std::shared_ptr<Backend>> {
    opens++;
    return std::shared_ptr<Backend>(repobackend::NewBackend(root.Share(), true));
  };
  auto r = *ResilientBackend::newResilientWith(open, true, clock);
  auto start = clock.Now();
  uint8_t buf[4];
  // Bytes 8 to 11 are asked of a 10-byte object, so the range runs 2 bytes past its end.
  auto cut = r->ReadAt("packs/p", buf, 8);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().IsExactly(imagerepo::ErrFileShort)) << cut.error().Message();
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(opens, 1);
  // Bytes 6 to 9 end exactly at the object's end, which is still a full read.
  ASSERT_TRUE(r->ReadAt("packs/p", buf, 6));
}

TEST(Resilient, GivesUpAfterItsPatienceWithTheLastError) {
  Fixture f;
  auto r = *ResilientBackend::newResilientWith(f.opener(), true, f.clock);
  f.failures = 1000;
  auto start = f.clock.Now();
  auto got = r->List("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "net: connection reset");
  // The pauses are 1, 2, 4 and 8 s, then 16 s each, so reads fail at 31, 47 and so on up to 111 s,
  // still within the 120 s. The next one, at 127 s, is past the deadline and its error is
  // returned. The deadline is checked only after a failed read, so the wait can overshoot by up to
  // one pause of 16 s.
  auto waited = f.clock.Now() - start;
  EXPECT_GE(waited, std::chrono::seconds(120));
  EXPECT_LE(waited, std::chrono::seconds(120 + 16));
}

TEST(Resilient, FirstOpenFailureIsReturnedAsIs) {
  // The first open is made once and outside the retry loop, so the default real clock causes no
  // wait here.
  auto r = ResilientBackend::newResilientWith(
      []() -> base::Result<std::shared_ptr<Backend>> {
        return base::Fail(base::Error::Coded(CodeAuth, "login refused", false));
      },
      true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "target_auth");
  EXPECT_FALSE(r.error().Retryable());
}

TEST(Resilient, TasksFailingOnOneBackendCauseOneReopening) {
  Fixture f;
  // The clock must stand still here: with auto-advance one reader could pause, reopen and read
  // again before the other had failed, and the two failures would then fall on different backends.
  f.clock.SetAutoAdvance(false);
  ASSERT_TRUE(f.mem->Create("a", imagerepo::AsBytes("0123456789")));
  auto r = *ResilientBackend::newResilientWith(f.opener(), true, f.clock);
  // One failure for each reader: whoever fails sleeps until the clock is advanced and cannot take
  // the second one too.
  f.failures = 2;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; i++) {
    readers.emplace_back([&] {
      uint8_t buf[4];
      EXPECT_TRUE(r->ReadAt("a", buf, 2));
    });
  }
  f.clock.WaitForSleepers(2);  // both failed on the first backend and wait
  f.clock.Advance(std::chrono::seconds(1));
  readers.clear();
  // Both readers failed on generation 1. The first to wake reopens and makes it 2; the other sees
  // that its generation is no longer current and uses the new backend.
  EXPECT_EQ(f.opens, 2);
}

TEST(Resilient, AReplacedBackendStaysOpenUnderARunningRead) {
  Fixture f;
  ASSERT_TRUE(f.mem->Create("a", imagerepo::AsBytes("0123456789")));
  auto r = *ResilientBackend::newResilientWith(f.opener(), true, f.clock);
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    uint8_t buf[4];
    while (!stop) (void)r->ReadAt("a", buf, 0);
  });
  // Replace the backend many times while reads run: none may close under one.
  for (int i = 0; i < 50; i++) {
    // Either thread may take this failure, and the one that does reopens the target while the
    // other may still be reading from the old backend.
    f.failures = 1;
    uint8_t buf[2];
    (void)r->ReadAt("a", buf, 0);
  }
  stop = true;
  // The reader must be finished before the counts are compared, as a read under way holds a
  // reference that delays the closing of its backend.
  reader.join();
  r->close();
  // close() drops the last reference, so each backend that was opened must have been closed
  // exactly once by now.
  EXPECT_EQ(f.closed.load(), f.opens.load());
}

TEST(RepoAccess, CacheKeyDependsOnlyOnTypeHostPathAndUser) {
  auto k = cacheKey("sftp", "nas", "/backup", "anna");
  // Six bytes of the digest, two hexadecimal digits each.
  EXPECT_EQ(k.size(), 12u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k, cacheKey("local", "nas", "/backup", "anna"));
  EXPECT_NE(k, cacheKey("sftp", "nas2", "/backup", "anna"));
  EXPECT_NE(k, cacheKey("sftp", "nas", "/backup2", "anna"));
  EXPECT_NE(k, cacheKey("sftp", "nas", "/backup", "bert"));
  // the zero byte between the fields keeps "ab"+"c" apart from "a"+"bc"
  EXPECT_NE(cacheKey("sftp", "ab", "c", ""), cacheKey("sftp", "a", "bc", ""));
}

TEST(RepoAccess, KeysForIsStableAndDependsOnTheText) {
  auto a = *keysFor("secret");
  auto b = *keysFor("secret");
  auto c = *keysFor("secret2");
  EXPECT_EQ(a->Version, 1u);
  EXPECT_EQ(a->data, b->data);
  EXPECT_NE(a->data, c->data);
}

// Whether the backup's packs may be stored at once is the store's to say,
// through every layer a backup puts over it; a closed chain says no.
TEST(RepoAccess, ConcurrentCreatesReachThroughTheBackendChain) {
  for (bool concurrentStore : {true, false}) {
    SCOPED_TRACE(concurrentStore ? "store of creates at once" : "store of one create at a time");
    Fixture f;
    OpenFunction open = [&]() -> base::Result<std::shared_ptr<Backend>> {
      // Flaky does not override ConcurrentCreates, so the answer is the default of the Backend
      // base class.
      if (!concurrentStore) return std::make_shared<Flaky>(f.mem, &f.failures, &f.closed, &f.active, &f.error);
      return std::shared_ptr<Backend>(repobackend::NewBackend(std::make_unique<archive::MemStore>(), true));
    };
    auto r = ResilientBackend::newResilientWith(open, true, f.clock);
    ASSERT_TRUE(r);
    std::string cache = *base::MakeTempDir("qv-chain-cache-");
    std::shared_ptr<Backend> outer = std::make_shared<imagerepo::PrefixBackend>(*r, "image/");
    outer = std::make_shared<imagerepo::CachedBackend>(outer, cache);
    auto paced = std::make_shared<PacedBackend>(outer, 1 << 20);
    EXPECT_EQ(paced->ConcurrentCreates(), concurrentStore);
    (*r)->close();
    // The layers above still hold the retrying backend, but it has no current backend left to ask
    // and answers false.
    EXPECT_FALSE(paced->ConcurrentCreates());
    std::filesystem::remove_all(cache);
  }
}

TEST(RepoAccess, RepoFailureByIdentity) {
  struct Case {
    base::Error err;
    std::string code;
    bool retryable;
  } cases[] = {
      {imagerepo::ErrLocked, "target_busy", true},
      {imagerepo::ErrChanged, "target_busy", true},
      {imagerepo::ErrOtherDevice, "invalid_params", false},
      {imagerepo::ErrDamaged, "target_unreachable", true},
      {base::Error(imagerepo::ErrLocked).Wrap("lock"), "target_unreachable", true},
  };
  // The error must be the very one compared with: ErrLocked alone means busy, but wrapped in
  // "lock" it falls through to unreachable, as does ErrDamaged, which has no case of its own. The
  // message is kept in each case.
  for (auto& c : cases) {
    auto f = repoFailure(c.err);
    EXPECT_EQ(f.Code(), c.code) << c.err.Message();
    EXPECT_EQ(f.Retryable(), c.retryable);
    EXPECT_EQ(f.Message(), c.err.Message());
  }
}

}  // namespace
}  // namespace quorvane::repoaccess
