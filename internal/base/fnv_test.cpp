#include "internal/base/fnv.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

// State files written by earlier versions hold these fingerprints, so the
// values must never change.
TEST(Fnv, KnownValuesAndPiecesInTurn) {
  EXPECT_EQ(Fnv1a(std::string_view()), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(Fnv1a("bar", Fnv1a("foo")), Fnv1a("foobar"));
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(Fnv1a(std::span<const uint8_t>(bytes)), Fnv1a("foobar"));
}

}  // namespace
}  // namespace quorvane::base
