// The SFTP, WebDAV and S3 stores against real servers on loopback.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imagerepo/backend_conformance.h"
#include "imagerepo/point.h"
#include "imagerepo/verify.h"
#include "imagerepo/writer.h"
#include "internal/repobackend/repo_backend.h"
#include "internal/archive/http.h"
#include "internal/archive/s3.h"
#include "internal/archive/sftp_store.h"
#include "internal/archive/store_contract.h"
#include "internal/archive/webdav.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "tests/peers/peers.h"
#include "tests/support/env_guard.h"
#include "tests/support/test_helpers.h"

namespace quorvane::archive {
namespace {

namespace peers = quorvane::testing;

template <class T>
T Must(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return T{};
  }
  return std::move(*r);
}

base::Status Put(Store& s, const std::string& rel, std::string_view data) {
  QV_ASSIGN(auto w, s.Create(rel));
  QV_TRY(WriteAll(*w, base::AsBytes(data)));
  return w->Close();
}

// Stands in for a store whose server did not start, so that every case
// fails with the reason instead of crashing.
class Unavailable : public Store {
 public:
  explicit Unavailable(std::string why) : why_(std::move(why)) {}
  Status Close() override { return fail(); }
  Result<std::unique_ptr<WriteCloser>> Create(std::string_view) override { return fail(); }
  bool Exists(std::string_view) override { return false; }
  Result<std::vector<FileInfo>> List(std::string_view) override { return fail(); }
  Status MkdirAll(std::string_view) override { return fail(); }
  Result<std::unique_ptr<ReadCloser>> Open(std::string_view) override { return fail(); }
  Status Remove(std::string_view) override { return fail(); }
  Status RemoveEmptyDir(std::string_view) override { return fail(); }
  Result<FileInfo> Stat(std::string_view) override { return fail(); }

