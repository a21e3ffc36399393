// Upload and ranged-read throughput of the remote stores on loopback, each
// beside the server's own standard client on the same data in the same run:
// OpenSSH sftp for SFTP, curl for WebDAV, botocore for S3. Pack-sized
// objects (64 MiB) and 1 MiB ranges at concurrency 1, 4 and 16; our side
// shares one opened store between its tasks, as the plugin does, and goes
// through the store-side repository backend the plugin writes packs with.
// curl's WebDAV uploads make the same create-once sequence as ours: LOCK
// of the new name, PUT with the lock token and If-None-Match, UNLOCK.
// Uploads at each concurrency run in rounds that alternate which side goes
// first, each after a sync, so neither side pays for the other's dirty
// pages; the medians are compared. Arguments name the stores to measure
// (sftp, webdav, s3; all when none).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/archive/s3.h"
#include "internal/archive/sftp_store.h"
#include "internal/archive/webdav.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/peers/peers.h"
#include "tests/support/env_guard.h"

namespace quorvane::bench {
uint64_t peakRSS();
}

namespace quorvane::archive {
namespace {

namespace peers = quorvane::testing;
using Clock = std::chrono::steady_clock;

constexpr size_t kObject = 64 << 20;
constexpr size_t kRange = 1 << 20;
constexpr int kReadsPerTask = 24;
constexpr int kLevels[] = {1, 4, 16};
constexpr int kRounds = 3;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double MBps(double bytes, double secs) { return bytes / (1 << 20) / secs; }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "stores_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs the commands at once, each with its input text, and waits for all;
// the seconds it took.
double RunAll(const std::vector<std::vector<std::string>>& cmds, base::ProcessOptions opts,
              const std::vector<std::string>& inputs = {}) {
  if (!inputs.empty()) opts.in = base::Stdio::Pipe;
  auto start = Clock::now();
  std::vector<std::unique_ptr<base::Child>> kids;
  for (size_t i = 0; i < cmds.size(); i++) {
    auto k = base::Child::Start(cmds[i], opts);
    if (!k) Die(k.error().Message());
    if (!inputs.empty()) {
      (void)(*k)->Write(inputs[i]);
      (*k)->CloseStdin();
    }
    kids.push_back(std::move(*k));
  }
  for (auto& k : kids) {
    auto rc = k->Wait();
    if (!rc || *rc != 0) Die("the peer client " + cmds[0][0] + " failed");
  }
  return Seconds(start);
}

double OurUpload(imagerepo::Backend& b, const std::string& dir, int tasks, const base::Bytes& data) {
  std::atomic<int> failed{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < tasks; t++) {
      ts.emplace_back([&, t] {
        if (!b.Create(dir + "/obj" + std::to_string(t), data)) failed++;
      });
    }
  }
  double secs = Seconds(start);
  if (failed) Die("an upload to " + dir + " failed");
  return MBps(double(tasks) * data.size(), secs);
}

double OurRanges(imagerepo::Backend& b, const std::string& dir, int objects, int tasks) {
  std::atomic<int> failed{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < tasks; t++) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t);
        base::Bytes buf(kRange);
        for (int i = 0; i < kReadsPerTask; i++) {
          std::string name = dir + "/obj" + std::to_string(rng() % objects);
          if (!b.ReadAt(name, buf, static_cast<int64_t>(rng() % (kObject - kRange)))) failed++;
        }
      });
    }
  }
  double secs = Seconds(start);
  if (failed) Die("a ranged read in " + dir + " failed");
  return MBps(double(tasks) * kReadsPerTask * kRange, secs);
}

