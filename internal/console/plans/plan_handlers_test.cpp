/*
 * Calls the request functions directly with JSON text, as a route would, and checks the answers,
 * the stored configuration and the operations sent to the plugin. No plugin runs: the fixture puts
 * in a runner that notes each operation with its parameters and returns a fixed answer. Tests call
 * setUp themselves, so they can also show what happens before a configuration exists.
 */
#include "internal/console/plans/plan_handlers.h"

#include <gtest/gtest.h>

#include <iostream>

#include "internal/base/file.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/plans/plan_checks.h"
#include "internal/console/plans/plan_store.h"
#include "internal/console/plans/plan_test_env.h"
#include "internal/console/settings/config.h"

namespace quorvane::plans {

using engineclient::OpRunner;
using engineclient::PluginAnswer;
using engineclient::replaceOpRunner;
using keys::saveSecrets;
using settings::Config;
using settings::loadConfig;
using settings::saveConfig;

namespace {

using plans::testing::AllThere;
using settings::testing::TempHome;

class PlanRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these drives C:\Daten counts as present without being created.
    useDrives(std::make_unique<AllThere>());
    // Each call is noted as operation, blank and parameters, for example "check {}". The answer to
    // "check" says that disk0 holds C: and nothing else; any other operation gets the measure
    // result.
    old_ = replaceOpRunner([this](std::string_view op, const base::OrderedJson& params, bool) {
      ops.push_back(std::string(op) + " " + params.dump());
      PluginAnswer a;
      a.data = op == "check" ? R"({"sources":[{"id":"disk0","letters":["C:\\"]}]})"
                             : R"({"folders":{"C:\\Daten":{"files":3,"bytes":10}},"missing":[],"total":{"files":3,"bytes":10}})";
      return a;
    });
  }
  // The drives and the runner are replaced for the whole process, and the runner holds this
  // fixture's pointer, so both go back before the fixture is destroyed.
  void TearDown() override {
    useDrives(nullptr);
    replaceOpRunner(std::move(old_));
  }
  // An empty type gives a configuration that loads but counts as not set up.
  void setUp(std::string type = "local") {
    Config c;
    c.target = base::OrderedJson{{"type", type}, {"path", "D:\\Sicherung"}};
    c.sources = std::vector<std::string>{"system"};
    ASSERT_TRUE(saveConfig(c));
  }
  TempHome home;
  std::vector<std::string> ops;
  OpRunner old_;
};

TEST_F(PlanRequests, SavingANewPlanGivesItsId) {
  // Before set-up, and with a configuration without target.
  auto before = saveJobRequest(R"({"kind":"files","folders":["C:\\Daten"]})");
  // Here no configuration file exists yet, so loading it fails before the target is looked at.
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().Message().find("noch nicht eingerichtet"), std::string::npos);
  setUp("");
  auto bad = saveJobRequest(R"({"kind":"files","folders":["C:\\Daten"]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad_request");

  setUp();
  // Nothing at all, an array, broken JSON and a field of the wrong type: the caller cannot tell
  // them apart.
  for (const char* body : {"", "[]", "{", R"({"kind": 5})"}) {
    auto r = saveJobRequest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "unlesbare Anfrage") << body;
  }
  // Three things must not disturb saving: an empty id, which counts as new, an unknown key and
  // text after the object.
  auto added = saveJobRequest(R"({"id":"","kind":"files","name":"Daten","folders":["C:\\Daten"],"lastRun":{}} trailing)");
  ASSERT_TRUE(added) << added.error().Message();
  std::string id = (*added)["id"];
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(id[0], 'f');
  // The search starts at position 1 to skip the leading f, which is checked above.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  Config c;
  ASSERT_TRUE(loadConfig(c));
  ASSERT_EQ(c.jobs.size(), 1u);
  EXPECT_EQ(c.jobs[0].id, id);

  // The whole-computer plan: its id, and its disks checked against the target.
  auto img = saveJobRequest(R"({"kind":"image","sources":["system"]})");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ((*img)["id"], "image");
  EXPECT_EQ(ops.back(), "check {}");
  // The target is on D: while the runner's answer puts just C: on disk0, so backing up disk0 does
  // not include the target.
  auto onSource = saveJobRequest(R"({"kind":"image","sources":["disk0"]})");
  EXPECT_TRUE(onSource) << "C: holds no target";
}