 private:
  std::unexpected<base::Error> fail() { return base::Failf(why_); }
  std::string why_;
};

std::unique_ptr<Store> OrUnavailable(OpenResult r) {
  if (r) return std::move(*r);
  ADD_FAILURE() << r.error().Code() << ": " << r.error().Message();
  return std::make_unique<Unavailable>(r.error().Message());
}

// Several writers create the same new file at once; exactly one wins and
// the others learn that it exists.
void ExpectOneWinner(Store& s, const std::string& dir, int rounds, int writers) {
  ASSERT_TRUE(s.MkdirAll(dir));
  for (int r = 0; r < rounds; r++) {
    std::string name = dir + "/race-" + std::to_string(r);
    std::atomic<int> won{0}, exists{0};
    std::vector<std::string> errors(writers);
    {
      std::vector<std::jthread> tasks;
      for (int w = 0; w < writers; w++) {
        tasks.emplace_back([&, w] {
          auto res = Put(s, name, "writer " + std::to_string(w) + std::string(20'000, 'x'));
          if (res) {
            won++;
          } else if (res.error().Is(base::ErrExist)) {
            exists++;
          } else {
            errors[w] = res.error().Message();
          }
        });
      }
    }
    EXPECT_EQ(won.load(), 1) << "round " << r;
    EXPECT_EQ(exists.load(), writers - 1) << "round " << r << ": " << base::Join(errors, "; ");
  }
}

// A server for one test, or why it did not start.
template <class Peer, auto Start>
struct PeerOf {
  PeerOf() {
    auto p = Start();
    if (p) {
      peer = std::move(*p);
    } else {
      why = p.error().Message();
    }
  }
  std::unique_ptr<Peer> peer;
  std::string why;
};

// SFTP ---------------------------------------------------------------------


template <auto Start>
struct SftpHarnessOn : contract::Harness, PeerOf<peers::SshPeer, Start> {
  // Only exactly "1" selects the minimal client. Set once here: Open runs
  // in several tasks at once, and the environment is no place for that.
  explicit SftpHarnessOn(bool mini) { env.Put("QUORVANE_SFTP_MINI", mini ? "1" : "01"); }
  std::unique_ptr<Store> Open() override {
    if (!this->peer) return std::make_unique<Unavailable>(this->why);
    return OrUnavailable(this->peer->TargetFor(this->peer->Key(), this->peer->served + "/repo").Open());
  }
  // The repository's folder as this machine sees it.
  std::string LocalFolder() const { return this->peer ? this->peer->root + "/repo" : std::string(); }
  // How the SFTP store names what it is still writing.
  static constexpr std::string_view kTempPrefix = ".quorvane-tmp-";
  quorvane::testing::EnvGuard env;
};
// OpenSSH with its sftp-server, and the other servers the store accepts.
using SftpHarness = SftpHarnessOn<peers::StartSshd>;
using GesftpHarness = SftpHarnessOn<peers::StartSshdGesftp>;
using ProftpdHarness = SftpHarnessOn<peers::StartProftpdSftp>;


// WebDAV ---------------------------------------------------------------------


template <auto Start>
struct DavHarnessOn : contract::Harness, PeerOf<peers::DavPeer, Start> {
  explicit DavHarnessOn(bool tls) : tls(tls) {}
  std::unique_ptr<Store> Open() override {
    if (!this->peer) return std::make_unique<Unavailable>(this->why);
    HttpOptions o;
    o.caFile = this->peer->caFile;
    return OrUnavailable(OpenWebDAV(this->peer->TargetFor("/dav/backup/pc1", tls), o));
  }
  bool tls;
};
// Apache's mod_dav, and lighttpd's mod_webdav whose LOCK makes an empty file.
using DavHarness = DavHarnessOn<peers::StartApache>;
using LighttpdHarness = DavHarnessOn<peers::StartLighttpd>;

// S3 -------------------------------------------------------------------------


base::Result<std::unique_ptr<peers::S3Peer>> StartS3OnV4() { return peers::StartS3(); }

struct S3Harness : contract::Harness, PeerOf<peers::S3Peer, StartS3OnV4> {
  explicit S3Harness(const char* prefix) : prefix(prefix) {}
  std::unique_ptr<Store> Open() override {
    if (!peer) return std::make_unique<Unavailable>(why);
    return OrUnavailable(peer->TargetFor(peer->bucket + prefix).Open());
  }
  std::string prefix;
};

const bool kRegistered = [] {
  contract::Traits sftp{.listSorted = false};
  contract::Register("SftpFull", sftp, [] { return std::make_unique<SftpHarness>(false); });
  contract::Register("SftpMini", sftp, [] { return std::make_unique<SftpHarness>(true); });
  contract::Register("GesftpFull", sftp, [] { return std::make_unique<GesftpHarness>(false); });
  contract::Register("GesftpMini", sftp, [] { return std::make_unique<GesftpHarness>(true); });
  contract::Register("ProftpdFull", sftp, [] { return std::make_unique<ProftpdHarness>(false); });
  contract::Register("ProftpdMini", sftp, [] { return std::make_unique<ProftpdHarness>(true); });

  contract::Traits dav{.listSorted = false, .parentMustExist = false, .existsShowsAtClose = true,
                       .emptyPathIsRoot = true};
  contract::Register("WebDavHttp", dav, [] { return std::make_unique<DavHarness>(false); });
  contract::Register("WebDavHttps", dav, [] { return std::make_unique<DavHarness>(true); });
  contract::Register("WebDavLighttpd", dav, [] { return std::make_unique<LighttpdHarness>(false); });
  contract::Traits s3{.realFolders = false, .parentMustExist = false, .existsShowsAtClose = true,
                      .missingFolderListsEmpty = true, .removeMissingSucceeds = true};
  contract::Register("S3Prefix", s3, [] { return std::make_unique<S3Harness>("/pc1/"); });
  contract::Register("S3Bucket", s3, [] { return std::make_unique<S3Harness>(""); });
  return true;
}();

// The repository's own backend tests on each remote store, through the
// repository backend that the plugin puts on a store. The plugin allows
// removal on local targets only; removal is exercised here where the store
// reports a missing file (not S3, which answers success for it).
template <class H, auto Arg, bool Removable>
struct BackendFixture {
  H harness{Arg};
  static constexpr bool kRemovable = Removable;
  std::shared_ptr<imagerepo::Backend> Open() { return repobackend::NewBackend(harness.Open(), Removable); }
  std::shared_ptr<imagerepo::Backend> OpenNoRemove() { return repobackend::NewBackend(harness.Open(), false); }
  std::string PlantTemporary(const std::string& folder, imagerepo::TimePoint t)
    requires requires(H h) { h.LocalFolder(); }
  {
    return imagerepo::conformance::PlantFile(harness.LocalFolder() + "/" + folder, H::kTempPrefix, t);
  }
};
constexpr char kNoPrefix[] = "";
using SftpFullBackend = BackendFixture<SftpHarness, false, true>;
using SftpMiniBackend = BackendFixture<SftpHarness, true, true>;
using GesftpFullBackend = BackendFixture<GesftpHarness, false, true>;
using GesftpMiniBackend = BackendFixture<GesftpHarness, true, true>;
using ProftpdFullBackend = BackendFixture<ProftpdHarness, false, true>;
using ProftpdMiniBackend = BackendFixture<ProftpdHarness, true, true>;
using WebDavBackend = BackendFixture<DavHarness, false, true>;
using LighttpdBackend = BackendFixture<LighttpdHarness, false, true>;
using S3Backend = BackendFixture<S3Harness, kNoPrefix, false>;

// The repository's round trip on each remote store: a point written with
// the repository's writer through the backend the plugin uses (which may not
// remove on these targets), read back and verified over a new connection.
template <class F>
class RepoRoundTrip : public ::testing::Test {
 protected:
  F fixture;
};
using RoundTripKinds =
    ::testing::Types<BackendFixture<SftpHarness, false, false>, BackendFixture<SftpHarness, true, false>,
                     BackendFixture<GesftpHarness, false, false>, BackendFixture<GesftpHarness, true, false>,
                     BackendFixture<ProftpdHarness, false, false>, BackendFixture<ProftpdHarness, true, false>,
                     BackendFixture<DavHarness, false, false>, BackendFixture<LighttpdHarness, false, false>,
                     S3Backend>;
TYPED_TEST_SUITE(RepoRoundTrip, RoundTripKinds);

TYPED_TEST(RepoRoundTrip, WriteReadVerify) {
  auto keys = *imagerepo::DeriveKeys(base::Bytes(32, 0x5a), 1);
  auto ring = std::make_shared<imagerepo::Ring>(keys);
  base::Bytes data = imagerepo::conformance::Pattern(1'000'000, 7);
  {
    imagerepo::WriterOptions o;
    o.Point = "p1";
    o.Device = "dev-1";
    o.BlockSize = 64 * 1024;
    auto w = imagerepo::NewWriter(this->fixture.Open(), keys, o);
    ASSERT_TRUE(w) << w.error().Message();
    auto st = (*w)->Stream("d0.p1", static_cast<int64_t>(data.size()));
    ASSERT_TRUE(st) << st.error().Message();
    for (int64_t i = 0; i < (*st)->Blocks(); i++) {
      size_t off = static_cast<size_t>(i * o.BlockSize);
      auto part = std::span<const uint8_t>(data).subspan(off, std::min<size_t>(o.BlockSize, data.size() - off));
      auto put = (*st)->PutPrepared(i, part, {}, true, keys->BlockID(imagerepo::KindData, part));
      ASSERT_TRUE(put) << put.error().Message();
    }
    auto m = (*w)->Commit();
    ASSERT_TRUE(m) << m.error().Message();
  }
  auto b = this->fixture.Open();
  auto index = imagerepo::LoadIndexLean(*b);
  ASSERT_TRUE(index) << index.error().Message();
  std::shared_ptr<imagerepo::Index> idx(std::move(*index));
  auto p = imagerepo::OpenPoint(b, ring, idx, "dev-1", "p1");
  ASSERT_TRUE(p) << p.error().Message();
  auto stream = (*p)->Stream("d0.p1");
  ASSERT_TRUE(stream) << stream.error().Message();
  base::Bytes back(data.size());
  auto r = stream->ReadAt(back, 0);
  ASSERT_EQ(r.n, data.size()) << (r.status ? "" : r.status.error().Message());
  EXPECT_TRUE(back == data);
  auto v = imagerepo::VerifyPointWith(b, ring, idx, "p1", "dev-1", {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->OK());
  // The data blocks and the point's own structure blocks.
  EXPECT_GE(v->Bytes, static_cast<int64_t>(data.size()));
  EXPECT_GE(v->Blocks, 16);
}

class SftpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers::StartSshd();
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  Target target(const std::string& key) { return peer->TargetFor(key, peer->root + "/repo"); }
  // The full client on at most `sessions` connections.
  std::unique_ptr<Store> openFull(size_t sessions) {
    env.Put("QUORVANE_SFTP_MINI", std::nullopt);
    SftpOptions o;
    o.fullSessions = sessions;
    return Must(OpenSFTP(target(peer->ed25519Key), o));
  }
  // Waits a while for this process to hold `n` connections to the server
  // (a dial's connection is taken by the kernel even while the server
  // answers nothing); the number it holds then. The kernel's table of
  // connections gives no event, so it is looked at until the deadline.
  int awaitConnections(int n) {
    (void)peers::WaitUntil([&] { return peers::OwnConnectionsTo(peer->port) >= n; }, std::chrono::seconds(30),
                           std::to_string(n) + " connections to the server");
    return peers::OwnConnectionsTo(peer->port);
  }
  // A full client on at most `sessions` connections, its one connection
  // busy with a write into the new folder `dir`, and the server paused: a
  // call that needs another connection cannot have it yet.
  void openHeld(size_t sessions, const std::string& dir, std::unique_ptr<Store>& s,
                std::unique_ptr<WriteCloser>& busy) {
    s = openFull(sessions);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->MkdirAll(dir));
    busy = Must(s->Create(dir + "/busy"));
    ASSERT_TRUE(busy);
    ASSERT_TRUE(peers::PauseServer(*peer->child, true));
  }
  quorvane::testing::EnvGuard env;
  std::unique_ptr<peers::SshPeer> peer;
};

TEST_F(SftpPeer, BothClientsSeeTheSameFiles) {
  env.Put("QUORVANE_SFTP_MINI", "1");
  auto mini = Must(target(peer->ecdsaKey).Open());
  ASSERT_TRUE(mini);
  ASSERT_TRUE(mini->MkdirAll("x/y"));
  ASSERT_TRUE(Put(*mini, "x/y/one.bin", std::string(100'000, 'm')));
  env.Put("QUORVANE_SFTP_MINI", std::nullopt);
  auto full = Must(target(peer->ecdsaKey).Open());
  ASSERT_TRUE(full);
  auto st = full->Stat("x/y/one.bin");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Size, 100'000);
  auto missing = mini->Stat("x/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "sftp " + peer->root + "/repo/x/none: file does not exist");
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto notDir = mini->MkdirAll("x/y/one.bin");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "mkdir " + peer->root + "/repo/x/y/one.bin: not a directory");
}

// Files still open when their store closes fail their calls; nothing hangs
// or reaches a connection that is gone.
TEST_F(SftpPeer, FilesOutliveTheirStoreSafely) {
  for (const char* mini : {"0", "1"}) {
    env.Put("QUORVANE_SFTP_MINI", std::string(mini));
    auto s = Must(target(peer->ed25519Key).Open());
    ASSERT_TRUE(s);
    std::string dir = std::string("late") + mini;
    ASSERT_TRUE(s->MkdirAll(dir));
    ASSERT_TRUE(Put(*s, dir + "/r.bin", "read me"));
    // Several of each, so that the full client's files sit on each of its connections.
    std::vector<std::unique_ptr<ReadCloser>> readers;
    std::vector<std::unique_ptr<WriteCloser>> writers;
    for (int i = 0; i < 5; i++) {
      readers.push_back(Must(s->Open(dir + "/r.bin")));
      writers.push_back(Must(s->Create(dir + "/w" + std::to_string(i) + ".bin")));
      ASSERT_TRUE(readers.back() && writers.back());
    }
    ASSERT_TRUE(s->Close());
    base::Bytes buf(4);
    for (int i = 0; i < 5; i++) {
      EXPECT_FALSE(dynamic_cast<OffsetReader*>(readers[i].get())->ReadSome(buf, 0).ok()) << mini << " " << i;
      EXPECT_FALSE(writers[i]->Write(base::AsBytes("x")).ok()) << mini << " " << i;
      EXPECT_FALSE(writers[i]->Close()) << mini << " " << i;
    }
    EXPECT_FALSE(s->Stat(dir + "/r.bin")) << mini;
    EXPECT_FALSE(s->Create(dir + "/after.bin")) << mini;
  }
}

// The full client spreads its calls over several connections: a name raced
// for still has one winner, and files written side by side on different
// connections arrive whole.
TEST_F(SftpPeer, FullClientAcrossConnections) {
  env.Put("QUORVANE_SFTP_MINI", std::nullopt);
  auto s = Must(target(peer->ed25519Key).Open());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->MkdirAll("race"));
  // The server's SFTP version names no "exists" status, so the losers only fail.
  for (int r = 0; r < 6; r++) {
    std::string name = "race/race-" + std::to_string(r);
    std::atomic<int> won{0};
    {
      std::vector<std::jthread> tasks;
      for (int w = 0; w < 6; w++) {
        tasks.emplace_back([&, w] {
          if (Put(*s, name, "writer " + std::to_string(w) + std::string(20'000, 'x'))) won++;
        });
      }
    }
    EXPECT_EQ(won.load(), 1) << name;
    EXPECT_EQ(base::ReadFile(peer->root + "/repo/" + name).value_or("").size(), 20'008u) << name;
  }
  std::vector<std::string> errors(8);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; i++) {
      tasks.emplace_back([&, i] {
        auto res = Put(*s, "race/side-" + std::to_string(i), std::string(300'000 + i, char('a' + i)));
        if (!res) errors[i] = res.error().Message();
      });
    }
  }
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(base::ReadFile(peer->root + "/repo/race/side-" + std::to_string(i)).value_or(""),
              std::string(300'000 + i, char('a' + i)));
  }
}

// Connections open only as the tasks need them: one for calls one after
// another, more for files open side by side, never more than the bound.
TEST_F(SftpPeer, FullClientOpensConnectionsAsNeeded) {
  env.Put("QUORVANE_SFTP_MINI", std::nullopt);
  SftpOptions o;
  o.fullSessions = 3;
  auto s = Must(OpenSFTP(target(peer->ed25519Key), o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->MkdirAll("seq"));
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(Put(*s, "seq/f" + std::to_string(i), "one after another"));
    ASSERT_TRUE(s->Stat("seq/f" + std::to_string(i)));
  }
  EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 1);
  // Five files open at once on at most three connections, all arriving whole.
  std::vector<std::unique_ptr<WriteCloser>> open;
  for (int i = 0; i < 5; i++) {
    auto w = s->Create("seq/side-" + std::to_string(i));
    ASSERT_TRUE(w) << w.error().Message();
    open.push_back(std::move(*w));
  }
  EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 3);
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(WriteAll(*open[i], base::AsBytes(std::string(70'000 + i, char('a' + i)))));
  }
  for (auto& w : open) ASSERT_TRUE(w->Close());
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(base::ReadFile(peer->root + "/repo/seq/side-" + std::to_string(i)).value_or(""),
              std::string(70'000 + i, char('a' + i)));
  }
}

// A connection that fails to open stops the pool from growing only for a
// pause; after it the pool opens connections again as the tasks need them.
TEST_F(SftpPeer, FullClientDialsAgainAfterAFailedDial) {
  env.Put("QUORVANE_SFTP_MINI", std::nullopt);
  SftpOptions o;
  o.fullSessions = 3;
  o.connectTimeout = std::chrono::seconds(5);
  o.redialPause = std::chrono::milliseconds(0);
  auto s = Must(OpenSFTP(target(peer->ed25519Key), o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->MkdirAll("dial"));
  auto first = Must(s->Create("dial/a"));
  ASSERT_TRUE(first);
  // The server takes no new connection: the dial for the second file
  // fails, and the file goes on the open connection.
  ASSERT_TRUE(peers::PauseServer(*peer->child, true));
  auto second = s->Create("dial/b");
  ASSERT_TRUE(peers::PauseServer(*peer->child, false));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 1);
  auto third = Must(s->Create("dial/c"));
  ASSERT_TRUE(third);
  EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 2) << "the pool grows again";
  for (auto* w : {first.get(), second->get(), third.get()}) {
    ASSERT_TRUE(WriteAll(*w, base::AsBytes("whole")));
    ASSERT_TRUE(w->Close());
  }
  for (const char* n : {"a", "b", "c"}) {
    EXPECT_EQ(base::ReadFile(peer->root + "/repo/dial/" + std::string(n)).value_or(""), "whole") << n;
  }
}

// A connection that is being opened holds up no call on the open ones: a
// dial to a server that does not answer yet goes on while another task's
// call completes on the open connection.
TEST_F(SftpPeer, FullClientDialsWithoutHoldingOtherCalls) {
  std::unique_ptr<Store> s;
  std::unique_ptr<WriteCloser> busy;
  ASSERT_NO_FATAL_FAILURE(openHeld(2, "held", s, busy));
  std::atomic<bool> dialled{false};
  std::unique_ptr<WriteCloser> second;
  std::jthread dialler([&] {
    auto w = s->Create("held/b");
    if (w) second = std::move(*w);
    dialled = true;
  });
  ASSERT_EQ(awaitConnections(2), 2);
  auto st = s->Stat("held");
  bool dialledBefore = dialled;
  ASSERT_TRUE(peers::PauseServer(*peer->child, false));
  dialler.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(dialledBefore) << "the call waited for the dial";
  EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 2) << "the dial went on while the call was answered";
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Close());
  ASSERT_TRUE(busy->Close());
}

// Tasks that need a connection at the same moment dial side by side, a
// few at a time, instead of waiting on one dial after another: with the
// server not answering yet, every one of them has its connection under way
// at once, and no more than the bound.
TEST_F(SftpPeer, FullClientDialsSideBySide) {
  std::unique_ptr<Store> s;
  std::unique_ptr<WriteCloser> busy;
  ASSERT_NO_FATAL_FAILURE(openHeld(16, "side", s, busy));
  constexpr int kTasks = 6;
  std::vector<std::unique_ptr<WriteCloser>> made(kTasks);
  std::vector<std::string> errors(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; i++) {
      tasks.emplace_back([&, i] {
        auto w = s->Create("side/f" + std::to_string(i));
        if (w) {
          made[i] = std::move(*w);
        } else {
          errors[i] = w.error().Message();
        }
      });
    }
    // Four dials under way beside the open connection; the other tasks
    // go on over the open one meanwhile.
    awaitConnections(5);
    // A fifth dial would show in this while.
    (void)peers::StaysFalseFor([&] { return peers::OwnConnectionsTo(peer->port) > 5; }, std::chrono::milliseconds(100));
    EXPECT_EQ(peers::OwnConnectionsTo(peer->port), 5);
    ASSERT_TRUE(peers::PauseServer(*peer->child, false));
  }
  for (int i = 0; i < kTasks; i++) {
    ASSERT_TRUE(made[i]) << errors[i];
    ASSERT_TRUE(WriteAll(*made[i], base::AsBytes("f" + std::to_string(i))));
    ASSERT_TRUE(made[i]->Close());
    EXPECT_EQ(base::ReadFile(peer->root + "/repo/side/f" + std::to_string(i)).value_or(""), "f" + std::to_string(i));
  }
  ASSERT_TRUE(busy->Close());
}

TEST_F(SftpPeer, HostKeyChecks) {
  // The pinned key's type is the only one offered, so a server holding
  // several host keys shows the pinned one, whichever the SSH library
  // would prefer.
  for (const char* mini : {"0", "1"}) {
    env.Put("QUORVANE_SFTP_MINI", std::string(mini));
    for (const auto& key : {peer->ecdsaKey, peer->ed25519Key}) {
      auto ok = target("from=\"127.0.0.1\" " + key + " pinned").Open();
      ASSERT_TRUE(ok) << key << ": " << ok.error().Message();
      EXPECT_TRUE((*ok)->Close());
    }
  }
  // Another key of the same type: its own failure, not retryable, naming
  // the fingerprint the server showed.
  auto dir = Must(base::MakeTempDir("qv-otherkey-"));
  auto gen = base::RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/k"});
  ASSERT_TRUE(gen && gen->exitCode == 0);
  std::string other(base::TrimSpace(Must(base::ReadFile(dir + "/k.pub"))));
  (void)base::RemoveAll(dir);
  auto bad = target(other).Open();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "target_host_key");
  EXPECT_FALSE(bad.error().Retryable());
  auto fp = base::RunProcess({"ssh-keygen", "-l", "-f", "-"}, peer->ed25519Key + "\n");
  ASSERT_TRUE(fp && fp->exitCode == 0);
  auto served = Must(ParseAuthorizedKey(peer->ed25519Key));
  EXPECT_NE(fp->out.find(Fingerprint(served.blob)), std::string::npos) << "ssh-keygen says " << fp->out;
  EXPECT_NE(bad.error().Message().find(Fingerprint(served.blob)), std::string::npos) << bad.error().Message();
}

TEST_F(SftpPeer, OpeningFailures) {
  Target t = target(peer->ed25519Key);
  t.Auth.Password = "wrong";
  auto r = t.Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "target_unreachable");
  EXPECT_TRUE(r.error().Retryable());

  t = target(peer->ed25519Key);
  t.Port = Must(peers::FreeLoopbackPort());
  r = t.Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "target_unreachable");
  EXPECT_TRUE(r.error().Retryable());
}

// A stalled server: the minimal client's request fails at its deadline.
TEST_F(SftpPeer, StalledServerFailsTheRequest) {
  env.Put("QUORVANE_SFTP_MINI", "1");
  SftpOptions o;
  o.mini.requestTimeout = std::chrono::milliseconds(500);
  o.keepalive = std::chrono::seconds(1);
  auto s = Must(OpenSFTP(target(peer->ed25519Key), o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->MkdirAll("d"));
  // Stop the server's connection processes; the connection stays open.
  ASSERT_TRUE(peers::PauseConnections(*peer->child, true));
  auto st = s->Stat("d");
  ASSERT_TRUE(peers::PauseConnections(*peer->child, false));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("did not answer in time"), std::string::npos) << st.error().Message();
}

// Every server the store accepts makes a file appear whole under its name
// or not at all: of two writers of one name exactly one wins, whichever
// closes first; the loser learns that the name exists, and neither a loser
// nor a dropped writer leaves anything behind or touches the winner's file.
TEST(SftpServers, RivalWritersAndDroppedOnes) {
  using Start = base::Result<std::unique_ptr<peers::SshPeer>> (*)();
  struct Server {
    const char* name;
    Start start;
  };
  for (const Server& srv : {Server{"openssh", peers::StartSshd}, Server{"gesftpserver", peers::StartSshdGesftp},
                            Server{"proftpd", peers::StartProftpdSftp}}) {
    auto peer = srv.start();
    ASSERT_TRUE(peer) << srv.name << ": " << peer.error().Message();
    for (const char* mini : {"0", "1"}) {
      SCOPED_TRACE(std::string(srv.name) + " mini " + mini);
      quorvane::testing::EnvGuard env;
      env.Put("QUORVANE_SFTP_MINI", std::string(mini));
      auto s = Must((*peer)->TargetFor((*peer)->Key(), (*peer)->served + "/repo").Open());
      ASSERT_TRUE(s);
      std::string dir = std::string("rivals") + mini;
      ASSERT_TRUE(s->MkdirAll(dir));
      // A opens first and closes last.
      auto a = s->Create(dir + "/n");
      ASSERT_TRUE(a) << a.error().Message();
      ASSERT_TRUE(WriteAll(**a, base::AsBytes(std::string(50'000, 'a'))));
      auto b = Put(*s, dir + "/n", std::string(60'000, 'b'));
      auto closedA = (*a)->Close();
      EXPECT_NE(b.has_value(), closedA.has_value()) << "exactly one of the two wins";
      const auto& lost = b ? closedA : b;
      if (!lost) {
        EXPECT_TRUE(lost.error().Is(base::ErrExist)) << lost.error().Message();
      }
      auto got = base::ReadFile((*peer)->root + "/repo/" + dir + "/n").value_or("");
      EXPECT_EQ(got, b ? std::string(60'000, 'b') : std::string(50'000, 'a')) << "the winner's whole file";
      {
        auto dropped = s->Create(dir + "/m");
        ASSERT_TRUE(dropped) << dropped.error().Message();
        ASSERT_TRUE(WriteAll(**dropped, base::AsBytes(std::string(10'000, 'd'))));
      }
      EXPECT_FALSE(s->Exists(dir + "/m"));
      std::vector<std::string> onDisk;
      for (const auto& e : std::filesystem::directory_iterator((*peer)->root + "/repo/" + dir)) {
        onDisk.push_back(e.path().filename().string());
      }
      EXPECT_EQ(onDisk, std::vector<std::string>{"n"}) << "nothing else is left behind";
    }
  }
}

// A server that offers no hard link and replaces a file despite the
// exclusive flag cannot keep create-once: it is refused at open, with both
// clients.
TEST(SftpServers, ServerThatReplacesFilesIsRefused) {
  auto peer = peers::StartRcloneSftp();
  ASSERT_TRUE(peer) << peer.error().Message();
  for (const char* mini : {"0", "1"}) {
    quorvane::testing::EnvGuard env;
    env.Put("QUORVANE_SFTP_MINI", std::string(mini));
    auto r = (*peer)->TargetFor((*peer)->Key(), (*peer)->served + "repo").Open();
    ASSERT_FALSE(r) << "mini " << mini;
    EXPECT_EQ(r.error().Code(), "unsupported") << mini;
    EXPECT_EQ(r.error().Message(),
              "the SFTP server offers no hard links (hardlink@openssh.com) and replaces files despite the exclusive "
              "flag, so files cannot be created once")
        << mini;
    EXPECT_FALSE(r.error().Retryable());
  }
}

// IPv6 literals as users write them, with brackets or without, reach the
// SFTP, WebDAV and S3 servers on [::1].
TEST(RemoteAddresses, IPv6Literals) {
  auto ssh = peers::StartSshd();
  ASSERT_TRUE(ssh) << ssh.error().Message();
  auto dav = peers::StartApache();
  ASSERT_TRUE(dav) << dav.error().Message();
  auto s3 = peers::StartS3("::1");
  ASSERT_TRUE(s3) << s3.error().Message();
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    std::vector<std::pair<std::string, Target>> targets;
    for (const char* mini : {"0", "1"}) {
      Target t = (*ssh)->TargetFor((*ssh)->ed25519Key, (*ssh)->root + "/repo" + mini);
      t.Host = host;
      targets.emplace_back(std::string("sftp mini ") + mini, t);
    }
    Target w = (*dav)->TargetFor("/dav/v6", false);
    w.Host = host;
    targets.emplace_back("webdav", w);
    Target b = (*s3)->TargetFor((*s3)->bucket + "/v6");
    b.Host = host;
    targets.emplace_back("s3", b);
    for (auto& [what, t] : targets) {
      quorvane::testing::EnvGuard env;
      env.Put("QUORVANE_SFTP_MINI", what.ends_with("mini 1") ? "1" : "0");
      auto st = t.Open();
      ASSERT_TRUE(st) << what << ": " << st.error().Message();
      std::string name = std::string("f-") + (host[0] == '[' ? "b" : "p");
      ASSERT_TRUE((*st)->MkdirAll("d")) << what;
      ASSERT_TRUE(Put(**st, "d/" + name, what)) << what;
      auto back = contract::ReadFile(**st, "d/" + name);
      ASSERT_TRUE(back) << what << ": " << back.error().Message();
      EXPECT_EQ(std::string(back->begin(), back->end()), what);
    }
  }
}

// WebDAV -------------------------------------------------------------------

class DavPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers::StartApache();
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  Target target(const std::string& path, bool tls = false) { return peer->TargetFor(path, tls); }
  std::unique_ptr<peers::DavPeer> peer;
};

TEST_F(DavPeer, Probes) {
  // A folder that is missing is made, level by level.
  auto made = target("/dav/new/deeper/").Open();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(base::PathExists(peer->dir + "/dav/new/deeper"));
  Target t = target("/dav/");
  t.Auth.Password = "wrong";
  auto denied = t.Open();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), "auth_failed");
  EXPECT_EQ(denied.error().Message(), "the WebDAV server refuses the user");
  EXPECT_FALSE(denied.error().Retryable());
  t.Username.clear();
  denied = t.Open();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), "auth_failed");
  // A server that is not there.
  t = target("/dav/");
  t.Port = Must(peers::FreeLoopbackPort());
  auto gone = t.Open();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "target_unreachable");
  EXPECT_TRUE(gone.error().Retryable());
  // HTTPS with a certificate that nothing this client trusts vouches for.
  auto untrusted = target("/dav/", true).Open();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Code(), "target_unreachable");
}

// A target without a path is the server's root: its requests address "/",
// never "//".
TEST_F(DavPeer, EmptyPathIsTheRoot) {
  for (const char* path : {"", "/"}) {
    auto s = Must(target(path).Open());
    ASSERT_TRUE(s) << "path \"" << path << "\"";
    ASSERT_TRUE(Put(*s, std::string("at-root-") + (path[0] ? "slash" : "empty"), "r"));
  }
  EXPECT_TRUE(base::PathExists(peer->dir + "/dav/at-root-empty"));
  EXPECT_TRUE(base::PathExists(peer->dir + "/dav/at-root-slash"));
  auto log = base::ReadFile(peer->dir + "/run/requests.log");
  ASSERT_TRUE(log) << log.error().Message();
  for (const auto& line : base::Split(*log, "\n")) {
    auto parts = base::Split(line, " ");
    if (parts.size() >= 2) {
      EXPECT_FALSE(parts[1].starts_with("//")) << line;
    }
  }
}

TEST_F(DavPeer, FilesOnTheServer) {
  auto s = Must(target("/dav/b").Open());
  ASSERT_TRUE(s);
  auto root = s->Stat("");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->IsDir);
  // Missing parents of a new file are made by the writer.
  ASSERT_TRUE(Put(*s, "p/q/r.bin", "r"));
  EXPECT_EQ(base::ReadFile(peer->dir + "/dav/b/p/q/r.bin").value_or(""), "r");
  auto notEmpty = s->RemoveEmptyDir("p");
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().Message(), kWebDavNotEmpty);
  // Removing the target folder itself is no file removal.
  EXPECT_FALSE(s->Remove(""));
  EXPECT_TRUE(base::PathExists(peer->dir + "/dav/b/p/q/r.bin"));
}

TEST_F(DavPeer, ConcurrentCreateHasOneWinner) {
  auto s = Must(target("/dav/race").Open());
  ASSERT_TRUE(s);
  ExpectOneWinner(*s, "r", 10, 4);
}

// Creates in different folders go on side by side while those in one
// folder still take turns: every writer of a new name keeps its whole file,
// nothing half-made lists beside them, and a raced-for name has exactly one
// winner in each folder.
TEST_F(DavPeer, CreatesInManyFoldersAtOnce) {
  auto s = Must(target("/dav/folders").Open());
  ASSERT_TRUE(s);
  constexpr int kFolders = 4, kOwn = 6, kRaces = 3;
  auto folder = [](int f) { return fmt::format("packs/{:02x}", f); };
  auto content = [](int w) { return std::string(20'000 + w, char('a' + w)); };
  std::vector<std::string> errors(kFolders * kOwn);
  {
    std::vector<std::jthread> tasks;
    for (int f = 0; f < kFolders; f++) {
      tasks.emplace_back([&, f] { ExpectOneWinner(*s, folder(f), kRaces, 3); });
      for (int w = 0; w < kOwn; w++) {
        tasks.emplace_back([&, f, w] {
          auto res = Put(*s, folder(f) + "/own-" + std::to_string(w), content(w));
          if (!res) errors[f * kOwn + w] = res.error().Message();
        });
      }
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (int f = 0; f < kFolders; f++) {
    auto list = s->List(folder(f));
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> names;
    for (const auto& fi : *list) names.push_back(fi.Name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> want;
    for (int w = 0; w < kOwn; w++) want.push_back("own-" + std::to_string(w));
    for (int r = 0; r < kRaces; r++) want.push_back("race-" + std::to_string(r));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << folder(f);
    for (int w = 0; w < kOwn; w++) {
      EXPECT_EQ(base::ReadFile(peer->dir + "/dav/folders/" + folder(f) + "/own-" + std::to_string(w)).value_or(""),
                content(w))
          << folder(f) << " own-" << w;
    }
  }
}

// A crowd of creates in one folder, their bodies on the way at once: Apache
// rewrites the folder's list of locked new names at each LOCK, at the end
// of each PUT and at each UNLOCK of a name left without file, and those
// moments must not overlap. Each name is raced for by two writers; every
// create is either made or "exists", each name has one winner whose file is
// whole, the folder lists exactly the names and no locked name is left over.
TEST_F(DavPeer, CrowdOfCreatesInOneFolder) {
  auto s = Must(target("/dav/crowd").Open());
  ASSERT_TRUE(s);
  constexpr int kNames = 12, kRivals = 2, kRounds = 2;
  auto content = [](int n, int w) { return std::string((1 << 20) + 97 * n + w, char('a' + (n * kRivals + w) % 26)); };
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string dir = fmt::format("packs/{:02x}", round);
    ASSERT_TRUE(s->MkdirAll(dir));
    std::vector<int> outcome(kNames * kRivals, -1);  // 1 made, 0 exists
    std::vector<std::string> errors(kNames * kRivals);
    {
      std::vector<std::jthread> tasks;
      for (int n = 0; n < kNames; n++) {
        for (int w = 0; w < kRivals; w++) {
          tasks.emplace_back([&, n, w] {
            auto res = Put(*s, fmt::format("{}/p{}", dir, n), content(n, w));
            if (res) {
              outcome[n * kRivals + w] = 1;
            } else if (res.error().Is(base::ErrExist)) {
              outcome[n * kRivals + w] = 0;
            } else {
              errors[n * kRivals + w] = res.error().Message();
            }
          });
        }
      }
    }
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::vector<std::string> want;
    for (int n = 0; n < kNames; n++) {
      want.push_back("p" + std::to_string(n));
      int winners = 0, winner = -1;
      for (int w = 0; w < kRivals; w++) {
        if (outcome[n * kRivals + w] == 1) winners++, winner = w;
      }
      ASSERT_EQ(winners, 1) << "p" << n;
      auto onDisk = base::ReadFile(fmt::format("{}/dav/crowd/{}/p{}", peer->dir, dir, n));
      EXPECT_TRUE(onDisk && *onDisk == content(n, winner)) << "p" << n << " is not its winner's whole file";
    }
    auto list = s->List(dir);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> names;
    for (const auto& fi : *list) names.push_back(fi.Name);
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // The server's list of locked new names of the folder is empty again.
    auto locked = base::ReadFile(fmt::format("{}/dav/crowd/{}/.DAV/.locknull", peer->dir, dir));
    EXPECT_EQ(locked.value_or(""), "");
  }
}

// A writer that died holding the lock on a new name leaves no file: the
// name neither exists nor lists, and a create of it fails for now instead
// of reporting a file that is not there. Apache keeps such a name as a
// lock-null resource, lighttpd as an empty file under the lock.
TEST(DavServers, DeadWritersLockIsNoFile) {
  using Start = base::Result<std::unique_ptr<peers::DavPeer>> (*)();
  for (Start start : {Start(peers::StartApache), Start(peers::StartLighttpd)}) {
    auto peer = start();
    ASSERT_TRUE(peer) << peer.error().Message();
    SCOPED_TRACE((*peer)->dir);
    auto s = Must((*peer)->TargetFor("/dav/dead", false).Open());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->MkdirAll("d"));
    ASSERT_TRUE(Put(*s, "d/real.bin", "r"));
    HttpClient c;
    HttpRequest lock;
    lock.method = "LOCK";
    lock.url = fmt::format("http://127.0.0.1:{}/dav/dead/d/held.bin", (*peer)->port);
    lock.headers = {{"Content-Type", "application/xml"}, {"Timeout", "Second-60"}};
    lock.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
        "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
    lock.hasBody = true;
    lock.basicAuth = true;
    lock.user = (*peer)->user;
    lock.pass = (*peer)->password;
    auto locked = c.Do(lock);
    ASSERT_TRUE(locked && (locked->status == 200 || locked->status == 201))
        << (locked ? locked->statusText : locked.error().Message());
    EXPECT_FALSE(s->Exists("d/held.bin"));
    auto st = s->Stat("d/held.bin");
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotFound(st.error()));
    auto list = s->List("d");
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().Name, "real.bin");
    auto w = Put(*s, "d/held.bin", "mine");
    ASSERT_FALSE(w);
    EXPECT_FALSE(w.error().Is(base::ErrExist)) << w.error().Message();
    EXPECT_NE(w.error().Message().find("locked by another writer"), std::string::npos) << w.error().Message();
  }
}

// nginx's dav module replaces a file on a PUT whatever If-None-Match says,
// and takes no locks: refused at open.
TEST(DavServers, NginxIsRefused) {
  auto peer = peers::StartNginx();
  ASSERT_TRUE(peer) << peer.error().Message();
  auto r = (*peer)->TargetFor("/dav/backup", false).Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "unsupported");
  EXPECT_EQ(r.error().Message(),
            "the WebDAV server overwrites files despite If-None-Match: *, so files cannot be created once");
  EXPECT_FALSE(r.error().Retryable());
}

// lighttpd makes an empty file at the LOCK of a new name. That file is the
// writer's own: the create writes it, and a create that fails removes it,
// so nothing blocks the name afterwards.
TEST(DavServers, LockMadeEmptyFileIsTheWritersOwn) {
  auto peer = peers::StartLighttpd();
  ASSERT_TRUE(peer) << peer.error().Message();
  auto s = Must((*peer)->TargetFor("/dav/own", false).Open());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->MkdirAll("d"));
  ASSERT_TRUE(Put(*s, "d/empty", ""));
  ASSERT_TRUE(Put(*s, "d/full", "content"));
  auto again = Put(*s, "d/empty", "x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrExist)) << again.error().Message();
  auto st = s->Stat("d/empty");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Size, 0) << "an empty file of our own, unlocked, is a file";
  // A body the server refuses (larger than it takes) fails the create;
  // the empty file of its LOCK goes with it.
  auto big = Put(*s, "d/big", std::string((16 << 20) + 1, 'b'));
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().Is(base::ErrExist)) << big.error().Message();
  EXPECT_FALSE(base::PathExists((*peer)->dir + "/dav/own/d/big")) << "the LOCK's empty file is removed";
  ASSERT_TRUE(Put(*s, "d/big", "small")) << "the name is free again";
  EXPECT_EQ(base::ReadFile((*peer)->dir + "/dav/own/d/big").value_or(""), "small");
}

TEST_F(DavPeer, OverwritingServerIsRefused) {
  auto r = target("/noguard/x").Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "unsupported");
  EXPECT_NE(r.error().Message().find("If-None-Match"), std::string::npos);
  EXPECT_FALSE(r.error().Retryable());
}

// S3 -----------------------------------------------------------------------

class S3PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers::StartS3();
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  Target target(const std::string& path) { return peer->TargetFor(path); }
  std::unique_ptr<peers::S3Peer> peer;
};

