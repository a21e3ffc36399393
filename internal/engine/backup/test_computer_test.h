// The computer of the tests that run the real plugin program: the test
// machine's disks, a target folder as drive T: and a state folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::backup::testcomputer {

using quorvane::testing::PluginAnswer;
using quorvane::testing::PluginRunOptions;

inline const std::string kKey = "the repository key";

inline base::Json request(const std::string& op, base::Json params) {
  return {{"type", "request"}, {"v", 1}, {"op", op}, {"params", std::move(params)}};
}

// The test machine's description with the target folder and the shadow
// copies in a folder of its own; `change` edits the description first.
struct Computer {
  std::string dir = standin::testing::TempFolder("qv-backup-");
  std::string repo = dir + "/t/Sicherung/image";
  std::string state = dir + "/state";
  std::string description = dir + "/machine.json";
  base::Json desc;

  explicit Computer(const std::function<void(base::Json&)>& change = {}) {
    const std::string& images = standin::testing::MachineDir();
    desc = *base::ParseJson(*base::ReadFile(images + "/machine.json"));
    for (auto& disk : desc["disks"]) disk["image"] = images + "/" + disk["image"].get<std::string>();
    desc["folders"] = {{"T:", dir + "/t"}};
    desc["shadow_dir"] = dir + "/shadows";
    desc["firmware"] = "uefi";
    desc["registry"]["HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"] = {
        {"ProductName", "Windows 11 Pro"}, {"CurrentBuildNumber", "22631"}};
    if (change) change(desc);
    EXPECT_TRUE(base::MkdirAll(dir + "/t/Sicherung"));
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
  }
  base::Json target() const {
    return {{"type", "local"}, {"path", "T:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
            {"auth", {{"password", ""}}}, {"host_key", ""}};
  }
  // A backup request's parameters.
  base::Json params(base::Json sources) const {
    return {{"target", target()},
            {"encryption", {{"key", kKey}}},
            {"device", {{"id", ""}, {"hostname", "werkstatt-pc"}}},
            {"sources", std::move(sources)},
            {"state_dir", state}};
  }
  // The parameters of an operation on one restore point.
  base::Json pointParams(const std::string& point) const {
    return {{"target", target()},
            {"encryption", {{"key", kKey}}},
            {"restore_point", {{"id", point}}},
            {"state_dir", state}};
  }
  PluginAnswer run(const base::Json& params, PluginRunOptions o = {}) const { return run("backup", params, std::move(o)); }
  PluginAnswer run(const std::string& op, const base::Json& params, PluginRunOptions o = {}) const {
    o.env["QUORVANE_MACHINE"] = description;
    return quorvane::testing::RunPlugin(request(op, params), o);
  }
  std::vector<std::string> shadows() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir + "/shadows", ec)) {
      std::string n = e.path().filename().string();
      if (!n.starts_with(".")) out.push_back(n);  // the layer's own counter and lock
    }
    return out;
  }
  std::vector<std::string> manifests() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(repo + "/points", ec)) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace quorvane::backup::testcomputer
