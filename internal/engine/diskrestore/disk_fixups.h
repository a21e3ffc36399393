// What a whole-disk restore does on the restored partitions once their
// blocks and the partition table are on the disk: boot records that follow
// a moved partition, the grown file system, temporary drive letters,
// removing what the backup left out, and the restored Windows made ready
// to start on this computer.
#pragma once

#include <string>

#include "internal/engine/diskrestore/disk_layout.h"
#include "internal/engine/diskrestore/disk_restore.h"
#include "internal/engine/diskrestore/windows_tools.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::diskrestore {

using base::OrderedJson;
using protocol::Output;
using snapsource::DiskInfo;
using snapsource::PointDescription;

// Sets the hidden-sectors field of the NTFS boot sector, and of its backup
// copy at the volume's end, of every partition the plan moved, so that the
// boot code finds its volume at the new place. Failures are warnings.
void patchBootRecords(DiskIO& dev, const DiskInfo& point, const LayoutPlan& plan, Output& out);

// The fix-ups on the restored disk; returns the result keys they set
// (removed_files, domain_controller, merge_ide, drivers_added, windows).
// Never fails: every failed step is a warning.
OrderedJson finish(int diskNumber, const DiskInfo& point, const std::string& drivers, Output& out,
                   const LayoutPlan& plan, const PointDescription& info);
// The same with the tools given.
OrderedJson finishWith(WindowsTools& tools, int diskNumber, const DiskInfo& point, const std::string& drivers,
                       Output& out, const LayoutPlan& plan, const PointDescription& info);

// The steps of the fix-ups, each on its own for the tests.
bool waitForPartitions(WindowsTools& tools, int diskNumber, size_t count);
std::vector<char> freeLetters(WindowsTools& tools);
// The letter given and the function that takes it away again.
[[nodiscard]] base::Result<std::pair<char, std::function<void()>>> letterFor(WindowsTools& tools, int diskNumber,
                                                                          int partition, Output& out);
[[nodiscard]] base::Status runDiskpart(WindowsTools& tools, const std::string& script, Output& out);
bool isWindows(const std::string& root);
[[nodiscard]] base::Status markRestoredDC(WindowsTools& tools, const std::string& root, Output& out);
void fixReAgent(const std::string& root, const DiskInfo& point, Output& out, const LayoutPlan& plan);
[[nodiscard]] base::Result<int> addDrivers(WindowsTools& tools, const std::string& root, const std::string& folder,
                                           Output& out);
// A Windows before build 6000: the last word of `os` is a number below it.
bool oldWindows(std::string_view os);

}  // namespace quorvane::diskrestore