TEST_F(S3PeerTest, ListingPagesPastAThousandKeys) {
  auto s = Must(target(peer->bucket + "/pc1").Open());
  ASSERT_TRUE(s);
  const int n = 1'010;
  std::atomic<int> next{0}, failed{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 16; w++) {
      writers.emplace_back([&] {
        for (int i; (i = next++) < n;) {
          char name[32];
          std::snprintf(name, sizeof name, "image/packs/%05d", i);
          if (!Put(*s, name, std::to_string(i))) failed++;
        }
      });
    }
  }
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(Put(*s, "image/packs/sub/deep.bin", "d"));
  ASSERT_TRUE(Put(*s, "image/packs/sub2/deep.bin", "d"));
  auto list = s->List("image/packs");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), size_t(n + 2));
  int files = 0;
  for (const auto& fi : *list) {
    if (fi.IsDir) continue;
    char want[16];
    std::snprintf(want, sizeof want, "%05d", files);
    EXPECT_EQ(fi.Name, want);
    EXPECT_EQ(fi.Size, static_cast<int64_t>(std::to_string(files).size()));
    files++;
  }
  EXPECT_EQ(files, n);
  EXPECT_EQ(list->back().Name, "sub2");
  EXPECT_TRUE(list->back().IsDir);
}

TEST_F(S3PeerTest, ConditionalPutHasOneWinner) {
  auto s = Must(target(peer->bucket).Open());
  ASSERT_TRUE(s);
  ExpectOneWinner(*s, "locks", 10, 4);
}

