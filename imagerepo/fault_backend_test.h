// A backend for tests that forwards to another one and lets the test step
// in before any operation: to fail it, to move a clock, or to change the
// storage behind the caller's back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "imagerepo/backend.h"
#include "imagerepo/mem.h"

namespace quorvane::imagerepo::testing {

class FaultBackend : public Backend {
 public:
  explicit FaultBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

  using Hook = std::function<std::optional<base::Error>(std::string_view op, std::string_view name)>;
  // Called before every operation ("Create", "List", "ReadAt", "ReadFile",
  // "Remove", "Stat") with the name; an error returned fails the call.
  void Before(Hook h) {
    std::lock_guard g(mu_);
    before_ = std::move(h);
  }

  bool CanRemove() override { return inner_->CanRemove(); }
  Status Create(std::string_view name, std::span<const uint8_t> data) override {
    QV_TRY(step("Create", name));
    return inner_->Create(name, data);
  }
  Result<std::vector<Entry>> List(std::string_view folder) override {
    QV_TRY(step("List", folder));
    return inner_->List(folder);
  }
  Status ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) override {
    QV_TRY(step("ReadAt", name));
    return inner_->ReadAt(name, buf, offset);
  }
  Result<Bytes> ReadFile(std::string_view name) override {
    QV_TRY(step("ReadFile", name));
    return inner_->ReadFile(name);
  }
  Status Remove(std::string_view name) override {
    QV_TRY(step("Remove", name));
    return inner_->Remove(name);
  }
  Result<Entry> Stat(std::string_view name) override {
    QV_TRY(step("Stat", name));
    return inner_->Stat(name);
  }

 private:
  Status step(std::string_view op, std::string_view name) {
    Hook f;
    {
      std::lock_guard g(mu_);
      f = before_;
    }
    if (f) {
      if (auto e = f(op, name)) return base::Fail(*e);
    }
    return base::Ok();
  }

  std::shared_ptr<Backend> inner_;
  std::mutex mu_;
  Hook before_;
};

// Replaces a stored object of a Mem with changed bytes (objects are never
// changed in place by the repository; tests play the disk that rots).
inline void Rewrite(Mem& m, std::string_view name, const std::function<void(Bytes&)>& change) {
  auto data = m.ReadFile(name);
  ASSERT_TRUE(data) << name;
  change(*data);
  ASSERT_TRUE(m.Remove(name));
  ASSERT_TRUE(m.Create(name, *data));
}

inline void FlipByte(Mem& m, std::string_view name, size_t offset) {
  Rewrite(m, name, [&](Bytes& b) { b.at(offset) ^= 0x40; });
}

}  // namespace quorvane::imagerepo::testing
