// Helpers of the tests that play a storage failing, stalling or rotting:
// the probe backend's hook steps in before any operation, and stored
// objects can be changed behind the repository's back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "imagerepo/mem.h"
#include "imagerepo/probe_backend_test.h"

namespace quorvane::imagerepo::testing {

using FaultBackend = ProbeBackend;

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