TEST_F(S3PeerTest, OpeningFailures) {
  auto none = target("no-such-bucket/x").Open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), "target_unreachable");
  EXPECT_EQ(none.error().Message(), "the bucket no-such-bucket does not exist");
  EXPECT_FALSE(none.error().Retryable());
  Target t = target(peer->bucket);
  t.Port = Must(peers::FreeLoopbackPort());
  auto gone = t.Open();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "target_unreachable");
  EXPECT_TRUE(gone.error().Retryable());
}

// s3rver answers a conditional upload of an existing key by replacing the
// object: refused at open, and the probe's object goes again.
TEST(S3Servers, S3rverIsRefused) {
  auto peer = peers::StartS3rver();
  ASSERT_TRUE(peer) << peer.error().Message();
  auto r = (*peer)->TargetFor((*peer)->bucket + "/backup").Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "unsupported");
  EXPECT_EQ(r.error().Message(),
            "the S3 service overwrites objects despite If-None-Match: *, so objects cannot be created once");
  EXPECT_FALSE(r.error().Retryable());
}

}  // namespace
}  // namespace quorvane::archive

namespace quorvane::imagerepo {
INSTANTIATE_TYPED_TEST_SUITE_P(SftpFullBackend, BackendConformance, ::testing::Types<archive::SftpFullBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SftpMiniBackend, BackendConformance, ::testing::Types<archive::SftpMiniBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(GesftpFullBackend, BackendConformance, ::testing::Types<archive::GesftpFullBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(GesftpMiniBackend, BackendConformance, ::testing::Types<archive::GesftpMiniBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(ProftpdFullBackend, BackendConformance, ::testing::Types<archive::ProftpdFullBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(ProftpdMiniBackend, BackendConformance, ::testing::Types<archive::ProftpdMiniBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(WebDavBackend, BackendConformance, ::testing::Types<archive::WebDavBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(LighttpdBackend, BackendConformance, ::testing::Types<archive::LighttpdBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(S3Backend, BackendConformance, ::testing::Types<archive::S3Backend>);
}  // namespace quorvane::imagerepo
