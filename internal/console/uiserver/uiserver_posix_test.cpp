#include <signal.h>

#include <gtest/gtest.h>

#include "internal/console/uiserver/uiserver_test_util.h"

namespace quorvane::uiserver {
namespace {
using testutil::ServerTest;

using ServerEnd = ServerTest;

// A backup goes on through a service stop: the server's end must not kill
// the child it follows.
TEST_F(ServerEnd, RunningChildOutlivesTheServer) {
  std::string talk = fifo("talk");
  std::string gate = fifo("gate");
  // Held by the callback itself: the job's task may outlive this test.
  auto called = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(server_->startChild(
      "backup", {"-c", "echo $$ > \"$1\"; read x < \"$2\"; echo survived > \"$1\"", "sh", talk, gate},
      [called](int) { called->store(true); }));
  int pid = std::stoi(readWord(talk));
  server_.reset();
  // Had the server's end killed it, the child would be reaped by now.
  EXPECT_EQ(::kill(pid, 0), 0);
  release(gate);
  EXPECT_EQ(readWord(talk), "survived");
}

}  // namespace
}  // namespace quorvane::uiserver
