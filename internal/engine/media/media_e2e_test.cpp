// The start-medium operations through the real plugin program on the test
// machine, whose second disk is marked as a USB stick.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/plugin_driver.h"

using quorvane::base::Json;


namespace quorvane::testing {
namespace {

namespace machine = standin::testing;
using base::Json;

// A copy of the test machine whose drive C: is a folder, with the WinPE
// kit's two marker files there unless `withKit` is false.
std::string MachineWithKit(bool withKit, const std::function<void(Json&)>& change = {}) {
  std::string dir = machine::CopyMachine();
  std::string c = dir + "/c";
  std::filesystem::create_directories(c);
  if (withKit) {
    std::string adk = c + "/Program Files (x86)/Windows Kits/10/Assessment and Deployment Kit";
    std::filesystem::create_directories(adk + "/Windows Preinstallation Environment/amd64/en-us");
    std::filesystem::create_directories(adk + "/Deployment Tools/amd64/BCDBoot");
    // EXPECT is used because a fatal ASSERT needs a function that returns void, and this one
    // returns the folder. A failed write is recorded and the machine is still handed back.
    EXPECT_TRUE(base::WriteFileAtomic(adk + "/Windows Preinstallation Environment/amd64/en-us/winpe.wim", "w"));
    EXPECT_TRUE(base::WriteFileAtomic(adk + "/Deployment Tools/amd64/BCDBoot/bootsect.exe", "b"));
  }
  auto desc = Json::parse(*base::ReadFile(dir + "/machine.json"));
  desc["folders"] = {{"C:", "c"}};
  // Runs after the drive mapping is set, so a case can change that too. The test guards against an
  // empty std::function, which would throw when called.
  if (change) change(desc);
  machine::UseDescription(dir, desc);
  return dir;
}

PluginAnswer MediaTargets(const std::string& dir, const std::string& testImage = "") {
  PluginRunOptions o;
  o.env["QUORVANE_MACHINE"] = dir + "/machine.json";
  o.env["QUORVANE_MEDIA_TEST_VHDX"] = testImage;
  return RunPlugin({{"type", "request"}, {"v", 1}, {"op", "media_targets"}}, o);
}

TEST(MediaTargets, ListsTheUsbStickAndNeverTheFixedDisk) {
  std::string dir = MachineWithKit(true);
  auto a = MediaTargets(dir);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  auto targets = a.result["data"]["targets"];
  // This has to stop the test on a wrong count: indexing past the end of a non-const JSON array
  // appends a null entry instead of failing.
  ASSERT_EQ(targets.size(), 1u) << targets.dump();
  EXPECT_EQ(targets[0]["disk"], 2);
  EXPECT_EQ(targets[0]["serial"], "QV-USB-2");
  EXPECT_EQ(targets[0]["model"], "QV USB Stick");
  EXPECT_EQ(targets[0]["letters"], Json::parse(R"(["D:","E:","F:"])"));
  EXPECT_EQ(targets[0]["size_bytes"], std::filesystem::file_size(dir + "/mbr.img"));
  // The field is left out for an ordinary stick, not sent as false.
  EXPECT_FALSE(targets[0].contains("test"));
}

TEST(MediaTargets, TestImageAndMachinesWithoutSticks) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool withTestImage;
    std::vector<int> disks;
    bool test;
  };
  // The first case swaps the roles: the system disk must stay out even when marked usb, and the
  // second disk stops being a stick, so nothing is listed. The other two use the same file-backed
  // disk and differ in the test image path alone; with it, entry 1 of the description is listed as
  // disk 2.
  std::vector<Case> cases = {
      {"system disk marked usb", [](Json& d) { d["disks"][0]["bus_type"] = "usb"; d["disks"][1]["bus_type"] = "sata"; },
       false, {}, false},
      {"file-backed stick without the test path", [](Json& d) { d["disks"][1]["bus_type"] = "filebackedvirtual"; },
       false, {}, false},
      {"file-backed stick under the test path", [](Json& d) { d["disks"][1]["bus_type"] = "filebackedvirtual"; },
       true, {2}, true},
  };
  for (const auto& c : cases) {
    std::string dir = MachineWithKit(true, c.change);
    // The image path points into this case's own machine copy, so the copy has to be made first.
    auto a = MediaTargets(dir, c.withTestImage ? dir + "/mbr.img" : "");
    ASSERT_EQ(a.result["ok"], true) << c.name << ": " << a.result.dump();
    auto targets = a.result["data"]["targets"];
    // The size of a JSON null is 0, so without this check a missing list would pass the two cases
    // that expect no disks.
    ASSERT_TRUE(targets.is_array()) << c.name;
    ASSERT_EQ(targets.size(), c.disks.size()) << c.name;
    for (size_t i = 0; i < c.disks.size(); i++) {
      EXPECT_EQ(targets[i]["disk"], c.disks[i]) << c.name;
      EXPECT_EQ(targets[i].value("test", false), c.test) << c.name;
    }
  }
}

TEST(MediaTargets, RefusedWithoutTheWinPEKit) {
  auto a = MediaTargets(MachineWithKit(false));
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.result["error"]["code"], "unsupported");
  // Compared in full, so a change to the text in noMedia() must be made here as well.
  EXPECT_EQ(a.result["error"]["message"],
            "this device cannot build a start medium: it needs Windows x64 with the Windows ADK and its WinPE add-on");
}

}  // namespace
}  // namespace quorvane::testing
