// The start test through the real plugin: a point holding a tiny bootable
// disk is served over iSCSI, booted by this machine's hypervisor layer and
// watched over VNC; afterwards nothing of it is left.
#include <gtest/gtest.h>

#include "cmd/quorvane-plugin-image/boot_fixture_test.h"
#include "internal/base/encoding.h"

namespace quorvane::pluginimage {
namespace {

using testing::BootComputer;

TEST(BootTestE2E, APaintingDiskBootsAndLeavesNothingBehind) {
  BootComputer c;
  c.point("p1", ::quorvane::testing::BootDisk(::quorvane::testing::PaintingBootCode()));
  auto params = c.params("p1");
  params["vm"] = {{"wait_minutes", 3}};
  auto a = c.run("boot_test", params);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump().substr(0, 2000) << c.records();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["restore_point"], "p1");
  EXPECT_EQ(d["source"], "disk0");
  EXPECT_EQ(d["hypervisor"], "vmware");
  EXPECT_EQ(d["firmware"], "bios");
  EXPECT_EQ(d["booted"], true);
  EXPECT_TRUE(d.contains("boot_seconds"));
  EXPECT_GE(d["total_seconds"].get<int64_t>(), 30);
  EXPECT_GE(d["screen_colours"].get<int64_t>(), 64);
  EXPECT_EQ(d["kept"], false);
  EXPECT_EQ(d["from_repository"], true);
  EXPECT_EQ(d["restore_seconds"], 0);
  EXPECT_FALSE(d.contains("stopped"));
  ASSERT_EQ(d["screenshot_type"], "image/jpeg");
  auto jpg = base::Base64Decode(d["screenshot"].get<std::string>());
  ASSERT_TRUE(jpg);
  ASSERT_GT(jpg->size(), 2u);
  EXPECT_EQ((*jpg)[0], 0xff);
  EXPECT_EQ((*jpg)[1], 0xd8);
  EXPECT_LE(jpg->size(), 36864u);

  bool attachedLog = false;
  for (const auto& l : a.OfType("log"))
    if (l["message"].get<std::string>().starts_with("the point is disk ")) attachedLog = true;
  EXPECT_TRUE(attachedLog);

  // Nothing of the test is left: no folder, machine, session or portal.
  auto boot = base::ListFolder(c.dir + "/d/state/boot");
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->empty());
  EXPECT_EQ(c.leftovers(), std::vector<std::string>{});
  // The machine got its disk over iSCSI and no network card, and the
  // recorded scripts never hold the CHAP secret.
  auto rec = base::ListFolder(c.standinState + "/record");
  ASSERT_TRUE(rec);
  bool sawAttach = false;
  for (const auto& f : *rec) {
    auto text = *base::ReadFile(c.standinState + "/record/" + f.name);
    if (text.find("Connect-IscsiTarget") != std::string::npos) {
      sawAttach = true;
      EXPECT_NE(text.find("-ChapSecret '********'"), std::string::npos);
    }
  }
  EXPECT_TRUE(sawAttach);
}

TEST(BootTestE2E, RefusalsBeforeAnythingStarts) {
  BootComputer c;
  auto env = c.env();
  // Without VMware Workstation.
  ::quorvane::testing::PluginRunOptions opts;
  opts.env = env;
  opts.env["ProgramFiles"] = "C:\\nowhere";
  auto a = ::quorvane::testing::RunPlugin({{"type", "request"}, {"op", "boot_test"}, {"params", c.params("p1")}}, opts);
  EXPECT_EQ(a.result["error"]["code"], "unsupported");
  EXPECT_EQ(a.result["error"]["message"],
            "this host has no VMware Workstation or no iSCSI initiator for a start test from the repository");
  auto p = c.params("p1");
  p["state_dir"] = "";
  a = c.run("boot_test", p);
  EXPECT_EQ(a.result["error"]["message"], "the folder of the plugin is missing");
  a = c.run("boot_test", "not an object");
  EXPECT_EQ(a.result["error"]["message"], "the parameters cannot be read");
  a = c.run("boot_test_end", {{"dir", "D:\\state\\boot\\gone"}});
  EXPECT_EQ(a.result["data"], (base::Json{{"ended", true}, {"already_gone", true}}));
  ASSERT_TRUE(base::MkdirAll(c.dir + "/d/state/boot/quorvane-instant-p1-20260101_000000"));
  a = c.run("boot_test_end", {{"dir", "D:\\state\\boot\\quorvane-instant-p1-20260101_000000"}});
  EXPECT_EQ(a.result["error"]["message"], "this is no folder of a start test that kept running");
  EXPECT_TRUE(base::PathExists(c.dir + "/d/state/boot/quorvane-instant-p1-20260101_000000"));
}

}  // namespace
}  // namespace quorvane::pluginimage
