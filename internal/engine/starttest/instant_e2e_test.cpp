// Stand-ins through the real plugin: started under a detached daemon that
// copies the disk to a local file, resumed after the daemon was killed,
// ended and removed.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/engine/starttest/boot_fixture_test.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::protocol;


namespace quorvane::starttest {
namespace {

using testing::BootComputer;
using namespace std::chrono_literals;

// A missing or unreadable file gives an empty object, so a waiting condition simply does not hold
// yet instead of ending the test.
base::Json status(const std::string& local) {
  auto t = base::ReadFile(local + "/status.json");
  if (!t) return base::Json::object();
  auto j = base::ParseJson(*t);
  return j ? *j : base::Json::object();
}

// The status file is written by the run's daemon: no event to wait on.
template <class F>
::testing::AssertionResult waitUntil(F f, std::chrono::seconds limit) {
  return ::quorvane::testing::WaitUntil(f, limit, "the run's status.json");
}

// One folder goes through its whole life here, and each step builds on the state the step before
// left behind.
TEST(InstantE2E, RunsCopiesResumesAndEnds) {
  BootComputer c;
  auto image = ::quorvane::testing::BootDisk(::quorvane::testing::PaintingBootCode(), 8 << 20);
  c.point("p1", image);
  auto params = c.params("p1");
  params["instant_run_id"] = "run-7";
  // The short mirror delay matters: with the default of 120 seconds the copy would not have begun
  // when the wait below runs out.
  params["vm"] = {{"dir", "D:\\vms"}, {"network", "none"}, {"wait_minutes", 3}, {"mirror_after_seconds", 1}, {"name", "Web"}};
  ASSERT_TRUE(base::MkdirAll(c.dir + "/d/vms"));
  auto a = c.run("instant", params);
  ASSERT_EQ(a.result["ok"], true) << a.result.dump().substr(0, 2000) << c.records();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["instant"], true);
  EXPECT_EQ(d["booted"], true);
  EXPECT_EQ(d["kept"], true);
  EXPECT_EQ(d["network"], "none");
  EXPECT_EQ(d["screenshot_type"], "image/jpeg");
  const std::string dir = d["dir"];
  ASSERT_TRUE(dir.starts_with("D:\\vms\\quorvane-instant-p1-")) << dir;
  // Drive D: of the simulated host is the folder "d" below the test's own, so D:\vms\NAME is found
  // at d/vms/NAME.
  const std::string local = c.dir + "/d/vms/" + dir.substr(std::string("D:\\vms\\").size());
  EXPECT_EQ(*base::ReadFile(local + "/quorvane-instant"), "run-7\n");
  // The daemon outlived the plugin; its parameters never held the key.
  EXPECT_FALSE(base::PathExists(local + "/params.json"));
  auto s = status(local);
  EXPECT_EQ(s["state"], "running");
  EXPECT_GT(s["daemon"].get<int>(), 0);
  // The process entry shows that the recorded daemon still lives after the plugin call has
  // returned.
  EXPECT_TRUE(base::PathExists("/proc/" + std::to_string(s["daemon"].get<int>())));
  auto vmxText = *base::ReadFile(local + "/instant.vmx");
  EXPECT_NE(vmxText.find("displayName = \"quorvane Web\""), std::string::npos);

  // The mirror completes; the copy equals the served disk.
  ASSERT_TRUE(waitUntil([&] { return status(local)["mirror"] == "done"; }, 120s)) << status(local).dump();
  // Read again, since s still holds the record from before the copy was complete.
  s = status(local);
  EXPECT_EQ(s["mirror_done"], static_cast<int64_t>(image.size()));
  EXPECT_EQ(s["disk"], dir + "\\disk-copy.vmdk");
  auto flat = base::ReadFile(local + "/disk-flat.vmdk");
  ASSERT_TRUE(flat);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of disk content.
  // Equality with the source image also requires that the guest wrote nothing to its disk.
  EXPECT_TRUE(*flat == std::string(image.begin(), image.end()));
  auto machine = base::ParseJson(*base::ReadFile(local + "/machine.json"));
  // This file is what a resume from the copy takes the firmware from.
  EXPECT_EQ((*machine)["firmware"], "bios");

