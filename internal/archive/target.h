// The storage target record and the openers of the remote stores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/archive/store.h"
#include "internal/base/error.h"

namespace quorvane::archive {

struct TargetAuth {
  std::string password;
};

struct Target {
  std::string type;
  std::string path;
  std::string host;
  int64_t port = 0;
  std::string username;
  TargetAuth auth;
  std::string hostKey;
  bool tls = false;
  std::string region;
};

// A target problem: code, message and retryable flag.
inline base::Error Problem(std::string code, std::string message, bool retryable) {
  return base::Error::Coded(std::move(code), std::move(message), retryable);
}

}  // namespace quorvane::archive
