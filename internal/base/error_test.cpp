/*
 * Checks that sentinels, codes and details stay reachable through wrapped errors, and that the
 * macros hand errors on. The two sentinels share one text, so only a comparison by address can
 * tell them apart.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

constexpr Sentinel kErrA{"pkg: a failed"};
constexpr Sentinel kErrB{"pkg: a failed"};  // same text, different identity

struct Figures {
  int blocks;
};

TEST(Error, SentinelsCompareByIdentityAndSurviveWrapping) {
  Error e = kErrA;
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));
  Error w = e.Wrap("open x").Wrap("backup");
  EXPECT_EQ(w.Message(), "backup: open x: pkg: a failed");
  EXPECT_TRUE(w.Is(kErrA));
  EXPECT_FALSE(w.IsExactly(kErrA));
  EXPECT_TRUE(e.IsExactly(kErrA));
}

TEST(Error, CodeRetryableAndDetailTravelWithWraps) {
  Error e = Error::Coded("target_auth", "login refused", false).WithDetail(Figures{7});
  Error w = e.Wrap("ctx");
  EXPECT_EQ(w.Code(), "target_auth");
  EXPECT_FALSE(w.Retryable());
  ASSERT_NE(w.Detail<Figures>(), nullptr);
  EXPECT_EQ(w.Detail<Figures>()->blocks, 7);
  EXPECT_EQ(w.Detail<int>(), nullptr);
  // The outer node of w has no code of its own, so this copies "target_auth" up beside the new
  // flag and leaves w as it was.
  Error r = w.WithRetryable(true);
  EXPECT_TRUE(r.Retryable());
  EXPECT_FALSE(w.Retryable());  // copies are independent
}

Status Step(bool fail) {
  if (fail) return Fail(kErrA);
  return Ok();
}
Result<int> Twice(bool fail) {
  // With fail set, this returns before v is declared; otherwise 21 is doubled to 42.
  QV_TRY(Step(fail));
  QV_ASSIGN(int v, Result<int>(21));
  return v * 2;
}

TEST(Error, TryMacrosPropagate) {
  EXPECT_EQ(*Twice(false), 42);
  auto r = Twice(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrA));
}

}  // namespace
}  // namespace quorvane::base
