/*
 * Checks transientText against sample messages of systems and libraries, with both network
 * failures and errors that a new try does not cure.
 */
#include "internal/console/shell/outside_texts.h"

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

TEST(OutsideTexts, NetworkFailuresOfTheSystemAndTheLibraries) {
  const struct {
    const char* text;
    bool transient;
  } cases[] = {
      {"connect 127.0.0.1:22: Connection refused", true},
      {"read: Connection reset by peer", true},
      {"read: Operation TimeOut", true},
      {"ssh: handshake failed: Timed out waiting on socket", true},
      {"connect: Network is unreachable", true},
      {"connect: No route to host", true},
      {"host not reachable", true},
      {"lookup nas: no such host", true},
      {"Could not resolve host: nas.local", true},
      {"Couldn't connect to server", true},
      {"open D:\\b: Permission denied", false},
      {"write: No space left on device", false},
      {"the key is wrong", false},
      {"", false},
  };
  // EXPECT goes on after a mismatch, so one run reports all failing rows, each with its text.
  // "Operation TimeOut" covers the folding of case.
  for (const auto& c : cases) EXPECT_EQ(transientText(c.text), c.transient) << c.text;
}

}  // namespace
}  // namespace quorvane::shell
