// What a whole-disk restore does on the restored partitions once their
// blocks and the partition table are on the disk: boot records that follow
// a moved partition, the grown file system, temporary drive letters,
// removing what the backup left out, and the restored Windows made ready
// to start on this computer.
#pragma once

#include <string>

#include "cmd/quorvane-plugin-image/disk_layout.h"
#include "cmd/quorvane-plugin-image/disk_restore.h"
#include "cmd/quorvane-plugin-image/protocol.h"

namespace quorvane::pluginimage {

// Sets the hidden-sectors field of the NTFS boot sector, and of its backup
// copy at the volume's end, of every partition the plan moved, so that the
// boot code finds its volume at the new place. Failures are warnings.
void patchBootRecords(DiskIO& dev, const DiskInfo& point, const LayoutPlan& plan, output& out);

// The fix-ups on the restored disk; returns the result keys they set
// (removed_files, domain_controller, merge_ide, drivers_added, windows).
// Never fails: every failed step is a warning.
OrderedJson finish(int diskNumber, const DiskInfo& point, const std::string& drivers, output& out,
                   const LayoutPlan& plan, const ImageInfo& info);

}  // namespace quorvane::pluginimage
