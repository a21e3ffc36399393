// The check operation of the real quorvane-plugin-image on a machine of disk images.
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/version.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::win {
namespace testing = standin::testing;
namespace {

using quorvane::testing::PluginRunOptions;
using quorvane::testing::RunPlugin;

const base::Json kCheck = {{"type", "request"}, {"v", 1}, {"op", "check"}};

TEST(CheckBinary, AnswersTheSourcesOfTheMachine) {
  PluginRunOptions o;
  o.env["QUORVANE_MACHINE"] = testing::MachineDir() + "/machine.json";
  auto a = RunPlugin(kCheck, o);
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.exitCode, 0);
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["provider"], (base::Json{{"found", true}, {"version", base::kVersion}}));
  EXPECT_EQ(d["problems"], base::Json::array());
  base::Json want = base::Json::array({
      {{"id", "system"}, {"kind", "disk"}, {"label", "Systemplatte (mit Windows)"}, {"system", true},
       {"size_bytes", 134217728}, {"letters", {"C:"}}},
      {{"id", "disk0"}, {"kind", "disk"}, {"label", "Platte 0: QV Virtual NVMe (C:)"}, {"size_bytes", 134217728},
       {"letters", {"C:"}}, {"system", true}},
      {{"id", "disk2"}, {"kind", "disk"}, {"label", "Platte 2: QV USB Stick (D:, E:, F:)"}, {"size_bytes", 134217728},
       {"letters", {"D:", "E:", "F:"}}, {"usb", true}},
  });
  EXPECT_EQ(d["sources"], want) << d["sources"].dump(2);
}

TEST(CheckBinary, NoShadowCopiesMarksEveryDiskAndNoDisksIsAProblem) {
  std::string dir = testing::TempFolder("qv-check-");
  auto desc = base::ParseJson(base::ReadFile(testing::MachineDir() + "/machine.json").value()).value();
  for (auto& disk : desc["disks"]) disk["image"] = testing::MachineDir() + "/" + disk["image"].get<std::string>();
  desc["no_vss"] = true;
  desc["windows_dir"] = "Q:\\Windows";
  // Disk 0 has a reason of its own; disk 2 has neither a model nor letters.
  desc["disks"][0]["bus_type"] = "spaces";
  desc["disks"][1].erase("model");
  desc["disks"][1]["volumes"] = base::Json::array();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/machine.json", desc.dump()));
  PluginRunOptions o;
  o.env["QUORVANE_MACHINE"] = dir + "/machine.json";
  auto a = RunPlugin(kCheck, o);
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  // No disk holds Windows: no system entry.
  base::Json want = base::Json::array({
      {{"id", "disk0"}, {"kind", "disk"}, {"label", "Platte 0: QV Virtual NVMe (C:)"}, {"size_bytes", 134217728},
       {"letters", {"C:"}}, {"unsupported", "storage space"}},
      {{"id", "disk2"}, {"kind", "disk"}, {"label", "Platte 2"}, {"size_bytes", 134217728}, {"usb", true},
       {"unsupported", "vss: this Windows has no VSS"}},
  });
  EXPECT_EQ(a.result["data"]["sources"], want) << a.result["data"]["sources"].dump(2);

  o.env["QUORVANE_MACHINE"] = dir + "/empty.json";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/empty.json", "{}"));
  a = RunPlugin(kCheck, o);
  ASSERT_EQ(a.result["ok"], true);
  EXPECT_EQ(a.result["data"]["sources"], base::Json::array());
  EXPECT_EQ(a.result["data"]["problems"],
            base::Json::array({{{"code", "no_access"}, {"message", "win: no disk could be read (administrator rights?)"}}}));
}

}  // namespace
}  // namespace quorvane::win
