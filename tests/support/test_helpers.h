// Small helpers every package's tests share: reproducible random bytes, the
// check that a result failed with exactly one error value, a file's text,
// byte searches for ASCII and UTF-16 names, a Windows drive or share
// root on a temporary folder, and the bounded wait for a condition that
// has no event of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"

namespace quorvane::testing {

// n bytes from a 64-bit Mersenne twister with the seed: the same bytes on
// every run and machine.
inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<uint8_t>(rng());
  return b;
}

// Whether a result failed with exactly this error value (not one wrapping it).
template <class R>
bool FailsWith(const R& r, const base::Sentinel& s) {
  return !r.has_value() && r.error().IsExactly(s);
}

// ASCII text as UTF-16LE bytes, as NTFS and the catalogs hold names.
inline std::string Utf16(std::string_view s) {
  std::string out;
  for (char ch : s) {
    out.push_back(ch);
    out.push_back('\0');
  }
  return out;
}

// Whether the bytes hold `what` anywhere.
inline bool ContainsBytes(std::span<const uint8_t> b, std::string_view what) {
  return std::search(b.begin(), b.end(), what.begin(), what.end()) != b.end();
}

// A file's whole content, or "<missing PATH>" when it cannot be read, so
// that two missing files never compare equal.
inline std::string ReadTextOrMissing(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "<missing " + path + ">";
  return *data;
}

// A Windows drive or share root mapped to a new temporary folder (in
// `parent`, else the system's temporary folder) for the life of the object.
struct TempDrive {
  explicit TempDrive(std::string root, const std::string& prefix = "qv-test-drive-", const std::string& parent = "")
      : root(std::move(root)), local(*base::MakeTempDir(prefix, parent)) {
    base::winpath::MapRoot(this->root, local);
  }
  ~TempDrive() {
    base::winpath::UnmapRoot(root);
    (void)base::RemoveAll(local);
  }
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;
  std::string root;
  std::string local;
};

namespace detail {
// Looks at `cond` until it holds or `limit` has passed, pausing 1 ms at
// first and twice as long each time up to `maxStep`; whether it held.
template <class F>
bool PollFor(F& cond, std::chrono::milliseconds limit, std::chrono::milliseconds maxStep) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds step(1);
  for (;;) {
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
    step = std::min(step * 2, maxStep);
  }
}
}  // namespace detail

// Waits until `cond()` holds, for what gives no event to wait on (a file
// another process writes, a screen, the kernel's connection table): looks
// again after a short back-off, and fails naming `what` once `limit` has
// passed. ASSERT_TRUE(WaitUntil(...)) stops the test there.
template <class F>
::testing::AssertionResult WaitUntil(F&& cond, std::chrono::milliseconds limit, std::string_view what,
                                     std::chrono::milliseconds maxStep = std::chrono::milliseconds(50)) {
  if (detail::PollFor(cond, limit, maxStep)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what;
}

// Whether `happened()` stays false for the whole `window`: the check that
// something does not happen, which no event can mark. Returns false as
// soon as it happens.
template <class F>
bool StaysFalseFor(F&& happened, std::chrono::milliseconds window) {
  return !detail::PollFor(happened, window, std::chrono::milliseconds(5));
}

}  // namespace quorvane::testing
