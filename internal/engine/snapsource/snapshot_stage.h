// The snapshot stage of an image backup: before anything is read, the
// chosen volumes are frozen in one shadow-copy snapshot set; after the
// commit the set is completed, and on every other way out it is aborted
// and its shadow copies deleted. A killed run leaves the IDs of its shadow
// copies in "vss-pending.json" of the state folder, and the next run
// removes those first.
//
// Usage by the backup run:
//
//   auto stage = SnapshotStage::Start(disks, opts, out);
//   if (!stage) return Fail(stage.error());   // a coded failure, as it is
//   ... read each volume from (*stage)->DeviceOf(guidPath) ...
//   (*stage)->Complete();                     // after the commit only
//
// Dropping the stage without Complete aborts the set.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/toolrun/tool_run.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/vss.h"

namespace quorvane::snapsource {

using protocol::Output;

// The run's settings that the stage reads.
struct SnapshotOptions {
  bool truncateLogs = false;          // backup type "full" instead of "copy"
  bool abortOnWriterFailure = false;  // a failed writer fails the run
  bool vssDiagnose = false;           // answer the service's diagnosis only
  std::string stateDir;               // "" keeps no list of pending shadow copies
  // Heartbeats and the diagnosis tool's time limit; nullptr is the real clock.
  base::Clock* clock = nullptr;
};

inline constexpr std::string_view kPendingFile = "vss-pending.json";
inline constexpr std::chrono::seconds kDiagnoseLimit{90};

// The last five step texts of the shadow-copy work, oldest first.
class StepList {
 public:
  // Appends a step; the display text after it.
  std::string Add(std::string_view text);
  // The steps joined by " · ".
  std::string Display() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

class SnapshotStage {
 public:
  // Runs the stage up to a held set. Its failures carry their codes
  // ("unsupported", "provider_error", "diagnosis") and are not retryable.
  [[nodiscard]] static base::Result<std::unique_ptr<SnapshotStage>> Start(const std::vector<win::Disk>& disks,
                                                                          const SnapshotOptions& opts, Output& out);
  // Aborts a set that was not completed, forgets the pending shadow
  // copies, removes the step hook and ends COM.
  ~SnapshotStage();
  SnapshotStage(const SnapshotStage&) = delete;
  SnapshotStage& operator=(const SnapshotStage&) = delete;

  win::SnapshotSet& Set() { return *set_; }
  // The GUID paths of the volumes the set covers, in disk and partition order.
  const std::vector<std::string>& Volumes() const { return volumes_; }
  int BackupType() const { return type_; }
  // "full" or "copy", for the point description.
  std::string VssType() const { return type_ == win::kVssBackupFull ? "full" : "copy"; }
  // "application", or "crash" when the set was made without writers after
  // a writer failed.
  const std::string& Consistency() const { return consistency_; }
  bool WritersLeftOut() const { return writersLeftOut_; }
  // Change-journal positions taken just before the snapshot, by the
  // volume's GUID path in lower case; volumes without a journal are absent.
  const std::map<std::string, win::Journal>& Journals() const { return journals_; }
  // The shadow copy's device path for a volume GUID path (either case), or "".
  std::string DeviceOf(std::string_view guidPath) const;

  // Tells the writers that the backup succeeded (after the commit). A
  // failure is only the warning "VSS could not finish the backup cleanly: "
  // on `out`; the set counts as completed either way.
  void Complete();

 private:
  SnapshotStage(Output& out, const SnapshotOptions& opts);
  base::Status run(const std::vector<win::Disk>& disks);

  Output& out_;
  SnapshotOptions opts_;
  base::Clock& clock_;
  StepList steps_;
  std::function<void()> unlockThread_;
  bool hookInstalled_ = false;
  bool comReady_ = false;
  std::function<void()> stopHeartbeat_;
  std::unique_ptr<win::SnapshotSet> set_;
  std::vector<std::string> volumes_;
  int type_ = win::kVssBackupCopy;
  std::string consistency_ = "application";
  bool writersLeftOut_ = false;
  std::map<std::string, win::Journal> journals_;
};

// ---- the pieces of the stage ----

// Writes the set's shadow-copy IDs into the pending file (folder 0700, file
// 0600). Nothing with an empty folder; errors are ignored.
void rememberOrphans(const std::string& stateDir, const win::SnapshotSet& set);
// Removes the pending file. Errors are ignored.
void forgetOrphans(const std::string& stateDir);
// Deletes the shadow copies a killed run left in the pending file, with an
// info line for each one removed, then forgets them.
void cleanOrphans(const std::string& stateDir, Output& out);
// Info lines for writer data that lies on volumes of disks not chosen.
void warnWriterVolumes(const win::SnapshotSet& set, const std::vector<win::Disk>& disks, Output& out);

using toolrun::durationText;
using toolrun::kToolOutputLimit;
using toolrun::ToolRun;

}  // namespace quorvane::snapsource
