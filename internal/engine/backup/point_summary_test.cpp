#include "internal/engine/backup/point_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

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

// "list" items and the backup's result carry the summary as it is: key
// order, omissions and number forms stay.
TEST(PointSummary, SummaryBytes) {
  struct Case {
    const char* name;
    std::string info, want;
  } cases[] = {
      {"empty description", "",
       R"({"id":"p","kind":"snapshot","created_at":"2026-01-02T03:04:05Z","sources":[],"source_bytes":0,)"
       R"("stored_bytes":42,"encrypted":true,"verified":false,"provider_ref":{"consistency":"","format":1}})"},
      {"disk point",
       R"({"sources":["disk0","disk2"],"sourceBytes":268435456,"consistency":"application","disks":"not read"})",
       R"({"id":"p","kind":"snapshot","created_at":"2026-01-02T03:04:05Z","sources":["disk0","disk2"],)"
       R"("source_bytes":268435456,"stored_bytes":42,"encrypted":true,"verified":false,)"
       R"("provider_ref":{"consistency":"application","format":1}})"},
      {"folder point with a null job",
       R"({"sources":["disk0"],"content":"files","job":null})",
       R"({"id":"p","kind":"snapshot","created_at":"2026-01-02T03:04:05Z","sources":["disk0"],"source_bytes":0,)"
       R"("stored_bytes":42,"encrypted":true,"verified":false,"provider_ref":{"consistency":"","format":1},)"
       R"("content":"files","job":null})"},
  };
  for (const auto& c : cases) {
    imagerepo::Manifest m;
    m.Point = "p";
    m.Created = "2026-01-02T03:04:05Z";
    m.Stats.StoredBytes = 42;
    m.Info = c.info;
    EXPECT_EQ(base::JsonLine(restorePoint(m)), c.want) << c.name;
  }
  imagerepo::PointFile f;
  f.Point = "q";
  auto stub = restorePointWithoutKey(f);
  std::vector<std::string> keys;
  for (auto& [k, v] : stub.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "created_at", "encrypted"}));
  EXPECT_EQ(stub["encrypted"], true);
}

}  // namespace
}  // namespace quorvane::backup
