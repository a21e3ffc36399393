// Small helpers every package's tests share: reproducible random bytes, the
// check that a result failed with exactly one error value, a file's text,
// byte searches for ASCII and UTF-16 names, and a Windows drive or share
// root on a temporary folder.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <random>
#include <string>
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

}  // namespace quorvane::testing
