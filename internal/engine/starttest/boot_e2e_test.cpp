// The start test through the real plugin: a point holding a tiny bootable
// disk is served over iSCSI, booted by this machine's hypervisor layer and
// watched over VNC; afterwards nothing of it is left.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/engine/starttest/boot_fixture_test.h"

using namespace quorvane::protocol;


namespace quorvane::starttest {
namespace {

using testing::BootComputer;

TEST(BootTestE2E, APaintingDiskBootsAndLeavesNothingBehind) {
  BootComputer c;
  c.point("p1", ::quorvane::testing::BootDisk(::quorvane::testing::PaintingBootCode()));
  auto params = c.params("p1");
  params["vm"] = {{"wait_minutes", 3}};
  auto a = c.run("boot_test", params);
  ASSERT_EQ(a.problem, "");
  // The dump is cut to 2,000 characters because the answer carries a whole screenshot as Base64.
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
  // The disk is served straight from the repository, so no time goes into restoring it first.
  EXPECT_EQ(d["restore_seconds"], 0);
  EXPECT_FALSE(d.contains("stopped"));
  ASSERT_EQ(d["screenshot_type"], "image/jpeg");
  auto jpg = base::Base64Decode(d["screenshot"].get<std::string>());
  ASSERT_TRUE(jpg);
  ASSERT_GT(jpg->size(), 2u);
  // FF D8 are the two bytes every JPEG file starts with.
  EXPECT_EQ((*jpg)[0], 0xff);
  EXPECT_EQ((*jpg)[1], 0xd8);
  // 36,864 bytes grow to 49,152 characters as Base64, so this also bounds the text in the answer.
  EXPECT_LE(jpg->size(), 36864u);

  // Only the start of the message is compared, as what follows depends on the run.
  bool attachedLog = false;
  for (const auto& l : a.OfType("log"))
    if (l["message"].get<std::string>().starts_with("the point is disk ")) attachedLog = true;
  EXPECT_TRUE(attachedLog);

  // Nothing of the test is left: no folder, machine, session or portal.
  auto boot = base::ListFolder(c.dir + "/d/state/boot");
  // The boot folder itself has to remain and be listable; only its contents must be gone.
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->empty());
  EXPECT_EQ(c.leftovers(), std::vector<std::string>{});
  // The machine got its disk over iSCSI and no network card, and the
  // recorded scripts never hold the CHAP secret.
  auto rec = base::ListFolder(c.standinState + "/record");
  ASSERT_TRUE(rec);
  // Without this flag the loop would pass even if no recorded script had attached the disk, and
  // the check of the masked secret would prove nothing.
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

// No point is ever written here, so each expected message also shows that the refusal comes before
// the missing point is noticed.
TEST(BootTestE2E, RefusalsBeforeAnythingStarts) {
  BootComputer c;
  auto env = c.env();
  // Without VMware Workstation.
  ::quorvane::testing::PluginRunOptions opts;
  opts.env = env;
  // Replaces the value env() gave. The fixture makes no such folder on its drive C:, so VMware
  // Workstation is not found there.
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
  // Ending a test whose folder no longer exists counts as success, so a caller may repeat the
  // request.
  a = c.run("boot_test_end", {{"dir", "D:\\state\\boot\\gone"}});
  EXPECT_EQ(a.result["data"], (base::Json{{"ended", true}, {"already_gone", true}}));
  // This folder has a fitting name but is empty. It must be refused, and the last check makes sure
  // that the refusal did not delete it.
  ASSERT_TRUE(base::MkdirAll(c.dir + "/d/state/boot/quorvane-instant-p1-20260101_000000"));
  a = c.run("boot_test_end", {{"dir", "D:\\state\\boot\\quorvane-instant-p1-20260101_000000"}});
  EXPECT_EQ(a.result["error"]["message"], "this is no folder of a start test that kept running");
  EXPECT_TRUE(base::PathExists(c.dir + "/d/state/boot/quorvane-instant-p1-20260101_000000"));
}

}  // namespace
}  // namespace quorvane::starttest

