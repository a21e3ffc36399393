// The check answer on the test machine, byte for byte: the console reads it.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/engine/protocol/captured_test.h"
#include "internal/engine/snapsource/snapsource.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::snapsource {
namespace {

// The whole answer is compared as one line of text, so a moved key or an extra field fails even
// where the JSON would mean the same. The version comes from base::kVersion, which lets a new
// version pass without an edit here.
TEST(Check, AnswerBytesOnTheTestMachine) {
  standin::testing::UseMachine();
  protocol::Captured cap;
  auto a = check(RawParams("{}"), cap.out);
  // The result is tested first and then the value inside it, since **a below goes through both.
  ASSERT_TRUE(a);
  ASSERT_TRUE(*a);
  EXPECT_EQ(base::JsonLine(**a), std::string(R"json({"provider":{"found":true,)json") + "\"version\":\"" + base::kVersion + "\"" +
                                     R"json(},"problems":[],"sources":[{"id":"system","kind":"disk","label":"Systemplatte (mit Windows)","system":true,"size_bytes":134217728,"letters":["C:"]},{"id":"disk0","kind":"disk","label":"Platte 0: QV Virtual NVMe (C:)","size_bytes":134217728,"letters":["C:"],"system":true},{"id":"disk2","kind":"disk","label":"Platte 2: QV USB Stick (D:, E:, F:)","size_bytes":134217728,"letters":["D:","E:","F:"],"usb":true}]})json");
}

}  // namespace
}  // namespace quorvane::snapsource
