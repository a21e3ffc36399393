// list, verify, delete and prune through the real plugin binary against a
// repository written by the repository's own writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "internal/base/file.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/repo_fixture.h"

namespace quorvane::testing {
namespace {

// The fixture seals its points with this text and the requests send it as encryption.key, so the
// two must stay equal or the plugin could not open what the fixture wrote.
const std::string kKey = "backup-key-text";
const std::string kDevice = "device-1";

base::Json request(const std::string& op, base::Json params) {
  return {{"type", "request"}, {"v", 1}, {"op", op}, {"params", std::move(params)}};
}

// A repository at a local target. Nothing is written until write is called, so an untouched
// fixture also serves as a target without a repository. The order of the members matters: repo is
// built from t, which must therefore be declared first.
struct RepoWithPoints {
  LocalTarget t = LocalTarget::Make();
  std::string repo = t.folder + "/image";
  std::shared_ptr<const imagerepo::Keys> keys = *repoaccess::keysFor(kKey);
  PluginRunOptions opts;
  RepoWithPoints() { opts.env = t.Env(); }
  void write(const std::string& point, const std::string& data, const std::string& info = "{}") {
    WritePoint(repo, keys, kDevice, point, data, info);
  }
};

TEST(PointOps, ListAtATargetWithoutRepositoryAnswersNoItems) {
  RepoWithPoints r;
  auto a = RunPlugin(request("list", {{"target", r.t.Target()}, {"encryption", {{"key", kKey}}}}), r.opts);
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["ok"], true) << a.result.dump();
  EXPECT_EQ(a.result["data"], base::Json::object());
  EXPECT_TRUE(a.OfType("item").empty());
}

TEST(PointOps, ListWithoutKeyGivesTheShortForm) {
  RepoWithPoints r;
  for (auto p : {"p1", "p2", "p3"}) r.write(p, std::string(100000, p[1]));
  auto a = RunPlugin(request("list", {{"target", r.t.Target()}}), r.opts);
  ASSERT_EQ(a.problem, "");
  auto items = a.OfType("item");
  ASSERT_EQ(items.size(), 3u);
  for (auto& it : items) {
    auto& d = it["data"];
    EXPECT_EQ(d.size(), 4u) << d.dump();
    EXPECT_EQ(d["kind"], "snapshot");
    EXPECT_EQ(d["encrypted"], true);
    std::string created = d["created_at"];
    // YYYY-MM-DDThh:mm:ssZ has 10 + 1 + 8 + 1 = 20 characters, so fractions of a second or a
    // numeric offset would fail here.
    EXPECT_EQ(created.size(), 20u);
    EXPECT_EQ(created.back(), 'Z');
  }
}

TEST(PointOps, ListWithKeyGivesSummariesAndWarnsOfAPointItCannotOpen) {
  RepoWithPoints r;
  std::string info = R"({"sources":["disk0"],"sourceBytes":123456,"consistency":"vss","content":"files",)"
                     R"("files":{"files":3,"bytes":99,"online":0,"links":2},"job":{"id":"image"}})";
  r.write("p1", std::string(200000, 'a'), info);
  r.write("p2", "not json at all", "not json");
  // A point sealed under another key cannot be opened with this one.
  WritePoint(r.repo, *repoaccess::keysFor("other key"), kDevice, "p3", "xyz");
  base::Json params = {{"target", r.t.Target()}, {"encryption", {{"key", kKey}}}, {"state_dir", r.t.dir + "/state"}};
  auto a = RunPlugin(request("list", params), r.opts);
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["ok"], true) << a.result.dump();
  auto items = a.OfType("item");
  // Three points were written, but p3 becomes a log line instead of an item, and the request as a
  // whole still succeeds.
  ASSERT_EQ(items.size(), 2u);
  auto& s = items[0]["data"];
  EXPECT_EQ(s["id"], "p1");
  EXPECT_EQ(s["sources"], base::Json::array({"disk0"}));
  EXPECT_EQ(s["source_bytes"], 123456);
  EXPECT_EQ(s["encrypted"], true);
  EXPECT_EQ(s["verified"], false);
  EXPECT_EQ(s["provider_ref"], (base::Json{{"consistency", "vss"}, {"format", 1}}));
  EXPECT_EQ(s["content"], "files");
  EXPECT_EQ(s["job"], (base::Json{{"id", "image"}}));
  // The description has "online":0 and this count leaves it out: the zero is dropped, not answered
  // as 0.
  EXPECT_EQ(s["file_count"], (base::Json{{"files", 3}, {"bytes", 99}, {"links", 2}}));
  EXPECT_GT(s["stored_bytes"].get<int64_t>(), 0);
  auto& bad = items[1]["data"];  // undecodable description: empty values
  EXPECT_EQ(bad["id"], "p2");
  EXPECT_EQ(bad["sources"], base::Json::array());
  EXPECT_EQ(bad["source_bytes"], 0);
  EXPECT_FALSE(bad.contains("content") || bad.contains("job") || bad.contains("file_count"));
  auto logs = a.OfType("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "warn");
  // rfind with position 0 can match at the start alone, so a result of 0 means the message begins
  // with this text; the cause after it is left open.
  EXPECT_EQ(logs[0]["message"].get<std::string>().rfind("point p3 cannot be read: ", 0), 0u) << logs[0].dump();
  // A list reads manifests only: it loads no index, so it fills no cache.
  EXPECT_FALSE(base::PathExists(r.t.dir + "/state/cache-" + repoaccess::cacheKey("local", "", "D:\\Sicherung", "")));
}

TEST(PointOps, ListFailuresComeFromTheTarget) {
  RepoWithPoints r;
  auto t = r.t.Target();
  t["path"] = "relative\\path";
  auto a = RunPlugin(request("list", {{"target", t}}), r.opts);
  EXPECT_EQ(a.result["error"]["code"], "invalid_params");
  auto b = RunPlugin(request("list", {{"target", "not a record"}}), r.opts);
  EXPECT_EQ(b.result["error"]["message"], "the parameters cannot be read");
}

// Incompressible bytes, so each block is stored as its own bytes.
std::string randomData(size_t n, unsigned seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same bytes in each run
  // and a failure can be repeated; each 32-bit draw is cut to its low byte.
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().rfind(".qv-tmp-", 0) != 0) out.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

base::Json withKey(const RepoWithPoints& r) {
  return {{"target", r.t.Target()}, {"encryption", {{"key", kKey}}}, {"state_dir", r.t.dir + "/state"}};
}

// Writes the point "good", then `second`; answers the pack the second
// backup added, which holds only the second point's blocks.
std::string twoPointsAndThePackOfTheSecond(RepoWithPoints& r, const std::string& second) {
  r.write("good", randomData(300000, 1));
  auto first = filesUnder(r.repo + "/packs");
  // The packs must be listed before this write, since the new pack is found by difference. Seeds 1
  // and 2 give the points different contents, so damage to the second leaves the first whole.
  r.write(second, randomData(300000, 2));
  std::string victim;
  for (auto& p : filesUnder(r.repo + "/packs")) {
    // With several new packs the last in sorted order wins; with none, victim stays empty, which
    // the callers check before they touch a file.
    if (std::find(first.begin(), first.end(), p) == first.end()) victim = p;
  }
  return victim;
}

TEST(PointOps, VerifyReportsADamagedPointAndMarksItsBlocksBad) {
  RepoWithPoints r;
  std::string victim = twoPointsAndThePackOfTheSecond(r, "hurt");
  ASSERT_FALSE(victim.empty());
  {
    // Opening with in and out changes the file in place without truncating it, and the enclosing
    // block closes the stream, so the byte has reached the file before the plugin starts.
    std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c;
    f.get(c);
    // get moved the position to 1001, and a file stream needs a seek between reading and writing.
    f.seekp(1000);
    // XOR with a nonzero value changes any byte, for example 0x00 to 0x5a, while the length stays
    // the same: a damaged block, not a missing one.
    f.put(static_cast<char>(c ^ 0x5a));
  }
  base::Json params = withKey(r);
  params["restore_points"] = base::Json::array({{{"id", "good"}}, {{"id", "hurt"}}});
  auto a = RunPlugin(request("verify", params), r.opts);
  ASSERT_EQ(a.problem, "");
  auto items = a.OfType("item");
  ASSERT_EQ(items.size(), 2u) << a.result.dump();
  EXPECT_EQ(items[0]["data"]["ok"], true);
  EXPECT_GT(items[0]["data"].value("bytes", int64_t{0}), 0);
  EXPECT_EQ(items[1]["data"]["ok"], false);
  EXPECT_EQ(items[1]["data"]["problem"], "1 damaged blocks");
  EXPECT_EQ(a.result["data"], (base::Json{{"ok", false}}));
  EXPECT_EQ(filesUnder(r.repo + "/bad").size(), 1u);  // recorded for the next backups
  EXPECT_FALSE(a.OfType("progress").empty());
  // the cache folder is a folder of this machine inside the state folder
  EXPECT_TRUE(base::PathExists(r.t.dir + "/state/cache-" + repoaccess::cacheKey("local", "", "D:\\Sicherung", "")));
}

// A pack cut short at the storage is an answer about that pack, not a
// failing target: the check reports the blocks it lost and goes on.
TEST(PointOps, VerifyReportsTheMissingBlocksOfACutPack) {
  RepoWithPoints r;
  std::string victim = twoPointsAndThePackOfTheSecond(r, "cut");
  ASSERT_FALSE(victim.empty());
  // Half of the pack goes: of 300001 bytes, 300001 / 2 = 150000 would stay. Blocks past the cut
  // have no bytes left to be wrong, so the test expects them as missing; how many depends on where
  // the blocks end, so the number is not compared.
  std::filesystem::resize_file(victim, std::filesystem::file_size(victim) / 2);
  base::Json params = withKey(r);
  // The cut point comes first here, so a good answer for the second shows that the check went on
  // after a failure.
  params["restore_points"] = base::Json::array({{{"id", "cut"}}, {{"id", "good"}}});
  auto a = RunPlugin(request("verify", params), r.opts);
  ASSERT_EQ(a.problem, "");
  auto items = a.OfType("item");
  ASSERT_EQ(items.size(), 2u) << a.result.dump();
  EXPECT_EQ(items[0]["data"]["ok"], false);
  const std::string problem = items[0]["data"].value("problem", "");
  EXPECT_NE(problem.find(" missing blocks"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("damaged"), std::string::npos) << problem;
  EXPECT_EQ(items[1]["data"]["ok"], true) << "the other point is untouched";
  EXPECT_EQ(a.result["data"], (base::Json{{"ok", false}}));
}

TEST(PointOps, VerifyWithoutPointsOrKey) {
  RepoWithPoints r;
  r.write("p1", "abc");
  base::Json params = withKey(r);
  // An empty list means nothing to check, not every point: the repository has p1, yet no item
  // comes back and the answer is ok.
  params["restore_points"] = base::Json::array();
  auto a = RunPlugin(request("verify", params), r.opts);
  EXPECT_EQ(a.result["data"], (base::Json{{"ok", true}}));
  EXPECT_TRUE(a.OfType("item").empty());
  // The list is still empty, so this shows that a missing key is refused even when there is
  // nothing to check.
  params["encryption"]["key"] = "";
  auto b = RunPlugin(request("verify", params), r.opts);
  EXPECT_EQ(b.result["error"]["message"], "the key is needed to check a point");
  // Nothing was written here. Unlike list, which answers such a target with success and no items,
  // verify reports an error.
  RepoWithPoints empty;
  auto c = RunPlugin(request("verify", withKey(empty)), empty.opts);
  EXPECT_EQ(c.result["error"]["code"], "target_unreachable");
  EXPECT_EQ(c.result["error"]["message"], "no repository at the target");
}

TEST(PointOps, DeleteThenPruneShrinksTheRepository) {
  RepoWithPoints r;
  r.write("keep", randomData(200000, 3));
  r.write("drop", randomData(200000, 4));
  // Removal needs no key, so none is sent. The unknown id "none" is passed over without an error
  // and shows up neither in the deleted list nor as an item.
  base::Json del = {{"target", r.t.Target()}, {"restore_points", base::Json::array({{{"id", "drop"}}, {{"id", "none"}}})}};
  auto a = RunPlugin(request("delete", del), r.opts);
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["data"], (base::Json{{"deleted", {"drop"}}})) << a.result.dump();
  ASSERT_EQ(a.OfType("item").size(), 1u);
  EXPECT_EQ(a.OfType("item")[0]["data"], (base::Json{{"id", "drop"}, {"deleted", true}}));

  // Nothing of these ids exists: no items and a null list.
  del["restore_points"] = base::Json::array({{{"id", "none"}}});
  auto none = RunPlugin(request("delete", del), r.opts);
  EXPECT_EQ(none.result["data"], (base::Json{{"deleted", nullptr}}));

  auto p = RunPlugin(request("prune", withKey(r)), r.opts);
  ASSERT_EQ(p.problem, "");
  ASSERT_EQ(p.result["ok"], true) << p.result.dump();
  auto& d = p.result["data"];
  EXPECT_GT(d["before_bytes"].get<int64_t>(), 0);
  // Equality is allowed: the size need not fall in the first prune after a delete, because packs
  // are condemned first and removed by a later run.
  EXPECT_LE(d["after_bytes"].get<int64_t>(), d["before_bytes"].get<int64_t>());
  auto logs = p.OfType("log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["message"].get<std::string>().rfind("pruned: ", 0), 0u);
  // The kept point still reads back whole.
  base::Json v = withKey(r);
  v["restore_points"] = base::Json::array({{{"id", "keep"}}});
  auto check = RunPlugin(request("verify", v), r.opts);
  EXPECT_EQ(check.result["data"], (base::Json{{"ok", true}})) << check.result.dump();
}

// Moves the times of every object of the repository back, as if written
// that long ago (ages come from the storage's file times).
void ageRepository(const std::string& dir, std::chrono::hours by) {
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), e.last_write_time() - by);
  }
}