// Flushes what earlier uploads left in the page cache, so a timed run does
// not pay for the writeback of the one before.
void Settle() { (void)base::RunProcess({"sync"}); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the peer's and our upload in rounds, the side that goes first
// alternating, each after a sync; `round` names each run's files apart.
// After each round but the first, `drop` removes that round's files from
// the server's folder, so the disk holds one round (the first one's files
// are read by the ranged reads). The medians of the rates (MB/s), peer first.
std::pair<double, double> Rounds(const std::function<double(int round)>& peer,
                                 const std::function<double(int round)>& ours,
                                 const std::function<void(int round)>& drop) {
  std::vector<double> p, o;
  for (int r = 0; r < kRounds; r++) {
    for (int side = 0; side < 2; side++) {
      Settle();
      if ((side == 0) == (r % 2 == 0)) {
        p.push_back(peer(r));
      } else {
        o.push_back(ours(r));
      }
    }
    if (r > 0) drop(r);
  }
  std::string each;
  for (int r = 0; r < kRounds; r++) each += fmt::format(" {:.0f}/{:.0f}", o[r], p[r]);
  std::fprintf(stderr, "  rounds, ours/peer MB/s:%s\n", each.c_str());
  return {Median(p), Median(o)};
}

struct Figures {
  std::vector<double> ratios;
  void Line(const std::string& what, double ours, double peer, const std::string& peerName) {
    if (peer > 0) {
      std::printf("%-34s ours %8.1f MB/s   %-8s %8.1f MB/s   ratio %.2f\n", what.c_str(), ours, peerName.c_str(), peer,
                  ours / peer);
      ratios.push_back(ours / peer);
    } else {
      std::printf("%-34s ours %8.1f MB/s\n", what.c_str(), ours);
    }
    std::fflush(stdout);
  }
};

// The repository backend over an opened store, as the plugin makes it.
std::unique_ptr<repobackend::StoreBackend> Backend(OpenResult s) {
  if (!s) Die(s.error().Message());
  return repobackend::NewBackend(std::move(*s), false);
}

}  // namespace
}  // namespace quorvane::archive

