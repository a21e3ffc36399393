/*
 * Drives the space cache with a measurement the test can hold back and a clock it moves by hand,
 * so the stages of a refresh can be observed. Letting one answer through and then calling Settle
 * brings the running refresh to its end before the next expectation. The last test also asks the
 * real file system about a temporary folder.
 */
#include "internal/console/due/space.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/file.h"
#include "internal/console/settings/config.h"

namespace quorvane::due {

using settings::Config;

namespace {

using namespace std::chrono;

Config at(std::string type, std::string path) {
  Config c;
  c.target = base::OrderedJson{{"type", type}, {"path", path}};
  return c;
}

// A measurement that waits until the test lets it answer.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts answers still to be given, so a let() before the measurement starts is not lost.
  int open = 0;
  int asked = 0;
  bool fail = false;
  std::vector<std::string> paths;
  base::Result<FreeBytes> measure(const archive::Target& t) {
    std::unique_lock l(mu);
    asked++;
    paths.push_back(t.Path);
    cv.wait(l, [&] { return open > 0; });
    open--;
    if (fail) return base::Failf("share not reachable");
    return FreeBytes{.free = 100, .total = 1000};
  }
  void let() {
    std::lock_guard l(mu);
    open++;
    cv.notify_all();
  }
};

TEST(SpaceCache, RefreshesInTheBackgroundAndNeverWaits) {
  Gate g;
  base::FakeClock clock;
  // Declared after the gate and the clock, which its task uses, so the cache and its waiting
  // destructor go first.
  SpaceCache cache([&](const archive::Target& t) { return g.measure(t); }, clock);
  Config d = at("local", "D:\\Sicherung");
  EXPECT_FALSE(cache.spaceOf(d)) << "none before the first refresh has ended";
  EXPECT_FALSE(cache.spaceOf(d)) << "one refresh at a time";
  g.let();
  cache.Settle();
  auto first = cache.spaceOf(d);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->free, 100u);
  EXPECT_EQ(first->at, clock.Now());
  EXPECT_EQ(g.asked, 1);

  // Within 300 seconds the measurement stands; after them a refresh runs,
  // and a failed one keeps the older measurement.
  clock.Advance(seconds(300));
  // At exactly 300 seconds nothing is started; the limit must be passed, which the extra second
  // below does.
  EXPECT_EQ(cache.spaceOf(d), first);
  EXPECT_EQ(g.asked, 1);
  clock.Advance(seconds(1));
  g.fail = true;
  g.let();
  EXPECT_EQ(cache.spaceOf(d), first);
  cache.Settle();
  EXPECT_EQ(g.asked, 2);
  g.let();
  EXPECT_EQ(cache.spaceOf(d), first) << "still old: tried again";
  cache.Settle();
  EXPECT_EQ(g.asked, 3);

  // Another target drops the measurement at once; a refresh of the old
  // path that ends afterwards is not stored.
  g.fail = false;
  clock.Advance(seconds(400));
  EXPECT_EQ(cache.spaceOf(d), first);  // starts a refresh of D:
  // The refresh of D: still holds the one slot, so this call clears the measurement but starts
  // nothing; the first refresh of E: begins with the call after Settle.
  EXPECT_FALSE(cache.spaceOf(at("local", "E:\\Neu")));
  g.let();
  cache.Settle();
  EXPECT_FALSE(cache.spaceOf(at("local", "E:\\Neu"))) << "the refresh of D: was dropped";
  g.let();
  cache.Settle();
  EXPECT_TRUE(cache.spaceOf(at("local", "E:\\Neu")));
  EXPECT_EQ(g.paths.back(), "E:\\Neu");
}

TEST(SpaceCache, OnlyFoldersAndSharesHaveSpace) {
  Gate g;
  SpaceCache cache([&](const archive::Target& t) { return g.measure(t); });
  // These types are turned away before the measurement is reached; otherwise the closed gate would
  // keep the cache's destructor waiting.
  for (auto type : {"sftp", "s3", "webdav", ""}) EXPECT_FALSE(cache.spaceOf(at(type, "/x"))) << type;
  EXPECT_EQ(g.asked, 0);
  EXPECT_FALSE(freeSpace([] {
    archive::Target t;
    t.Type = "sftp";
    return t;
  }()));
  auto dir = base::MakeTempDir("qvspace");
  ASSERT_TRUE(dir);
  archive::Target local;
  local.Type = "local";
  local.Path = *dir;
  auto f = freeSpace(local);
  ASSERT_TRUE(f);
  EXPECT_GT(f->total, 0u);
  EXPECT_LE(f->free, f->total);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace quorvane::due
