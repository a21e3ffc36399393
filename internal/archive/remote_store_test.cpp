// The SFTP, WebDAV and S3 stores against real servers on loopback.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/archive/s3.h"
#include "internal/archive/sftp_store.h"
#include "internal/archive/store_contract_test.h"
#include "internal/archive/webdav.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "tests/peers/peers.h"

namespace quorvane::archive {
namespace {

namespace peers = quorvane::testing;
using testing::RunStoreContract;
using testing::StoreKind;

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
  QV_TRY(w->Write(base::AsBytes(data)));
  return w->Close();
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

// SFTP ---------------------------------------------------------------------

class SftpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers::StartSshd();
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  void TearDown() override { peers::SetEnv("QUORVANE_SFTP_MINI", std::nullopt); }
  Target target(const std::string& key) {
    Target t;
    t.type = "sftp";
    t.host = peer->host;
    t.port = peer->port;
    t.username = peer->user;
    t.auth.password = peer->password;
    t.hostKey = key;
    t.path = peer->root + "/repo";
    return t;
  }
  std::unique_ptr<peers::SshPeer> peer;
};

TEST_F(SftpPeer, ContractWithTheFullClient) {
  peers::SetEnv("QUORVANE_SFTP_MINI", "01");  // only "1" selects the minimal client
  RunStoreContract([&] { return Must(OpenSFTP(target(peer->ed25519Key))); }, StoreKind{});
}

TEST_F(SftpPeer, ContractWithTheMinimalClient) {
  peers::SetEnv("QUORVANE_SFTP_MINI", "1");
  RunStoreContract([&] { return Must(OpenSFTP(target(peer->ed25519Key))); }, StoreKind{});
}

TEST_F(SftpPeer, BothClientsSeeTheSameFiles) {
  peers::SetEnv("QUORVANE_SFTP_MINI", "1");
  auto mini = Must(OpenSFTP(target(peer->ecdsaKey)));
  ASSERT_TRUE(mini);
  ASSERT_TRUE(mini->MkdirAll("x/y"));
  ASSERT_TRUE(Put(*mini, "x/y/one.bin", std::string(100'000, 'm')));
  peers::SetEnv("QUORVANE_SFTP_MINI", std::nullopt);
  auto full = Must(OpenSFTP(target(peer->ecdsaKey)));
  ASSERT_TRUE(full);
  auto st = full->Stat("x/y/one.bin");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->size, 100'000);
  auto missing = mini->Stat("x/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "sftp " + peer->root + "/repo/x/none: file does not exist");
  EXPECT_TRUE(IsNotFound(missing.error()));
  // Concurrent offset reads through the one minimal client.
  auto f = Must(mini->Open("x/y/one.bin"));
  ASSERT_TRUE(f);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; i++) {
      readers.emplace_back([&, i] {
        std::vector<uint8_t> buf(40'000);
        auto r = f->ReadAt(buf, i * 10'000);
        if (r.ok() && r.n == buf.size() && buf[0] == 'm' && buf.back() == 'm') good++;
      });
    }
  }
  EXPECT_EQ(good.load(), 4);
}

TEST_F(SftpPeer, HostKeyChecks) {
  // The pinned key's type is the only one offered, so a server holding
  // several host keys shows the pinned one, whichever the SSH library
  // would prefer.
  for (const char* mini : {"0", "1"}) {
    peers::SetEnv("QUORVANE_SFTP_MINI", std::string(mini));
    for (const auto& key : {peer->ecdsaKey, peer->ed25519Key}) {
      auto ok = OpenSFTP(target("from=\"127.0.0.1\" " + key + " pinned"));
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
  auto bad = OpenSFTP(target(other));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), "target_host_key");
  EXPECT_FALSE(bad.error().Retryable());
  auto served = Must(ParseAuthorizedKey(peer->ed25519Key));
  auto fp = base::RunProcess({"ssh-keygen", "-l", "-f", "-"}, peer->ed25519Key + "\n");
  ASSERT_TRUE(fp && fp->exitCode == 0);
  EXPECT_NE(fp->out.find(Fingerprint(served.blob)), std::string::npos) << "ssh-keygen says " << fp->out;
  EXPECT_NE(bad.error().Message().find(Fingerprint(served.blob)), std::string::npos) << bad.error().Message();
}

TEST_F(SftpPeer, OpeningFailures) {
  Target t = target(peer->ed25519Key);
  t.auth.password = "wrong";
  auto r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "target_unreachable");
  EXPECT_TRUE(r.error().Retryable());

  t = target(peer->ed25519Key);
  t.port = Must(peers::FreeLoopbackPort());
  r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "target_unreachable");
  EXPECT_TRUE(r.error().Retryable());

  t = target("ssh-ed25519 not-base64!");
  r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the host key of the SFTP target cannot be read");
  t = target(peer->ed25519Key);
  t.username.clear();
  r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the SFTP target is incomplete");
}

// WebDAV -------------------------------------------------------------------

class DavPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers::StartApache();
    ASSERT_TRUE(p) << p.error().Message();
    peer = std::move(*p);
  }
  Target target(const std::string& path, bool tls = false) {
    Target t;
    t.type = "webdav";
    t.host = tls ? "localhost" : peer->host;
    t.port = tls ? peer->tlsPort : peer->port;
    t.tls = tls;
    t.username = peer->user;
    t.auth.password = peer->password;
    t.path = path;
    return t;
  }
  HttpOptions trust() {
    HttpOptions o;
    o.caFile = peer->caFile;
    return o;
  }
  std::unique_ptr<peers::DavPeer> peer;
};

constexpr StoreKind kDav{.listMissingIsEmpty = false, .removeMissingSucceeds = false, .realFolders = true,
                         .rootAddressable = true};

TEST_F(DavPeer, ContractOverHttp) {
  RunStoreContract([&] { return Must(OpenWebDAV(target("/dav/backup/"))); }, kDav);
}

TEST_F(DavPeer, ContractOverHttps) {
  RunStoreContract([&] { return Must(OpenWebDAV(target("dav/tls", true), trust())); }, kDav);
}

TEST_F(DavPeer, Probes) {
  // A folder that is missing is made, level by level.
  auto made = OpenWebDAV(target("/dav/new/deeper/"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(base::PathExists(peer->dir + "/dav/new/deeper"));
  Target t = target("/dav/");
  t.auth.password = "wrong";
  auto denied = OpenWebDAV(t);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), "auth_failed");
  EXPECT_EQ(denied.error().Message(), "the WebDAV server refuses the user");
  EXPECT_FALSE(denied.error().Retryable());
  t.username.clear();
  denied = OpenWebDAV(t);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Code(), "auth_failed");
  // A server that is not there.
  t = target("/dav/");
  t.port = Must(peers::FreeLoopbackPort());
  auto gone = OpenWebDAV(t);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "target_unreachable");
  EXPECT_TRUE(gone.error().Retryable());
  // HTTPS with a certificate that nothing vouches for.
  auto untrusted = OpenWebDAV(target("/dav/", true));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Code(), "target_unreachable");
}