TEST_F(PlanRequests, RemovingWaitsForTheRunningJob) {
  setUp();
  ASSERT_TRUE(saveSecrets(std::string(64, 'a'), ""));
  ASSERT_TRUE(saveJobRequest(R"({"id":"f0000000001","kind":"files","folders":["C:\\Daten"]})"));
  // The body is valid and names an existing plan, so the refusal can come only from the running
  // job.
  auto busy = removeJobRequest(R"({"id":"f0000000001"})", true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "es läuft schon ein Auftrag");
  // No JSON at all, refused while decoding.
  EXPECT_FALSE(removeJobRequest("nope", false));
  auto unknown = removeJobRequest(R"({"id":"f0000000009"})", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "job_unknown");
  ASSERT_TRUE(removeJobRequest(R"({"id":"f0000000001","points":false})", false));
  Config c;
  ASSERT_TRUE(loadConfig(c));
  // The list may become empty because the whole-computer plan, which is kept outside it, remains.
  EXPECT_TRUE(c.jobs.empty());
}

TEST_F(PlanRequests, MeasuringPassesThePluginsAnswerOn) {
  auto m = measureRequest(R"({"folders":["C:\\Daten"],"outlook":true,"exclude":["C:\\Daten\\*.tmp"],"x":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"folders":{"C:\\Daten":{"files":3,"bytes":10}},"missing":[],"total":{"files":3,"bytes":10}})");
  // The parameters are built from the decoded record, so the unknown "x" does not get through to
  // the plugin.
  EXPECT_EQ(ops.back(), R"(measure {"folders":["C:\\Daten"],"outlook":true,"exclude":["C:\\Daten\\*.tmp"]})");
  // A single string is not accepted in place of the list of folders.
  EXPECT_FALSE(measureRequest(R"({"folders":"C:\\"})"));
}

TEST_F(PlanRequests, TheWholeComputerScheduleIsSetAndTurnedOff) {
  setUp();
  ASSERT_TRUE(saveSecrets(std::string(64, 'a'), ""));
  std::ostringstream out;
  // Watches the console during both calls. The old buffer goes back before the first ASSERT, since
  // a failing one leaves the function and std::cout would point into a destroyed stream.
  auto* old = std::cout.rdbuf(out.rdbuf());
  auto set = scheduleRequest(R"({"schedule":{"kind":"daily","time":"2:00","conditions":{"acPower":true}}})");
  // 5 minutes is below the lower limit of 15. The configuration is read after this call, so the
  // checks below also show that the refusal left the first schedule alone.
  auto bad = scheduleRequest(R"({"schedule":{"kind":"interval","minutes":5,"conditions":{}}})");
  std::cout.rdbuf(old);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(out.str(), "") << "nothing reaches the console";
  Config c;
  ASSERT_TRUE(loadConfig(c));
  ASSERT_TRUE(c.schedule);
  // Sent as "2:00" and stored with two digits for the hour.
  EXPECT_EQ((*c.schedule)["time"], "02:00");
  EXPECT_EQ((*c.schedule)["conditions"]["acPower"], true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "-every: 15 bis 1440 Minuten");
  ASSERT_TRUE(scheduleRequest(R"({"schedule":null})"));
  ASSERT_TRUE(loadConfig(c));
  EXPECT_FALSE(c.schedule);
  // The key is there but holds a string, which is an error and not a way to say off.
  EXPECT_FALSE(scheduleRequest(R"({"schedule":"daily"})"));
}

}  // namespace
}  // namespace quorvane::plans
