// A computer for the tests of the start test and the stand-ins: drive C:
// with this machine's VMware Workstation, PowerShell and iscsicli (links
// to the stand-in program), drive D: with a repository, and points whose
// disk is a tiny bootable one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "imagerepo/keys.h"
#include "imagerepo/writer.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/boot_disk.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::starttest::testing {

using repoaccess::keysFor;

namespace st = standin::testing;
// Used both to write the points and in the request's parameters; the two must agree, or the plugin
// could not read what point() stored.
inline const std::string kBootKey = "boot test key text";

// Lays out one computer in a temporary folder, fills its repository and runs the plugin against
// it. A test calls point() or proxmoxNode() first, since run() only hands over what is set up by
// then.
struct BootComputer {
  // Must stay the first member: `repo` and `standinState` are built from it, and members are
  // initialised in the order of their declaration.
  std::string dir = st::TempFolder("qv-boot-");
  std::string repo = dir + "/d/Sicherung/image";
  std::string standinState = dir + "/c/ProgramData/quorvane-standin";

  BootComputer() {
    // The folders have to exist before the links below can be created in them.
    for (const char* d : {"/c/Program Files/VMware/VMware Workstation", "/c/Windows/System32/WindowsPowerShell/v1.0",
                          "/c/ProgramData", "/d/Sicherung/image", "/d/state"})
      EXPECT_TRUE(base::MkdirAll(dir + d));
    const std::string tool = ::quorvane::testing::BuiltProgram("bin/quorvane-standin-tools");
    for (const char* at : {"/c/Program Files/VMware/VMware Workstation/vmrun.exe", "/c/Windows/System32/iscsicli.exe",
                           "/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"})
      std::filesystem::create_symlink(tool, dir + at);
    // Maps the drive letters to folders, so D:\state in a request means dir + "/d/state" here. The
    // computer itself has no disks; the only one is inside a point.
    base::Json m = {{"folders", {{"C:", dir + "/c"}, {"D:", dir + "/d"}}}, {"disks", base::Json::array()}};
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/machine.json", m.dump()));
  }

  // Further variables for the plugin's runs. Tests may change them between runs, since env() is
  // built anew for each.
  std::map<std::string, std::string> extraEnv;

  std::map<std::string, std::string> env() const {
    auto e = extraEnv;
    // merge() leaves keys that are already present alone, so an entry of extraEnv wins over the
    // default of the same name.
    e.merge(std::map<std::string, std::string>{{"QUORVANE_MACHINE", dir + "/machine.json"},
            {"QUORVANE_TARVO_HOME", dir + "/home"},
            {"ProgramFiles", "C:\\Program Files"},
            {"SystemRoot", "C:\\Windows"},
            {"ProgramData", "C:\\ProgramData"}});
    return e;
  }

  // A recorded node of Proxmox VE below `root`, for the plugin's runs.
  std::string proxmoxNode() {
    // Call this once per computer: creating the links a second time would throw, as they already
    // exist.
    std::string root = dir + "/pve";
    for (const char* d : {"/etc/pve", "/usr/sbin", "/usr/bin"}) EXPECT_TRUE(base::MkdirAll(root + d));
    const std::string tool = ::quorvane::testing::BuiltProgram("bin/quorvane-standin-tools");
    std::filesystem::create_symlink(tool, root + "/usr/sbin/qm");
    std::filesystem::create_symlink(tool, root + "/usr/bin/pvesh");
    // Takes effect through env(), so only runs started after this call see the node.
    extraEnv["QUORVANE_PROXMOX_ROOT"] = root;
    return root;
  }