TEST_F(DavPeer, MissingObjectsAndRoot) {
  auto s = Must(OpenWebDAV(target("/dav/b")));
  ASSERT_TRUE(s);
  auto root = s->Stat("");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->isDir);
  auto gone = s->Remove("nothing.bin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  // Missing parents of a new file are made by the writer.
  ASSERT_TRUE(Put(*s, "p/q/r.bin", "r"));
  EXPECT_TRUE(s->Exists("p/q/r.bin"));
  EXPECT_EQ(base::ReadFile(peer->dir + "/dav/b/p/q/r.bin").value_or(""), "r");
  auto notEmpty = s->RemoveEmptyDir("p");
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().Message(), kWebDavNotEmpty);
}

TEST_F(DavPeer, ConcurrentCreateHasOneWinner) {
  auto s = Must(OpenWebDAV(target("/dav/race")));
  ASSERT_TRUE(s);
  ExpectOneWinner(*s, "r", 10, 4);
}

TEST_F(DavPeer, OverwritingServerIsRefused) {
  auto r = OpenWebDAV(target("/noguard/x"));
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
  Target target(const std::string& path) {
    Target t;
    t.type = "s3";
    t.host = peer->host;
    t.port = peer->port;
    t.username = peer->accessKey;
    t.auth.password = peer->secret;
    t.path = path;
    return t;
  }
  std::unique_ptr<peers::S3Peer> peer;
};

constexpr StoreKind kS3{.listMissingIsEmpty = true, .removeMissingSucceeds = true, .realFolders = false};

TEST_F(S3PeerTest, Contract) {
  RunStoreContract([&] { return Must(OpenS3(target("/" + peer->bucket + "/pc1/"))); }, kS3);
  RunStoreContract([&] { return Must(OpenS3(target(peer->bucket))); }, kS3);
}

TEST_F(S3PeerTest, ListingPagesPastAThousandKeys) {
  auto s = Must(OpenS3(target(peer->bucket + "/pc1")));
  ASSERT_TRUE(s);
  const int n = 1'100;
  std::atomic<int> next{0}, failed{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; w++) {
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
  for (size_t i = 0; i < list->size(); i++) {
    const auto& fi = (*list)[i];
    if (fi.isDir) continue;
    char want[16];
    std::snprintf(want, sizeof want, "%05d", files);
    EXPECT_EQ(fi.name, want);
    EXPECT_EQ(fi.size, static_cast<int64_t>(std::to_string(files).size()));
    files++;
  }
  EXPECT_EQ(files, n);
  EXPECT_EQ(list->back().name, "sub2");
  EXPECT_TRUE(list->back().isDir);
  auto folder = s->Stat("image/packs/sub");
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_TRUE(folder->isDir);
}

TEST_F(S3PeerTest, ConditionalPutHasOneWinner) {
  auto s = Must(OpenS3(target(peer->bucket)));
  ASSERT_TRUE(s);
  ExpectOneWinner(*s, "locks", 10, 4);
}

TEST_F(S3PeerTest, OpeningFailures) {
  auto none = OpenS3(target("no-such-bucket/x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), "target_unreachable");
  EXPECT_EQ(none.error().Message(), "the bucket no-such-bucket does not exist");
  EXPECT_FALSE(none.error().Retryable());
  Target t = target(peer->bucket);
  t.port = Must(peers::FreeLoopbackPort());
  auto gone = OpenS3(t);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), "target_unreachable");
  EXPECT_TRUE(gone.error().Retryable());
}

}  // namespace
}  // namespace quorvane::archive
