/*
 * Feeds oldTaskTime with XML fragments, both readable and not, and compares the time it finds.
 */
#include "internal/console/plans/old_task.h"

#include <gtest/gtest.h>

namespace quorvane::plans {
namespace {

// "T2:30:00" fails because its second character is a colon, "T25:30" because of the hour, and
// "T21:3" because it ends one character early. The "-when-due" case has a good time and is still
// refused.
TEST(OldTask, TheTimeOfAnOlderDailyTask) {
  struct Case {
    const char* xml;
    std::optional<std::string> want;
  } cases[] = {
      {"<Triggers><CalendarTrigger><StartBoundary>2024-03-01T21:30:00</StartBoundary>", "21:30"},
      {"<StartBoundary>2024-03-01T07:05:00+01:00</StartBoundary><Arguments>backup</Arguments>", "07:05"},
      {"<StartBoundary>2024-03-01T21:30:00</StartBoundary><Arguments>backup -when-due</Arguments>", std::nullopt},
      {"<StartBoundary>2024-03-01T2:30:00</StartBoundary>", std::nullopt},
      {"<StartBoundary>2024-03-01T25:30:00</StartBoundary>", std::nullopt},
      {"<StartBoundary>2024-03-01T21:3", std::nullopt},
      {"<Triggers/>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oldTaskTime(c.xml), c.want) << c.xml;
}

}  // namespace
}  // namespace quorvane::plans