// The deletion limit is a safety stop, not damage: it keeps a code of its
// own; stops over the references are "verify_failed". Both carry the reason alone.
TEST(PointOps, PruneStopsAnswerTheirCodeWithTheReasonAlone) {
  struct Case {
    std::string name;
    std::function<void(RepoWithPoints&)> setup;
    std::string code, reasonStart;
  } cases[] = {
      {"deletion limit",
       [](RepoWithPoints& r) {
         // drop holds 400000 of the 420000 random bytes, about 95 percent, so removing its packs
         // is large enough to hit the limit.
         r.write("keep", randomData(20000, 5));
         r.write("drop", randomData(400000, 6));
         base::Json del = {{"target", r.t.Target()}, {"restore_points", base::Json::array({{{"id", "drop"}}})}};
         ASSERT_EQ(RunPlugin(request("delete", del), r.opts).result["ok"], true);
         // The first run condemns; a day later the next would remove most of the packs.
         ASSERT_EQ(RunPlugin(request("prune", withKey(r)), r.opts).result["ok"], true);
         // The 25 hours carry the condemned packs past a day; without this step the next prune
         // would not yet try to remove them.
         ageRepository(r.repo, std::chrono::hours(25));
       },
       "not_ready", "it would remove "},
      {"references of another key",
       [](RepoWithPoints& r) {
         r.write("mine", "abc");
         WritePoint(r.repo, *repoaccess::keysFor("other key"), kDevice, "theirs", "xyz");
       },
       "verify_failed", "references refs/theirs."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepoWithPoints r;
    c.setup(r);
    // A failed ASSERT in setup leaves the lambda, not this test, so it is looked up here before a
    // half-built repository is pruned.
    if (::testing::Test::HasFatalFailure()) return;
    auto before = filesUnder(r.repo + "/packs");
    auto a = RunPlugin(request("prune", withKey(r)), r.opts);
    ASSERT_EQ(a.problem, "");
    auto& e = a.result["error"];
    EXPECT_EQ(e["code"], c.code) << a.result.dump();
    EXPECT_EQ(e["message"].get<std::string>().rfind(c.reasonStart, 0), 0u) << a.result.dump();
    EXPECT_EQ(e["retryable"], false);
    EXPECT_EQ(filesUnder(r.repo + "/packs"), before) << "a stopped prune removes no pack";
  }
}

TEST(PointOps, PruneWithoutKeyOrRepository) {
  RepoWithPoints r;
  base::Json params = withKey(r);
  auto a = RunPlugin(request("prune", params), r.opts);
  EXPECT_EQ(a.result["data"], (base::Json{{"before_bytes", 0}, {"after_bytes", 0}})) << a.result.dump();
  // There is still no repository, which alone gave success with zero bytes above, so this error
  // shows that the key is checked first.
  params["encryption"]["key"] = "";
  auto b = RunPlugin(request("prune", params), r.opts);
  EXPECT_EQ(b.result["error"]["message"], "the key is missing");
}

}  // namespace
}  // namespace quorvane::testing
