// Helpers of this package's tests.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "tests/support/test_helpers.h"

namespace quorvane::archive::testutil {

using ::quorvane::testing::TempDrive;

// The store of a local target at a Windows path; a test failure (and no
// store) when it does not open.
inline std::unique_ptr<Store> OpenLocal(const std::string& path) {
  Target t;
  t.Type = "local";
  t.Path = path;
  auto s = t.Open();
  EXPECT_TRUE(s) << path << ": " << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A TCP port on 127.0.0.1 that answers connections (listening) or refuses
// them (bound, never listening), for as long as the object lives.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Limits the size of every file this process writes, as a full disk would;
// writes past it fail instead of raising a signal. Lifted when it ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t saved_;
};

}  // namespace quorvane::archive::testutil
