// Echo control on a real pseudo-terminal.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/console/shell/console.h"

namespace quorvane::shell {
namespace {

// Asks the terminal itself, so the tests see the real state and not what hideEcho reports.
bool echoing(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

TEST(HideEcho, OnATerminalAndBackAfterwards) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(echoing(slave));
  {
    // The inner block ends this object's life, which is what must bring the echo back.
    auto hidden = hideEcho(slave);
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(echoing(slave));
  }
  EXPECT_TRUE(echoing(slave));
  ::close(master);
  ::close(slave);
}

TEST(HideEcho, NotATerminalIsReadAsItIs) {
  // A pipe has no terminal settings, so hideEcho has nothing to change or restore.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(hideEcho(p[0]), nullptr);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace quorvane::shell
