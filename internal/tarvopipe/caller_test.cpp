/*
 * Hands made-up PeerTokens to callerOf and compares the whole Caller that comes back, so no socket
 * or account database takes part. A second test fixes the JSON text of a Caller.
 */
#include "internal/tarvopipe/caller.h"

#include <gtest/gtest.h>

#include "tests/support/test_helpers.h"

namespace quorvane::tarvopipe {
namespace {

TEST(Caller, AccountsBecomeCallersByTheirIdAndGroups) {
  struct Case {
    std::string what;
    PeerToken token;
    std::optional<Caller> want;  // none: refused
  };
  // The first of the three flags in a wanted Caller is Admin; the other two are true only for uid
  // 0. The rows for 999 and 1000 sit on either side of the limit, and 999 is refused although it
  // is in sudo, because the uid is judged before the groups.
  const Case cases[] = {
      {"the superuser is the system, elevated",
       {0, 0, 1, "root", "pc", {"root"}},
       Caller{"S-1-22-1-0", "pc\\root", true, true, true}},
      {"a member of sudo is an administrator without elevation",
       {1000, 1000, 2, "anna", "pc", {"anna", "sudo", "users"}},
       Caller{"S-1-22-1-1000", "pc\\anna", true, false, false}},
      {"a member of wheel too",
       {1001, 1001, 3, "ben", "pc", {"wheel"}},
       Caller{"S-1-22-1-1001", "pc\\ben", true, false, false}},
      {"adm reads logs and administers nothing",
       {1002, 1002, 4, "carl", "pc", {"adm", "cdrom"}},
       Caller{"S-1-22-1-1002", "pc\\carl", false, false, false}},
      {"an account without a name keeps its SID",
       {4242, 4242, 5, "", "pc", {}},
       Caller{"S-1-22-1-4242", "", false, false, false}},
      {"group names are compared whole",
       {1003, 1003, 6, "dora", "pc", {"sudoers", "xwheel"}},
       Caller{"S-1-22-1-1003", "pc\\dora", false, false, false}},
      {"a system account is refused", {1, 1, 7, "daemon", "pc", {"daemon"}}, std::nullopt},
      {"the last system account is refused", {999, 999, 8, "svc", "pc", {"sudo"}}, std::nullopt},
      {"nobody is anonymous", {65534, 65534, 9, "nobody", "pc", {"nogroup"}}, std::nullopt},
      {"the first person's account passes", {1000, 100, 10, "eve", "pc", {}},
       Caller{"S-1-22-1-1000", "pc\\eve", false, false, false}},
  };
  for (const auto& c : cases) {
    auto got = callerOf(c.token);
    if (!c.want) {
      EXPECT_TRUE(testing::FailsWith(got, ErrUnidentified)) << c.what;
      continue;
    }
    // A failed assertion leaves the test here, so a result without a Caller is not dereferenced on
    // the next line.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.what;
  }
}

TEST(Caller, JsonKeepsTheFieldOrder) {
  // The whole line is compared, so a change in the order of the keys fails too. The name holds one
  // backslash, which JSON writes as two.
  EXPECT_EQ(base::JsonLine(base::EncodeValue(Caller{"S-1-22-1-0", "pc\\root", true, true, true})),
            R"({"sid":"S-1-22-1-0","name":"pc\\root","admin":true,"elevated":true,"system":true})");
}

}  // namespace
}  // namespace quorvane::tarvopipe