int main(int argc, char** argv) {
  using namespace quorvane;
  using namespace quorvane::archive;
  base::IgnoreBrokenPipes();
  base::Bytes data(kObject);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  auto work = base::MakeTempDir("qv-stores-bench-");
  if (!work) Die(work.error().Message());
  std::string file = *work + "/object.bin";
  if (!base::WriteFileAtomic(file, base::AsText(data), 0644)) Die("cannot write " + file);
  Figures fig;
  // Arguments: the stores to measure and the concurrencies to measure them at.
  std::vector<std::string> stores;
  std::vector<int> levels;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (!a.empty() && std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      levels.push_back(std::stoi(a));
    } else {
      stores.push_back(a);
    }
  }
  if (levels.empty()) levels.assign(std::begin(kLevels), std::end(kLevels));
  // The ranged reads read the files of the uploads at 16.
  const bool ranges = std::ranges::count(levels, 16) > 0;
  auto wanted = [&](std::string_view store) { return stores.empty() || std::ranges::count(stores, store) > 0; };

  // SFTP: both clients of ours beside OpenSSH's sftp (uploads; it has no ranged reads).
  if (wanted("sftp")) {
    auto p = peers::StartSshd();
    if (!p) Die(p.error().Message());
    auto& peer = **p;
    Target t = peer.TargetFor(peer.ed25519Key, peer.root);
    std::string askpass = *work + "/askpass.sh";
    (void)base::WriteFileAtomic(askpass, "#!/bin/sh\nprintf '%s\\n' '" + peer.password + "'\n", 0700);
    std::string known = *work + "/known_hosts";
    (void)base::WriteFileAtomic(known, fmt::format("[127.0.0.1]:{} {}\n", peer.port, peer.ed25519Key), 0600);
    base::ProcessOptions env;
    env.env = {{"SSH_ASKPASS", askpass}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}};
    env.in = base::Stdio::Null;
    env.out = base::Stdio::Null;
    env.err = base::Stdio::Null;
    std::unique_ptr<repobackend::StoreBackend> stores[2];
    quorvane::testing::EnvGuard choice;
    for (int mini = 0; mini < 2; mini++) {
      choice.Put("QUORVANE_SFTP_MINI", mini ? "1" : "0");
      stores[mini] = Backend(t.Open());
    }
    for (int c : levels) {
      // Commands on standard input rather than -b, which forbids the password.
      auto peerUpload = [&](int r) {
        std::vector<std::vector<std::string>> cmds;
        std::vector<std::string> inputs;
        for (int i = 0; i < c; i++) {
          inputs.push_back(fmt::format("put {} {}/peer-{}-{}-{}\n", file, peer.root, c, r, i));
          cmds.push_back({"sftp", "-q", "-P", std::to_string(peer.port), "-o", "UserKnownHostsFile=" + known, "-o",
                          "PubkeyAuthentication=no", peer.user + "@127.0.0.1"});
        }
        return MBps(double(c) * kObject, RunAll(cmds, env, inputs));
      };
      auto [peerRate, full] = Rounds(
          peerUpload, [&](int r) { return OurUpload(*stores[0], fmt::format("full{}r{}", c, r), c, data); },
          [&](int r) {
            (void)base::RemoveAll(fmt::format("{}/full{}r{}", peer.root, c, r));
            for (int i = 0; i < c; i++) (void)base::RemoveAll(fmt::format("{}/peer-{}-{}-{}", peer.root, c, r, i));
          });
      Settle();
      double mini = OurUpload(*stores[1], fmt::format("mini{}", c), c, data);
      (void)base::RemoveAll(fmt::format("{}/mini{}", peer.root, c));
      fig.Line(fmt::format("sftp upload c={}", c), full, peerRate, "sftp");
      fig.Line(fmt::format("sftp (minimal client) upload c={}", c), mini, 0, "");
    }
    for (int c : ranges ? levels : std::vector<int>{}) {
      fig.Line(fmt::format("sftp ranged read c={}", c), OurRanges(*stores[0], "full16r0", 16, c), 0, "");
      fig.Line(fmt::format("sftp (minimal client) ranged c={}", c), OurRanges(*stores[1], "full16r0", 16, c), 0, "");
    }
  }

  // WebDAV beside curl.
  if (wanted("webdav")) {
    auto p = peers::StartApache();
    if (!p) Die(p.error().Message());
    auto& peer = **p;
    Target t = peer.TargetFor("/dav/bench", false);
    auto s = Backend(t.Open());
    std::string base = fmt::format("http://127.0.0.1:{}/dav/bench", peer.port);
    std::string userpass = peer.user + ":" + peer.password;
    base::ProcessOptions quiet;
    quiet.in = base::Stdio::Null;
    quiet.out = base::Stdio::Null;
    // One create-once upload with curl: LOCK the new name, PUT with the
    // token, UNLOCK. Each peer task has a folder of its own (made before the
    // clock starts), so the server's per-folder lock list never makes curl
    // wait: a yardstick that is, if anything, too kind to curl.
    std::string lockBody = *work + "/lock.xml";
    (void)base::WriteFileAtomic(lockBody,
                                "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                                "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>",
                                0644);
    std::string script = *work + "/create-once.sh";
    (void)base::WriteFileAtomic(script,
                                "#!/bin/sh\nset -e\n"
                                "tok=$(curl -s -f -u \"$1\" -X LOCK -H 'Depth: 0' -H 'If-None-Match: *' "
                                "-H 'Timeout: Second-330' -H 'Content-Type: application/xml' --data-binary @\"$4\" "
                                "-D - -o /dev/null \"$2\" | tr -d '\\r' | sed -n 's/^[Ll]ock-[Tt]oken: *<\\(.*\\)>.*/\\1/p')\n"
                                "[ -n \"$tok\" ]\n"
                                "curl -s -f -u \"$1\" -o /dev/null -T \"$3\" -H 'If-None-Match: *' "
                                "-H 'Content-Type: application/octet-stream' -H \"If: (<$tok>)\" \"$2\"\n"
                                "curl -s -f -u \"$1\" -o /dev/null -X UNLOCK -H \"Lock-Token: <$tok>\" \"$2\"\n",
                                0755);
    for (int c : levels) {
      std::vector<std::vector<std::vector<std::string>>> cmds(kRounds);
      for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < c; i++) {
          std::string folder = fmt::format("{}/peer-{}-{}-{}", base, c, r, i);
          auto mk =
              base::RunProcess({"curl", "-s", "-f", "-o", "/dev/null", "-u", userpass, "-X", "MKCOL", folder + "/"});
          if (!mk || mk->exitCode != 0) Die("curl MKCOL " + folder);
          cmds[r].push_back({"/bin/sh", script, userpass, folder + "/obj", file, lockBody});
        }
      }
      auto [peerRate, ours] = Rounds([&](int r) { return MBps(double(c) * kObject, RunAll(cmds[r], quiet)); },
                                     [&](int r) { return OurUpload(*s, fmt::format("u{}r{}", c, r), c, data); },
                                     [&](int r) {
                                       std::string served = peer.dir + "/dav/bench";
                                       (void)base::RemoveAll(fmt::format("{}/u{}r{}", served, c, r));
                                       for (int i = 0; i < c; i++) {
                                         (void)base::RemoveAll(fmt::format("{}/peer-{}-{}-{}", served, c, r, i));
                                       }
                                     });
      fig.Line(fmt::format("webdav upload c={}", c), ours, peerRate, "curl");
    }
    for (int c : ranges ? levels : std::vector<int>{}) {
      std::vector<std::vector<std::string>> cmds;
      for (int i = 0; i < c; i++) {
        std::mt19937 r(i);
        std::string conf;
        for (int k = 0; k < kReadsPerTask; k++) {
          size_t off = r() % (kObject - kRange);
          conf += fmt::format("{}url = \"{}/u16r0/obj{}\"\nrange = \"{}-{}\"\noutput = \"/dev/null\"\nuser = \"{}\"\n",
                              k ? "next\n" : "", base, r() % 16, off, off + kRange - 1, userpass);
        }
        std::string cf = fmt::format("{}/curl{}.conf", *work, i);
        (void)base::WriteFileAtomic(cf, conf, 0600);
        cmds.push_back({"curl", "-s", "-f", "-K", cf});
      }
      double peerRate = MBps(double(c) * kReadsPerTask * kRange, RunAll(cmds, quiet));
      fig.Line(fmt::format("webdav ranged read c={}", c), OurRanges(*s, "u16r0", 16, c), peerRate, "curl");
    }
  }

  // S3 beside botocore.
  if (wanted("s3")) {
    auto p = peers::StartS3();
    if (!p) Die(p.error().Message());
    auto& peer = **p;
    Target t = peer.TargetFor(peer.bucket);
    auto s = Backend(t.Open());
    // The store itself, for removing each round's objects.
    auto raw = t.Open();
    if (!raw) Die(raw.error().Message());
    std::string py = base::FindProgram("python3");
    auto botocore = [&](base::Json cfg) {
      cfg["endpoint"] = fmt::format("http://127.0.0.1:{}", peer.port);
      cfg["access"] = peer.accessKey;
      cfg["secret"] = peer.secret;
      cfg["bucket"] = peer.bucket;
      auto r = base::RunProcess({py, QUORVANE_SOURCE_DIR "/bench/stores/s3_client.py", base::JsonLine(cfg)});
      if (!r || r->exitCode != 0) Die("botocore: " + (r ? r->err : r.error().Message()));
      return std::stod(r->out);
    };
    for (int c : levels) {
      auto [peerRate, ours] = Rounds(
          [&](int r) {
            base::Json jobs = base::Json::array();
            for (int i = 0; i < c; i++) jobs.push_back({file, fmt::format("peer-{}-{}-{}", c, r, i)});
            return MBps(double(c) * kObject, botocore({{"op", "put"}, {"threads", c}, {"jobs", jobs}}));
          },
          [&](int r) { return OurUpload(*s, fmt::format("u{}r{}", c, r), c, data); },
          [&](int r) {
            // The server keeps its objects in memory.
            for (int i = 0; i < c; i++) {
              (void)(*raw)->Remove(fmt::format("u{}r{}/obj{}", c, r, i));
              (void)(*raw)->Remove(fmt::format("peer-{}-{}-{}", c, r, i));
            }
          });
      fig.Line(fmt::format("s3 upload c={}", c), ours, peerRate, "botocore");
    }
    for (int c : ranges ? levels : std::vector<int>{}) {
      base::Json keys = base::Json::array();
      for (int i = 0; i < 16; i++) keys.push_back(fmt::format("u16r0/obj{}", i));
      double peerRate = MBps(double(c) * kReadsPerTask * kRange,
                             botocore({{"op", "ranges"}, {"threads", c}, {"keys", keys}, {"reads", kReadsPerTask},
                                       {"size", kObject}}));
      fig.Line(fmt::format("s3 ranged read c={}", c), OurRanges(*s, "u16r0", 16, c), peerRate, "botocore");
    }
  }
  (void)base::RemoveAll(*work);
  std::printf("peak RSS: %.0f MiB\n", static_cast<double>(quorvane::bench::peakRSS()) / 1048576);
  double logSum = 0;
  for (double r : fig.ratios) logSum += std::log(r);
  std::printf("ratio: %.2f\n", std::exp(logSum / fig.ratios.size()));
}
