/*
 * Runs removePoints against a repository in memory, with the answer lines captured, to fix what is
 * reported when removals succeed, fail midway or are not asked for. Refusing sits in front of the
 * store and fails chosen names, while the failure test looks into the store itself to see what is
 * really left.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "imagerepo/mem.h"
#include "imagerepo/testutil.h"
#include "internal/engine/points/points.h"
#include "internal/engine/protocol/captured_test.h"

using namespace quorvane::protocol;
using quorvane::base::Json;


namespace quorvane::points {
namespace {

// Removal of one point's objects fails; the others go.
struct Refusing : imagerepo::ForwardingBackend {
  std::string prefix;
  Refusing(std::shared_ptr<imagerepo::Backend> b, std::string p) : ForwardingBackend(std::move(b)), prefix(std::move(p)) {}
  base::Status Remove(std::string_view n) override {
    // The error comes back before the store is reached, so the object stays there.
    if (n.starts_with(prefix)) return base::Failf("remove " + std::string(n) + ": input/output error");
    return next_->Remove(n);
  }
};

TEST(RemovePoints, PointsRemovedBeforeAFailureAreReported) {
  auto mem = imagerepo::NewMem();
  for (auto name : {"points/p1.00000001", "points/p2.00000002", "points/p3.00000003"}) {
    ASSERT_TRUE(mem->Create(name, imagerepo::AsBytes("{}")));
  }
  // The trailing dot ends the id, so a name such as points/p20.00000020 would not match.
  Refusing b(mem, "points/p2.");
  Captured c;
  auto a = removePoints(b, {"p1", "p2", "p3"}, c.out);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "target_unreachable");
  EXPECT_EQ(a.error().Message(), "remove points/p2.00000002: input/output error");
  EXPECT_FALSE(a.error().Retryable());
  // p1 has its line although the call failed; p3, which comes after the failing id, has none.
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], (Json{{"type", "item"}, {"data", {{"id", "p1"}, {"deleted", true}}}}));
  EXPECT_FALSE(mem->Stat("points/p1.00000001")) << "reported as removed and really gone";
  EXPECT_TRUE(mem->Stat("points/p2.00000002"));
}

// The delete answer as the console reads it: the removed ids, null for none.
TEST(RemovePoints, AnswerBytes) {
  auto mem = imagerepo::NewMem();
  for (auto name : {"points/p1.00000001", "points/p2.00000002"}) {
    ASSERT_TRUE(mem->Create(name, imagerepo::AsBytes("{}")));
  }
  Captured c;
  auto a = removePoints(*mem, {"p1", "p2"}, c.out);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(base::JsonLine(**a), R"({"deleted":["p1","p2"]})");
  auto none = removePoints(*mem, {}, c.out);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(base::JsonLine(**none), R"({"deleted":null})");
}

}  // namespace
}  // namespace quorvane::points