  // Ended without removal: the folder stays, switched to the copy.
  auto e = c.run("instant_end", {{"dir", dir}, {"remove", false}});
  ASSERT_EQ(e.result["data"], (base::Json{{"ended", true}, {"removed", false}})) << e.result.dump();
  EXPECT_EQ(status(local)["state"], "ended");
  // These checks follow the end of serveFromRepository after a switch: the overlay and the raw
  // descriptor are removed, and the machine's file names the copy.
  EXPECT_FALSE(base::PathExists(local + "/delta"));
  EXPECT_FALSE(base::PathExists(local + "/disk.vmdk"));
  EXPECT_NE(base::ReadFile(local + "/instant.vmx")->find("disk-copy.vmdk"), std::string::npos);

  // Resumed from the copy, then the daemon killed hard and resumed again.
  auto resume = c.params("p1");
  // The folder is named by resume_dir instead of dir. The parameters are sent anew because the
  // daemon removed the earlier params.json.
  resume["vm"] = {{"resume_dir", dir}, {"network", "none"}};
  auto r = c.run("instant_resume", resume);
  ASSERT_EQ(r.result["ok"], true) << r.result.dump() << c.records();
  EXPECT_EQ(r.result["data"]["resumed"], true);
  EXPECT_EQ(r.result["data"]["from_copy"], true);
  // The daemon is running already, so the second request reports that it resumed nothing.
  auto again = c.run("instant_resume", resume);
  EXPECT_EQ(again.result["data"]["resumed"], false);
  // Each daemon records its own process id, so the one read at the beginning is out of date by
  // now.
  int daemon = status(local)["daemon"];
  // Must stop the test at zero: kill with process id 0 would signal the test's own process group.
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
  // SIGKILL cannot be caught, so the daemon had no chance to record "ended". The resume has to
  // cope with a record that still speaks of a running machine.
  r = c.run("instant_resume", resume);
  ASSERT_EQ(r.result["ok"], true) << r.result.dump() << c.records();
  EXPECT_EQ(r.result["data"]["resumed"], true);
  EXPECT_EQ(r.result["data"]["from_copy"], true);
  // The finished copy survives the kill because each new daemon takes the mirror fields over from
  // the previous record.
  EXPECT_EQ(status(local)["mirror"], "done");

  e = c.run("instant_end", {{"dir", dir}, {"remove", true}});
  ASSERT_EQ(e.result["data"], (base::Json{{"ended", true}, {"removed", true}})) << e.result.dump();
  EXPECT_FALSE(base::PathExists(local));
  // Checked after the removal, when the test should have left nothing behind.
  EXPECT_EQ(c.leftovers(), std::vector<std::string>{});
}

TEST(InstantE2E, KeptOnProxmox) {
  BootComputer c;
  auto image = ::quorvane::testing::BootDisk(::quorvane::testing::PaintingBootCode(), 4 << 20);
  // Without a node of Proxmox VE the request is refused, after reading it.
  auto refused = c.run("instant_keep", {{"dir", "D:\\vms\\x"}});
  EXPECT_EQ(refused.result["error"], (base::Json{{"code", "unsupported"},
                                                 {"message", "a stand-in becomes a VM of its own only on a node of Proxmox VE"},
                                                 {"retryable", false}}));
  // Unreadable parameters are reported even on a host that would refuse the operation anyway.
  EXPECT_EQ(c.run("instant_keep", "nonsense").result["error"]["message"], "the parameters cannot be read");
  // From here on the same operation finds a simulated Proxmox VE node; root is the folder its
  // files are read from below.
  std::string root = c.proxmoxNode();

  ASSERT_TRUE(base::MkdirAll(c.dir + "/d/vms"));
  c.point("p2", image);
  auto params = c.params("p2");
  params["vm"] = {{"dir", "D:\\vms"}, {"network", "none"}, {"wait_minutes", 3}, {"mirror_after_seconds", 1}};
  auto a = c.run("instant", params);
  ASSERT_EQ(a.result["data"]["kept"], true) << a.result.dump().substr(0, 2000) << c.records();
  const std::string dir = a.result["data"]["dir"];
  const std::string local = c.dir + "/d/vms/" + dir.substr(std::string("D:\\vms\\").size());
  ASSERT_TRUE(waitUntil([&] { return status(local)["mirror"] == "done"; }, 120s)) << status(local).dump();

  // Bad requests are refused before the stand-in is stopped.
  for (auto [key, value, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"storage", "-bad", "the storage -bad is not a storage name of Proxmox VE"},
           {"network", "nat", "on this host a stand-in has the network none, bridged or bridge:<name>, not nat"}}) {
    // Each request carries a single bad value, so the message can only come from that one.
    auto r = c.run("instant_keep", {{"dir", dir}, {key, value}});
    EXPECT_EQ(r.result["error"]["message"], want);
  }
  EXPECT_EQ(status(local)["state"], "running");

