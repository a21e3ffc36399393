// The machine of the exclusion and catalog tests (made once per test
// program by testdata/make_exclusion_machine.sh): shadow copies of its three
// volumes, readers over them, and the plugin output they log to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::snapsource::testing {

using protocol::Output;

// Reads a shadow copy's device as the NTFS reader wants it.
class DeviceReader final : public ntfs::ReaderAt {
 public:
  explicit DeviceReader(std::unique_ptr<win::Device> dev) : dev_(std::move(dev)) {}
  // A short read becomes an error, so a caller that checks the result can use the whole buffer.
  // Unlike DeviceSource, this does no rounding to sectors: offset and length reach the device as
  // given.
  base::Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t offset) const override {
    QV_ASSIGN(size_t n, dev_->ReadAt(dst, offset));
    if (n != dst.size()) return base::Failf("test: short read at " + std::to_string(offset));
    return n;
  }
  win::Device& Device() const { return *dev_; }

 private:
  std::unique_ptr<win::Device> dev_;
};

// Runs the script on the first call and hands every later call the same folder. A failed run also
// uses up the once flag, so it is not tried again: later calls return an empty string, which
// ExclusionMachine takes as "no machine".
inline const std::string& ExclusionMachineDir() {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmp = standin::testing::TempFolder("qv-exclusions-");
    std::string script = std::string(QUORVANE_SOURCE_DIR) + "/internal/engine/snapsource/testdata/make_exclusion_machine.sh";
    base::ProcessOptions opts;
    // The script's error output is piped so that the failure message below can quote it.
    opts.err = base::Stdio::Pipe;
    auto r = base::RunProcess({"bash", script, tmp}, {}, opts);
    if (!r || r->exitCode != 0) {
      ADD_FAILURE() << "the exclusion machine cannot be made: " << (r ? r->err : r.error().Message())
                    << " (bash tools/install-deps.sh installs the tools)";
      return;
    }
    // Set last, so a folder name that is not empty means the script succeeded.
    dir = tmp;
  });
  return dir;
}

// Holds the shadow copies for the length of one test. The constructor can stop early, so a test
// must check ok() before it uses volumes.
class ExclusionMachine {
 public:
  struct Vol {
    win::Volume volume;
    std::string device;  // the shadow copy's device path
    std::unique_ptr<DeviceReader> reader;
  };

  ExclusionMachine() {
    const std::string& dir = ExclusionMachineDir();
    if (dir.empty()) return;
    standin::testing::UseMachine(dir + "/machine.json");
    const char* letters[] = {"C:\\", "D:\\", nullptr};
    std::vector<std::string> guids;
    // The GUID paths end in 1 to 3, and the third volume gets no letter, which gives the tests a
    // volume without paging-file or pattern search.
    for (int i = 0; i < 3; i++) {
      Vol v;
      v.volume.GUIDPath = "\\\\?\\Volume{3A000000-0000-4000-8000-00000000000" + std::to_string(i + 1) + "}\\";
      if (letters[i]) v.volume.Letters = {letters[i]};
      v.volume.FS = "NTFS";
      guids.push_back(v.volume.GUIDPath);
      volumes.push_back(std::move(v));
      // Each test program makes its own machine, so fixed IDs do.
      win::GUIDBytes id{};
      id[0] = static_cast<uint8_t>(0xA0 + i);
      ids.push_back(id);
    }
    auto made = standin::shadow::Make(guids, ids);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      // Nothing was made, so the destructor must find no IDs to remove.
      ids.clear();
      return;
    }
    // Results are matched to volumes by index, in the order in which the GUIDs were passed.
    for (size_t i = 0; i < made->size(); i++) {
      volumes[i].device = (*made)[i].device;
      auto dev = win::OpenDevice(volumes[i].device, false);
      if (!dev) {
        ADD_FAILURE() << dev.error().Message();
        return;
      }
      volumes[i].reader = std::make_unique<DeviceReader>(std::move(*dev));
    }
    ok_ = true;
  }
  // Devices are closed before their shadow copies are removed. After an early return some readers
  // are still null, hence the test.
  ~ExclusionMachine() {
    for (auto& v : volumes)
      if (v.reader) (void)v.reader->Device().Close();
    for (const auto& id : ids) (void)standin::shadow::Remove(id);
  }
  bool ok() const { return ok_; }

  // The messages of the log lines sent so far; forgets them.
  std::vector<std::string> logs() {
    // The sink in `out` appends under the same mutex, so reading and clearing the lines is one
    // step to it.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto j = base::ParseJson(l);
      if (j && j->value("type", "") == "log") out.push_back(j->value("message", ""));
    }
    lines_.clear();
    return out;
  }

  // The bytes of an extent of a volume's shadow copy.
  std::string readClusters(const Vol& v, win::Extent x) {
    // Extents count clusters, taken here as 4096 bytes: Lcn 10 with Length 2 reads 8192 bytes from
    // byte 40960.
    std::string buf(static_cast<size_t>(x.Length * 4096), '\0');
    auto s = v.reader->ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, x.Lcn * 4096);
    if (!s) ADD_FAILURE() << s.error().Message();
    return buf;
  }

  std::vector<Vol> volumes;
  std::vector<win::GUIDBytes> ids;
  // The sink captures `this`, so the machine has to stay where it was built while anything logs to
  // it.
  Output out{[this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }};

 private:
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The machine's folder volume (E:).
inline constexpr const char* kFolderVolume = "\\\\?\\Volume{3A000000-0000-4000-8000-000000000004}";

// The exclusion machine with its folder volume opened and its tree read.
struct FolderVolume {
  // The member order matters: src refers to *dev, and the machine, declared first, is destroyed
  // last, after the device has been closed.
  ExclusionMachine machine;
  std::unique_ptr<win::Device> dev;
  std::unique_ptr<DeviceSource> src;
  TreeRead read;
  win::Volume vol;
  FolderVolume() {
    if (!machine.ok()) return;
    auto d = win::OpenDevice(kFolderVolume, false);
    if (!d) {
      ADD_FAILURE() << d.error().Message();
      return;
    }
    dev = std::move(*d);
    src = std::make_unique<DeviceSource>(*dev);
    read = readTree(*src);
    vol.GUIDPath = std::string(kFolderVolume) + "\\";
    vol.Letters = {"E:\\"};
    vol.FS = "NTFS";
  }
  ~FolderVolume() {
    if (dev) (void)dev->Close();
  }
  // Resolves a path given as its parts to its record number. A path that is not found fails the
  // test and gives 0.
  uint64_t rec(std::vector<std::string> names) {
    auto r = read.tree.resolve(names);
    EXPECT_TRUE(r) << names.back();
    return r ? r->rec : 0;
  }
};

}  // namespace quorvane::snapsource::testing
