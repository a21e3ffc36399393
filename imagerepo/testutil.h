// Helpers shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "tests/support/test_helpers.h"

namespace quorvane::imagerepo::testutil {

struct TempFolder {
  std::string path = *base::MakeTempDir("qv-repo-test-");
  ~TempFolder() { (void)base::RemoveAll(path); }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

inline Bytes Random(size_t n, uint64_t seed) { return ::quorvane::testing::RandomBytes(n, seed); }

// Text-like bytes that compress well.
inline Bytes Compressible(size_t n, uint64_t seed) {
  static const char* words[] = {"backup ", "restore ", "volume ", "shadow ", "block ", "pack ", "index ", "\n"};
  std::mt19937_64 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % 8];
    for (; *w && b.size() < n; ++w) b.push_back(static_cast<uint8_t>(*w));
  }
  return b;
}

template <class Rng>
ID RandomID(Rng& rng) {
  ID id;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t v = rng();
    __builtin_memcpy(id.b.data() + i, &v, 8);
  }
  return id;
}

// A clock that reads a time point the test moves, plus a fixed skew. A
// sleep calls the test's hook, when there is one, and returns at once.
class TestClock : public base::Clock {
 public:
  explicit TestClock(TimePoint& t, duration skew = {}) : t_(t), skew_(skew) {}
  time_point Now() override { return t_ + skew_; }
  bool Sleep(duration d, std::stop_token = {}) override {
    if (onSleep) onSleep(d);
    return true;
  }
  std::function<void(duration)> onSleep;

 private:
  TimePoint& t_;
  duration skew_;
};

// Passes every call on to another backend; tests override what they change.
class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::shared_ptr<Backend> b) : next(std::move(b)) {}
  bool CanRemove() override { return next->CanRemove(); }
  Status Create(std::string_view n, std::span<const uint8_t> d) override { return next->Create(n, d); }
  Result<std::vector<Entry>> List(std::string_view f) override { return next->List(f); }
  Status ReadAt(std::string_view n, std::span<uint8_t> b, int64_t o) override { return next->ReadAt(n, b, o); }
  Result<Bytes> ReadFile(std::string_view n) override { return next->ReadFile(n); }
  Status Remove(std::string_view n) override { return next->Remove(n); }
  Result<Entry> Stat(std::string_view n) override { return next->Stat(n); }
  std::shared_ptr<Backend> next;
};

// Runs a Python program written by the test (the independent oracle) with
// arguments; returns its standard output, failing the test on any error.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string py = base::FindProgram("python3");
  if (py.empty()) {
    ADD_FAILURE() << "python3 is missing: install python3, python3-cryptography and zstd (tools/deps)";
    return "";
  }
  std::vector<std::string> argv{py, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.err = base::Stdio::Pipe;
  auto r = base::RunProcess(argv, "", opts, std::chrono::seconds(120));
  if (!r) {
    ADD_FAILURE() << "python3: " << r.error().Message();
    return "";
  }
  if (r->exitCode != 0) {
    ADD_FAILURE() << "python oracle failed (needs python3-cryptography and zstd, see tools/deps):\n" << r->err;
  }
  return r->out;
}

}  // namespace quorvane::imagerepo::testutil
