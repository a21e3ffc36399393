#include "internal/engine/backup/point_summary.h"

#include <gtest/gtest.h>

using quorvane::base::OrderedJson;


namespace quorvane::backup {
namespace {

// The backup program reads the job back as it wrote it; its keys keep
// their order and a null stays null.
TEST(PointSummary, JobPassedOnAsWritten) {
  struct Case {
    std::string info, job;
  } cases[] = {
      {R"({"job":{"name":"Fotos","id":"j2","folders":["D:\\Bilder"]}})",
       R"({"name":"Fotos","id":"j2","folders":["D:\\Bilder"]})"},
      {R"({"job":null})", "null"},
      {R"({"sources":["disk0"]})", ""},
  };
  for (const auto& c : cases) {
    imagerepo::Manifest m;
    m.Point = "p";
    m.Info = c.info;
    OrderedJson s = restorePoint(m);
    if (c.job.empty()) {
      EXPECT_FALSE(s.contains("job")) << c.info;
    } else {
      ASSERT_TRUE(s.contains("job")) << c.info;
      EXPECT_EQ(s["job"].dump(), c.job) << c.info;
    }
  }
}

}  // namespace
}  // namespace quorvane::backup