namespace quorvane::starttest {
namespace {

// A stand-in's folder whose copy is complete and whose daemon has ended.
std::string copiedStandIn(testing::BootComputer& c, const std::string& os, const std::string& firmware,
                          const std::string& diskName = "disk-flat.vmdk") {
  // The same folder as the D:\vms\... path that the tests pass to instant_keep, seen from the
  // machine running the tests.
  std::string local = c.dir + "/d/vms/quorvane-instant-p1-20260101_000000";
  EXPECT_TRUE(base::MkdirAll(local));
  EXPECT_TRUE(base::WriteFileAtomic(local + "/quorvane-instant", "run\n"));
  EXPECT_TRUE(base::WriteFileAtomic(local + "/status.json",
                                    R"({"daemon":0,"qemu":0,"vnc_port":0,"qmp":"","state":"ended","mirror":"done",)"
                                    R"("mirror_done":4096,"mirror_total":4096,"updated":"2026-01-01T00:00:00Z"})"));
  EXPECT_TRUE(base::WriteFileAtomic(local + "/" + diskName, std::string(4096, 'x')));
  EXPECT_TRUE(base::WriteFileAtomic(local + "/machine.json", base::Json{{"firmware", firmware}, {"os", os}}.dump()));
  return local;
}

// Makes the same request twice on one folder, first with a failing disk import and then without,
// so it also covers that a failed keep can be repeated.
TEST(KeepE2E, OldWindowsGetsIDEAndAFailedImportDestroysTheMachine) {
  testing::BootComputer c;
  std::string root = c.proxmoxNode();
  // The firmware given is "uefi", yet the expected command has seabios and machine type pc: for
  // this old system the OS decides.
  std::string local = copiedStandIn(c, "Windows XP Professional 2600", "uefi", "disk.raw");
  const std::string dir = "D:\\vms\\quorvane-instant-p1-20260101_000000";
  // Makes the recorded node fail its `qm disk` command, which comes after `qm create`, so there is
  // a machine to clean up.
  c.extraEnv["QUORVANE_PROXMOX_FAIL"] = "disk";
  auto k = c.run("instant_keep", {{"dir", dir}, {"storage", "tank-1"}});
  EXPECT_EQ(k.result["error"]["code"], "provider_error");
  EXPECT_EQ(k.result["error"]["message"], "qm disk: exit status 1 disk failed on this node");
  // The folder holds the copied disk, and the second attempt below needs it.
  EXPECT_TRUE(base::PathExists(local)) << "the folder stays";
  EXPECT_FALSE(base::PathExists(root + "/etc/pve/qemu-server/100.conf")) << "the machine was destroyed";
  auto commands = *base::ReadFile(root + "/etc/pve/commands.txt");
  EXPECT_NE(commands.find("qm create 100 --name quorvane-100 --memory 1024 --cores 1 --cpu kvm64,flags=+lahf_lm --vga std "
                          "--tags quorvane;quorvane-kept --agent 0 --ostype wxp --machine pc --bios seabios "
                          "--net0 e1000,bridge=vmbr0,link_down=1\n"),
            std::string::npos)
      << commands;
  EXPECT_NE(commands.find("qm destroy 100 --purge 1\n"), std::string::npos) << commands;

  // From here the import works. Number 100 is used again, since the first machine was destroyed.
  c.extraEnv.erase("QUORVANE_PROXMOX_FAIL");
  k = c.run("instant_keep", {{"dir", dir}, {"storage", "tank-1"}, {"network", "bridged"}});
  ASSERT_EQ(k.result["ok"], true) << k.result.dump();
  EXPECT_EQ(k.result["data"]["storage"], "tank-1");
  // Read again because the second run has added its own commands to the file.
  commands = *base::ReadFile(root + "/etc/pve/commands.txt");
  EXPECT_NE(commands.find("qm set 100 --ide0 tank-1:vm-100-disk-0 --boot order=ide0\n"), std::string::npos) << commands;
  // Only after a successful keep does the local folder go.
  EXPECT_FALSE(base::PathExists(local));
}

// Goes through the refusals one by one by rewriting a single file of the same folder each time,
// and ends with a keep that succeeds.
TEST(KeepE2E, NotReadyAndUEFIProfile) {
  testing::BootComputer c;
  std::string root = c.proxmoxNode();
  std::string local = copiedStandIn(c, "Windows 11 Pro 22631", "uefi");
  const std::string dir = "D:\\vms\\quorvane-instant-p1-20260101_000000";
  ASSERT_TRUE(base::WriteFileAtomic(local + "/status.json", R"({"state":"ended","mirror":"copying"})"));
  auto k = c.run("instant_keep", {{"dir", dir}});
  EXPECT_EQ(k.result["error"]["code"], "not_ready");
  EXPECT_EQ(k.result["error"]["message"], "the disk of the stand-in is not copied yet; try again once the copy is done");
  ASSERT_TRUE(base::WriteFileAtomic(local + "/status.json", R"({"state":"ended","mirror":"done"})"));
  // Broken JSON is answered like an unknown machine, with a message naming the file.
  ASSERT_TRUE(base::WriteFileAtomic(local + "/machine.json", "{"));
  k = c.run("instant_keep", {{"dir", dir}});
  EXPECT_EQ(k.result["error"]["message"], "the machine of the stand-in is not known (machine.json)");
  ASSERT_TRUE(base::WriteFileAtomic(local + "/machine.json", R"({"firmware":"uefi","os":"Windows 11 Pro 22631"})"));
  // The name of 61 characters is not taken over; the command expected below falls back to
  // quorvane-100, built from the machine's number.
  k = c.run("instant_keep", {{"dir", dir}, {"name", std::string(61, 'a')}});
  ASSERT_EQ(k.result["ok"], true) << k.result.dump();
  auto commands = *base::ReadFile(root + "/etc/pve/commands.txt");
  // UEFI firmware brings ovmf, q35 and an EFI disk. The request names no storage, so that disk
  // goes to `local`. The network card starts with its link down.
  EXPECT_NE(commands.find("--name quorvane-100 --memory 4096 --cores 2 --cpu host --vga std --tags quorvane;quorvane-kept "
                          "--agent 0 --ostype win11 --machine q35 --bios ovmf --efidisk0 local:1,efitype=4m,pre-enrolled-keys=0 "
                          "--net0 e1000,bridge=vmbr0,link_down=1\n"),
            std::string::npos)
      << commands;
}

}  // namespace
}  // namespace quorvane::starttest
