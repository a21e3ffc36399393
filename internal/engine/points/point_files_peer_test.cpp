// Browse and file restore through the real plugin program, with the point
// on a real SFTP, WebDAV and S3 server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/engine/points/point_files_fixture_test.h"
#include "tests/peers/peers.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;
using quorvane::base::Json;


namespace quorvane::points {
namespace {

using namespace testfiles;
namespace fs = std::filesystem;
using quorvane::testing::ReadTextOrMissing;

// Runs the same browse and the same restore against three kinds of target, so that a difference in
// one of them fails under that kind's name. For each kind the test starts a server, writes point
// p1 into its target from this process, then sends the plugin program requests built here and
// checks the answers, the restored files against those the volume was made from. The order
// matters: the server must run before the point is written, the repository is closed before the
// plugin opens it, and the server is kept until the last request is answered.
Json request(const std::string& op, Json params) {
  return {{"type", "request"}, {"op", op}, {"params", std::move(params)}};
}

// A start that fails records why and returns false, and the test stops there. The server is kept
// as shared_ptr<void> because each kind has its own type; the pointer still destroys the right one
// when it is let go.
struct Place {
  std::string kind;
  // Starts the server: fills the target, keeps the server, and says what to
  // do once the point is written.
  std::function<bool(archive::Target&, std::shared_ptr<void>&, std::function<void()>&)> start;
};

TEST(PointFilesAtTargets, BrowseAndRestoreAreTheSameEverywhere) {
  const std::string vol = FilesVolume();
  ASSERT_FALSE(vol.empty());
  const Place places[] = {
      {"sftp",
       [](archive::Target& t, std::shared_ptr<void>& peer, std::function<void()>& after) {
         auto p = testing::StartSshd();
         EXPECT_TRUE(p) << (p ? "" : p.error().Message());
         if (!p) return false;
         // The target and the folder and user captured below are taken while p still holds the
         // server; it is moved into peer only after that.
         t = (*p)->TargetFor((*p)->ed25519Key, (*p)->root + "/repo");
         // Written from here; the server's user must own what it serves.
         after = [folder = (*p)->root + "/repo", user = (*p)->user] { ASSERT_TRUE(testing::ChownTo(folder, user)); };
         peer = std::move(*p);
         return true;
       }},
      {"webdav",
       [](archive::Target& t, std::shared_ptr<void>& peer, std::function<void()>&) {
         auto p = testing::StartApache();
         EXPECT_TRUE(p) << (p ? "" : p.error().Message());
         if (!p) return false;
         t = (*p)->TargetFor("/dav/repo", false);
         peer = std::move(*p);
         return true;
       }},
      {"s3",
       [](archive::Target& t, std::shared_ptr<void>& peer, std::function<void()>&) {
         auto p = testing::StartS3();
         EXPECT_TRUE(p) << (p ? "" : p.error().Message());
         if (!p) return false;
         t = (*p)->TargetFor((*p)->bucket + "/repo");
         peer = std::move(*p);
         return true;
       }},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.kind);
    std::string dir = *base::MakeTempDir("qv-files-peer-");
    archive::Target target;
    std::shared_ptr<void> peer;
    // Only the SFTP case replaces this no-op. The call after writing is made for each kind, and an
    // empty std::function would throw there.
    std::function<void()> after = [] {};
    ASSERT_TRUE(place.start(target, peer, after));
    {
      auto repo = openRepo("", target);
      ASSERT_TRUE(repo) << repo.error().Message();
      WriteDiskPointTo(repo->backend, "p1", {{0, {{1, vol + "/vol.img", "NTFS", "C:\\", "files", ""}}}}, true);
      repo->close();
    }
    after();
    Json t;
    to_json(t, target);
    Json params = {{"target", t},
                   {"encryption", {{"key", kKey}}},
                   {"restore_point", {{"id", "p1"}}},
                   {"state_dir", dir + "/state"}};

    auto listing = params;
    listing["path"] = "C/sort";
    auto b = testing::RunPlugin(request("browse", listing));
    ASSERT_EQ(b.problem, "");
    ASSERT_EQ(b.result["ok"], true) << b.result.dump();
    std::vector<std::string> names;
    for (const auto& it : b.result["data"]["items"]) names.push_back(it["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.txt", "B.txt"}));

    auto restore = params;
    restore["what"] = "files";
    restore["files"] = {"C/Users/Mirel", "C/links"};
    restore["destination"] = dir + "/out";
    auto r = testing::RunPlugin(request("restore", restore));
    ASSERT_EQ(r.problem, "");
    ASSERT_EQ(r.result["ok"], true) << r.result.dump();
    // The counts cover both chosen paths together. Three entries are skipped with three log
    // events, and skipping them still leaves the answer ok.
    EXPECT_EQ(r.result["data"]["restored"], 5);
    EXPECT_EQ(r.result["data"]["skipped"], 3);
    EXPECT_EQ(r.OfType("log").size(), 3u);
    for (const char* f : {"Users/Mirel/a.txt", "Users/Mirel/.profile", "Users/Mirel/notes", "links/plain.txt"}) {
      EXPECT_EQ(ReadTextOrMissing(dir + "/out/C/" + f), ReadTextOrMissing(vol + "/src/" + f)) << f;
    }
    peer.reset();
    (void)base::RemoveAll(dir);
  }
}

}  // namespace
}  // namespace quorvane::points
