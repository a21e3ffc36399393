// The point operations against a repository on a real sshd.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "tests/peers/peers.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/repo_fixture.h"

using namespace quorvane::protocol;


namespace quorvane::testing {
namespace {

const std::string kKey = "backup-key-text";

base::Json request(const std::string& op, base::Json params) {
  return {{"type", "request"}, {"v", 1}, {"op", op}, {"params", std::move(params)}};
}

// Every process below the server: its connections.
std::vector<int> descendants(int pid) {
  std::vector<int> out, todo{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto text = base::ReadFile("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    if (!text) continue;
    for (auto& c : base::Split(base::TrimSpace(*text), " ")) {
      if (c.empty()) continue;
      out.push_back(std::stoi(c));
      todo.push_back(out.back());
    }
  }
  return out;
}

// Ends the server's side of every connection; the server itself goes on.
void dropConnections(int serverPid) {
  auto pids = descendants(serverPid);
  for (int p : pids) (void)base::RunProcess({"kill", "-KILL", std::to_string(p)});
}

struct SftpRepo {
  std::unique_ptr<SshPeer> peer;
  std::string folder;  // the target's folder on the server (a folder of this machine too)
  base::Json target;
  std::shared_ptr<const imagerepo::Keys> keys = *repoaccess::keysFor(kKey);

  static SftpRepo Make() {
    SftpRepo r;
    auto p = StartSshd();
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return r;
    r.peer = std::move(*p);
    r.folder = r.peer->root + "/repo";
    base::Json t;
    to_json(t, r.peer->TargetFor(r.peer->ed25519Key, r.folder));
    r.target = t;
    return r;
  }
  // Points are written on this machine, then handed to the server's user.
  void write(int n) {
    for (int i = 0; i < n; i++) {
      WritePoint(folder + "/image", keys, "device-1", "p" + std::to_string(100 + i), std::string(5000, char('a' + i % 26)));
    }
    auto r = base::RunProcess({"chown", "-R", peer->user, folder});
    ASSERT_TRUE(r && r->exitCode == 0);
  }
};

TEST(PointOpsSftp, DeleteAndPruneAreRefusedAndRemoveNothing) {
  auto r = SftpRepo::Make();
  ASSERT_TRUE(r.peer);
  r.write(1);
  auto del = RunPlugin(request("delete", {{"target", r.target}, {"restore_points", {{{"id", "p100"}}}}}));
  EXPECT_EQ(del.result["error"]["code"], "unsupported") << del.result.dump();
  EXPECT_EQ(del.result["error"]["message"], "points at this target are removed by the backup server");
  auto pr = RunPlugin(request("prune", {{"target", r.target}, {"encryption", {{"key", kKey}}}}));
  EXPECT_EQ(pr.result["error"]["code"], "unsupported");
  EXPECT_EQ(pr.result["error"]["message"], "at this target the backup server prunes");
  auto list = RunPlugin(request("list", {{"target", r.target}}));
  EXPECT_EQ(list.OfType("item").size(), 1u) << list.result.dump();
}

TEST(PointOpsSftp, ListSurvivesTheServerDroppingItsConnections) {
  // More answer lines than the pipe and the driver's read buffer hold
  // (about 128 KiB, some 550 lines): the plugin sends each point as it
  // reads it, so while the test still handles the first line it cannot
  // have read them all, and the cut always falls before reads that remain.
  constexpr int kPoints = 1000;
  auto r = SftpRepo::Make();
  ASSERT_TRUE(r.peer);
  r.write(kPoints);
  for (const char* mini : {"", "1"}) {
    SCOPED_TRACE(std::string("QUORVANE_SFTP_MINI=") + mini);
    PluginRunOptions o;
    if (*mini) o.env["QUORVANE_SFTP_MINI"] = mini;
    std::atomic<bool> cut{false};
    std::chrono::steady_clock::time_point cutAt, resultAt;
    // Once the first point is out, the repository is open and being read:
    // end the server's side of every connection then.
    o.onLine = [&](const base::Json& line) {
      if (line.value("type", "") == "result") resultAt = std::chrono::steady_clock::now();
      if (line.value("type", "") != "item" || cut.exchange(true)) return;
      dropConnections(r.peer->child->Pid());
      cutAt = std::chrono::steady_clock::now();
    };
    auto a = RunPlugin(request("list", {{"target", r.target}, {"encryption", {{"key", kKey}}}}), o);
    EXPECT_EQ(a.problem, "");
    EXPECT_TRUE(cut);
    // The reads after the cut failed, paused a second and went on over a new connection.
    EXPECT_GE(resultAt - cutAt, std::chrono::milliseconds(900)) << "no read was retried";
    EXPECT_EQ(a.result["ok"], true) << a.result.dump();
    EXPECT_EQ(a.OfType("item").size(), static_cast<size_t>(kPoints)) << a.result.dump();
  }
}

}  // namespace
}  // namespace quorvane::testing
