// A backend for tests that forwards to another one, counts the calls by
// operation and object folder, and can play an unreachable storage.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "imagerepo/backend.h"
#include "tests/support/test_helpers.h"

namespace quorvane::imagerepo::testing {

using ::quorvane::testing::FailsWith;

class ProbeBackend : public Backend {
 public:
  explicit ProbeBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> unreachable{false};

  using Hook = std::function<std::optional<base::Error>(std::string_view op, std::string_view name)>;
  // Called before every operation with its name; an error returned fails
  // the call (a test's cut, stall or change behind the caller's back).
  void Before(Hook h) {
    std::lock_guard g(mu_);
    before_ = std::move(h);
  }

  // Calls of one operation ("ReadFile", "ReadAt", "Create", "List", "Stat",
  // "Remove") whose name begins with `prefix`.
  int Calls(const std::string& op, const std::string& prefix = "") {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& [k, v] : calls_) {
      if (k.first == op && k.second.starts_with(prefix)) n += v;
    }
    return n;
  }
  void Reset() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

  bool CanRemove() override { return inner_->CanRemove(); }
  Status Create(std::string_view name, std::span<const uint8_t> data) override {
    QV_TRY(note("Create", name));
    return inner_->Create(name, data);
  }
  Result<std::vector<Entry>> List(std::string_view folder) override {
    QV_TRY(note("List", folder));
    return inner_->List(folder);
  }
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override {
    QV_TRY(note("ReadAt", name));
    return inner_->ReadAt(name, buf, offset);
  }
  Result<Bytes> ReadFile(std::string_view name) override {
    QV_TRY(note("ReadFile", name));
    return inner_->ReadFile(name);
  }
  Status Remove(std::string_view name) override {
    QV_TRY(note("Remove", name));
    return inner_->Remove(name);
  }
  Result<Entry> Stat(std::string_view name) override {
    QV_TRY(note("Stat", name));
    return inner_->Stat(name);
  }

 private:
  Status note(const char* op, std::string_view name) {
    Hook before;
    {
      std::lock_guard g(mu_);
      calls_[{op, std::string(name)}]++;
      before = before_;
    }
    if (unreachable) return base::Failf("test: storage unreachable");
    if (before) {
      if (auto e = before(op, name)) return base::Fail(*e);
    }
    return base::Ok();
  }

  std::shared_ptr<Backend> inner_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> calls_;
  Hook before_;
};

}  // namespace quorvane::imagerepo::testing
