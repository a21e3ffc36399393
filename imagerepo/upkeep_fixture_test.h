// Helpers of the prune, copy and fault tests: whole-storage snapshots,
// reading a point back, verifying it, and prune options for the fixture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "imagerepo/prune.h"
#include "imagerepo/repo_fixture_test.h"
#include "imagerepo/verify.h"

namespace quorvane::imagerepo::testing {

// Random 4 KiB blocks, one for each seed.
inline Bytes blocks(std::initializer_list<uint64_t> seeds) {
  Bytes out;
  for (uint64_t s : seeds) {
    Bytes b = testutil::Random(4096, s);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// n random 4 KiB blocks of the seeds from `first` on.
inline Bytes many(uint64_t first, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    Bytes b = testutil::Random(4096, first + static_cast<uint64_t>(i));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Every object of a repository, by name.
inline std::map<std::string, Bytes> Snapshot(Backend& b) {
  std::map<std::string, Bytes> out;
  std::vector<std::string> folders{"conf", "points", "refs", "index", "bad", "locks", "pins", "prune"};
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    std::string two{hex[i / 16], hex[i % 16]};
    folders.push_back("packs/" + two);
    folders.push_back("segs/" + two);
  }
  for (const auto& f : folders) {
    auto list = b.List(f);
    EXPECT_TRUE(list) << f;
    if (!list) continue;
    for (const auto& e : *list) out[e.Name] = *b.ReadFile(e.Name);
  }
  return out;
}

// Names only, within one folder prefix ("packs/", "segs/", "refs/"...).
inline std::set<std::string> Names(const std::map<std::string, Bytes>& snap, std::string_view prefix = "") {
  std::set<std::string> out;
  for (const auto& [k, v] : snap) {
    if (k.starts_with(prefix)) out.insert(k);
  }
  return out;
}

inline PruneOptions PruneOpts(Repo& r) {
  PruneOptions o;
  o.Device = "dev-1";
  o.PublicKey = publicKeyOf(r.keys);
  o.Clock = &r.clock;
  return o;
}

// The bytes of a stream of a point, read back through the point reader.
inline Bytes ReadBack(Repo& r, std::shared_ptr<Backend> b, const std::string& point, const std::string& stream) {
  auto idx = std::shared_ptr<Index>(*LoadIndexLean(*b));
  auto p = OpenPoint(b, r.ring, idx, "dev-1", point);
  EXPECT_TRUE(p) << point << ": " << p.error().Message();
  if (!p) return {};
  auto s = (*p)->Stream(stream);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return {};
  Bytes out(static_cast<size_t>(s->Info().Size));
  auto rr = s->ReadAt(out, 0);
  EXPECT_TRUE(rr.status) << point << ": " << rr.status.error().Message();
  return out;
}

inline Result<VerifyResult> Verify(Repo& r, std::shared_ptr<Backend> b, const std::string& point) {
  auto idx = std::shared_ptr<Index>(*LoadIndexLean(*b));
  return VerifyPointWith(b, r.ring, idx, point, "dev-1", {});
}

// Whether the point verifies cleanly and reads back as `want`.
inline ::testing::AssertionResult Sound(Repo& r, std::shared_ptr<Backend> b, const std::string& point,
                                        const std::string& stream, const Bytes& want) {
  auto v = Verify(r, b, point);
  if (!v) return ::testing::AssertionFailure() << point << ": " << v.error().Message();
  if (!v->OK()) {
    return ::testing::AssertionFailure() << point << ": bad " << v->Bad.size() << ", missing " << v->Missing.size()
                                         << ", refs mismatch " << v->RefsMismatch;
  }
  if (ReadBack(r, b, point, stream) != want) return ::testing::AssertionFailure() << point << " reads back wrong";
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane::imagerepo::testing
