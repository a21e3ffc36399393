// Helpers of this package's tests.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/file.h"
#include "internal/base/winpath.h"

namespace quorvane::archive::testutil {

// A Windows drive or share root mapped to a new temporary folder for the
// life of the object.
struct TempDrive {
  explicit TempDrive(std::string root) : root(std::move(root)), local(*base::MakeTempDir("qv-archive-test-")) {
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

}  // namespace quorvane::archive::testutil