  // The name has spaces and the network differs from the "none" of the start: the commands below
  // must show Mail-Server-2 and bridge=vmbr1.
  auto k = c.run("instant_keep", {{"dir", dir}, {"name", "Mail Server 2"}, {"network", "bridge:vmbr1"}});
  ASSERT_EQ(k.result["ok"], true) << k.result.dump() << c.records();
  // Without a "remove" entry in the request the folder is removed all the same, once the VM stands
  // on its own.
  EXPECT_EQ(k.result["data"], (base::Json{{"vm_path", "proxmox:100"}, {"vmid", "100"}, {"storage", "local"}, {"removed", true}}));
  EXPECT_FALSE(base::PathExists(local));
  auto commands = *base::ReadFile(root + "/etc/pve/commands.txt");
  const std::string disk = local + "/disk-flat.vmdk";
  // The whole text is compared, which fixes the order too: take an id, create, import the local
  // flat file, read the configuration, attach the disk as boot disk, start. The import must
  // precede the attaching, as it creates the volume vm-100-disk-0.
  EXPECT_EQ(commands,
            "pvesh get /cluster/nextid\n"
            "qm create 100 --name Mail-Server-2 --memory 4096 --cores 2 --cpu host --vga std --tags quorvane;quorvane-kept "
            "--agent 0 --ostype win10 --machine pc --bios seabios --net0 e1000,bridge=vmbr1\n"
            "qm disk import 100 " + disk + " local\n"
            "qm config 100\n"
            "qm set 100 --sata0 local:vm-100-disk-0 --boot order=sata0\n"
            "qm start 100\n");
  auto conf = *base::ReadFile(root + "/etc/pve/qemu-server/100.conf");
  EXPECT_NE(conf.find("sata0: local:vm-100-disk-0"), std::string::npos) << conf;
  EXPECT_EQ(c.leftovers(), std::vector<std::string>{});
}

TEST(InstantE2E, RefusalsAndForeignFolders) {
  BootComputer c;
  // No point is made in this test, so the expected refusals must come before the restore point is
  // needed.
  auto p = c.params("p1");
  struct Case {
    base::Json vm;
    std::string want;
  };
  // Refused are a relative path, ".." as a path part and even two dots inside a name such as
  // "a..b". For the network, a number as long as vmnet123 and a capital letter as in "Bridged" are
  // refused.
  std::vector<Case> cases = {
      {{{"dir", "vms"}}, "the folder of the stand-in must be an absolute path of this host"},
      {{{"dir", "D:\\vms\\..\\x"}}, "the folder of the stand-in must be an absolute path of this host"},
      {{{"dir", "D:\\a..b"}}, "the folder of the stand-in must be an absolute path of this host"},
      {{{"dir", "D:\\vms"}, {"network", "vmnet123"}}, "the network must be bridged, nat, hostonly, vmnetN or none"},
      {{{"dir", "D:\\vms"}, {"network", "Bridged"}}, "the network must be bridged, nat, hostonly, vmnetN or none"},
  };
  for (auto& k : cases) {
    // Replaces the whole object, so no value of one case reaches the next.
    p["vm"] = k.vm;
    auto a = c.run("instant", p);
    EXPECT_EQ(a.result["error"]["message"], k.want) << k.vm.dump();
  }
  // A folder of the right name without the marker is never touched.
  std::string fake = c.dir + "/d/vms/quorvane-instant-p1-20260101_000000";
  ASSERT_TRUE(base::MkdirAll(fake));
  for (const char* op : {"instant_end", "instant_resume"}) {
    // One request serves both operations: the folder stands in "dir" for instant_end and in
    // "resume_dir" for instant_resume.
    base::Json q = {{"dir", "D:\\vms\\quorvane-instant-p1-20260101_000000"}, {"remove", true},
                    {"vm", {{"resume_dir", "D:\\vms\\quorvane-instant-p1-20260101_000000"}}}};
    auto a = c.run(op, q);
    EXPECT_EQ(a.result["error"]["message"], "this is no folder of a stand-in") << op;
  }
  // The folder must survive although the requests asked for its removal.
  EXPECT_TRUE(base::PathExists(fake));
}

}  // namespace
}  // namespace quorvane::starttest
