/*
 * Builds the test machine once per program and hands out temporary folders, copies and
 * descriptions based on it. TempFolder records each folder it makes for removal at exit, and both
 * MachineDir and CopyMachine get theirs from it. UseMachine then sets the environment variable,
 * which holds for the whole process until the next call. Most failures are reported to the running
 * test, and the function still returns, so callers may get an empty or unfinished result.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::standin::testing {

namespace {
// Folders of this test program, removed at its end.
struct Folders {
  // Guards paths while tests add folders; the destructor runs at exit and takes no lock.
  std::mutex mu;
  std::vector<std::string> paths;
  ~Folders() {
    for (const auto& p : paths) (void)base::RemoveAll(p);
  }
};
// Made on first use, so it is ready whenever TempFolder is first called.
Folders& folders() {
  static Folders f;
  return f;
}
}  // namespace

std::string TempFolder(const std::string& prefix) {
  auto tmp = base::MakeTempDir(prefix);
  if (!tmp) {
    ADD_FAILURE() << tmp.error().Message();
    return "";
  }
  std::lock_guard lk(folders().mu);
  folders().paths.push_back(*tmp);
  return *tmp;
}

const std::string& MachineDir() {
  static std::string dir;
  static std::once_flag once;
  // The script runs at most once, also when it fails: dir then stays empty, and each later call
  // reports a failure without trying again.
  std::call_once(once, [] {
    std::string tmp = TempFolder("qv-machine-");
    if (tmp.empty()) return;
    std::string script = std::string(QUORVANE_SOURCE_DIR) + "/internal/image/win/standin/testdata/make_machine.sh";
    base::ProcessOptions opts;
    // Captures the script's error output for the failure message below.
    opts.err = base::Stdio::Pipe;
    auto r = base::RunProcess({"bash", script, tmp}, {}, opts);
    if (!r || r->exitCode != 0) {
      ADD_FAILURE() << "the test machine cannot be made: " << (r ? r->err : r.error().Message())
                    << " (install fdisk, gdisk, ntfs-3g and dosfstools: bash tools/install-deps.sh)";
      return;
    }
    dir = tmp;
  });
  if (dir.empty()) ADD_FAILURE() << "no test machine";
  return dir;
}

void UseMachine(const std::string& description) {
  // Without a description this may be the call that builds the test machine.
  std::string d = description.empty() ? MachineDir() + "/machine.json" : description;
  ::setenv("QUORVANE_MACHINE", d.c_str(), 1);
}

std::string CopyMachine() {
  std::string tmp = TempFolder("qv-machine-copy-");
  // The "/." copies the folder's contents into the existing tmp, not the folder itself. Runs of
  // zeros become holes, so the copied images take little space.
  auto r = base::RunProcess({"cp", "-a", "--sparse=always", MachineDir() + "/.", tmp});
  if (!r || r->exitCode != 0) ADD_FAILURE() << "cannot copy the test machine";
  return tmp;
}

void UseDescription(const std::string& dir, const base::Json& description) {
  std::string path = dir + "/machine.json";
  auto s = base::WriteFileAtomic(path, description.dump(2), 0644);
  // A failed write returns here, and QUORVANE_MACHINE keeps its former value.
  ASSERT_TRUE(s) << s.error().Message();
  UseMachine(path);
}

std::string DescribeMachineIn(const std::string& dir) {
  std::string path = dir + "/machine.json";
  auto text = base::ReadFile(MachineDir() + "/machine.json");
  if (!text) {
    ADD_FAILURE() << "cannot read the test machine's description: " << text.error().Message();
    return path;
  }
  auto desc = base::ParseJson(*text);
  if (!desc) {
    ADD_FAILURE() << "cannot parse the test machine's description: " << desc.error().Message();
    return path;
  }
  // The description moves to another folder, where the bare image names would no longer lead to
  // the images.
  for (auto& disk : (*desc)["disks"]) disk["image"] = MachineDir() + "/" + disk["image"].get<std::string>();
  (*desc)["shadow_dir"] = dir + "/shadows";
  if (auto s = base::WriteFileAtomic(path, desc->dump()); !s) ADD_FAILURE() << s.error().Message();
  return path;
}

std::string Run(const std::vector<std::string>& argv, int* exitCode) {
  base::ProcessOptions opts;
  opts.err = base::Stdio::Pipe;
  auto r = base::RunProcess(argv, {}, opts);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().Message();
    return "";
  }
  // A caller that asks for the exit code judges it itself; otherwise any code but 0 fails the
  // test.
  if (exitCode) {
    *exitCode = r->exitCode;
  } else if (r->exitCode != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << r->err << r->out;
  }
  return r->out;
}

}  // namespace quorvane::standin::testing