  // A point whose only disk is `image` (one raw area over the whole disk).
  void point(const std::string& id, const std::vector<uint8_t>& image, const std::string& os = "Windows 10 Pro 19045",
             const std::string& firmware = "bios") {
    // Returns nothing because the ASSERT_ macros need a void function. A failure ends only this
    // function, and the calling test goes on.
    auto keys = *keysFor(kBootKey);
    auto b = repobackend::NewLocalBackend(repo);
    ASSERT_TRUE(b);
    imagerepo::WriterOptions o;
    o.Point = id;
    o.Device = "device-boot";
    auto w = imagerepo::NewWriter(*b, keys, o);
    ASSERT_TRUE(w) << w.error().Message();
    const int64_t size = static_cast<int64_t>(image.size());
    auto s = (*w)->Stream("d0.a0", size);
    ASSERT_TRUE(s);
    constexpr int64_t MiB = 1 << 20;
    // Stores the image in blocks of 1 MiB, the last one shorter if need be: 2.5 MiB give blocks 0,
    // 1 and 2, with 512 KiB in the last.
    for (int64_t i = 0; i * MiB < size; i++) {
      std::span<const uint8_t> plain(image.data() + i * MiB, static_cast<size_t>(std::min(MiB, size - i * MiB)));
      ASSERT_TRUE((*s)->PutPrepared(i, plain, {}, true, keys->BlockID(imagerepo::KindData, plain)));
    }
    win::Disk d;
    d.Number = 0;
    d.Style = "mbr";
    d.Size = size;
    base::OrderedJson dj;
    win::to_json(dj, d);
    // The area refers to its data by stream name, so this must be the name the stream was opened
    // with above.
    dj["areas"] = base::OrderedJson::array({{{"stream", "d0.a0"}, {"offset", 0}, {"length", size}}});
    dj["streams"] = base::OrderedJson::object();
    base::OrderedJson ij = {{"sources", {"disk0"}}, {"os", os}, {"firmware", firmware}, {"disks", {dj}}};
    (*w)->SetInfo(ij.dump());
    // The description has to be set before the commit that completes the point.
    auto m = (*w)->Commit();
    ASSERT_TRUE(m) << m.error().Message();
  }

  // The target is the folder above `repo`: point() writes into its "image" subfolder, while the
  // request names only D:\Sicherung.
  base::Json params(const std::string& id) const {
    return {{"target", {{"type", "local"}, {"path", "D:\\Sicherung"}}},
            {"encryption", {{"key", kBootKey}}},
            {"restore_point", {{"id", id}}},
            {"source", "disk0"},
            {"state_dir", "D:\\state"}};
  }

  ::quorvane::testing::PluginAnswer run(const std::string& op, const base::Json& params) const {
    ::quorvane::testing::PluginRunOptions opts;
    opts.env = env();
    return ::quorvane::testing::RunPlugin({{"type", "request"}, {"op", op}, {"params", params}}, opts);
  }

  // The stand-in's records and the machines' logs, for a failure's message.
  std::string records() const {
    std::string out;
    auto e = base::ListFolder(standinState + "/record");
    // A missing record folder gives an empty text, so that building a failure message cannot fail
    // itself.
    if (e)
      for (const auto& f : *e) out += "--- " + f.name + "\n" + base::ReadFile(standinState + "/record/" + f.name).value_or("") + "\n";
    return out;
  }

  // What is left of machines, sessions and portals in the stand-in's state.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const char* sub : {"/vms", "/iscsi"}) {
      auto e = base::ListFolder(standinState + sub);
      // A folder that was never created means that nothing of its kind is left.
      if (!e) continue;
      for (const auto& f : *e) out.push_back(std::string(sub) + "/" + f.name);
    }
    // A machine whose process ended leaves its files until the next list.
    std::erase_if(out, [&](const std::string& f) {
      // Only the .pid files of machines are looked at here; every other file counts as left over.
      if (!f.starts_with("/vms/") || !f.ends_with(".pid")) return false;
      auto pid = base::ReadFile(standinState + f);
      // A file holding 4242 counts only while /proc/4242 exists. One that cannot be read is
      // dropped too, as it may have vanished since the listing.
      return !pid || !std::filesystem::exists("/proc/" + std::string(base::TrimSpace(*pid)));
    });
    return out;
  }
};

}  // namespace quorvane::starttest::testing
