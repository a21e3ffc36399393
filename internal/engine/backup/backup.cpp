// The "backup" operation: one new restore point of whole disks, saved from
// a shadow-copy snapshot set through the block pipeline.
#include "internal/engine/backup/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "imagerepo/manifest.h"
#include "internal/archive/target.h"
#include "internal/base/encoding.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/base/version.h"
#include "internal/engine/backup/activity.h"
#include "internal/engine/backup/change_detection.h"
#include "internal/engine/backup/compare.h"
#include "internal/engine/backup/folder_backup.h"
#include "internal/engine/backup/point_summary.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/params.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/snapshot_stage.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/sys.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::backup {

int64_t paceOf(int64_t mbPerSecond) {
  if (mbPerSecond <= 0) return 0;
  return std::min<int64_t>(mbPerSecond, 100) * (int64_t{1} << 20);
}

// ---- facts of the computer ----

void backgroundMode(Output& out) {
  if (auto st = enterBackgroundMode(); !st) out.log("info", "background priority not set: " + st.error().Message());
}

namespace {

std::string trimmed(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

constexpr std::string_view kVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

std::string osVersion() {
  bool any = false;
  auto text = [&](std::string_view name) -> std::string {
    auto v = win::sys::RegistryValue(kVersionKey, name);
    if (!v) return "";
    any = true;
    return v->is_string() ? v->get<std::string>() : "";
  };
  std::string product = text("ProductName");
  std::string build = text("CurrentBuildNumber");
  // The stand-in cannot tell a missing key from missing values; with
  // neither value there the key counts as missing.
  if (!any) return "windows";
  return trimmed(product + " " + build);
}

std::string firmware() {
  auto t = win::sys::FirmwareType();
  if (!t) return "unknown";
  if (*t == 1) return "bios";
  if (*t == 2) return "uefi";
  return "unknown";
}

std::string pointName(base::TimePoint now, std::string_view suffix) {
  std::string t = base::FormatRFC3339(now);  // 2026-12-27T04:15:30Z
  std::string name;
  for (char ch : t.substr(0, 10)) {
    if (ch != '-') name.push_back(ch);
  }
  name.push_back('_');
  for (char ch : t.substr(11, 8)) {
    if (ch != ':') name.push_back(ch);
  }
  name.push_back('_');
  name += suffix;
  return name;
}

// ---- parameters ----

namespace {

struct DeviceParam {
  std::string id, hostname;
};
inline auto JsonFieldsOf(const DeviceParam*) {
  return std::tuple{base::JsonField{"id", &DeviceParam::id},
                    base::JsonField{"hostname", &DeviceParam::hostname}};
}

struct BackupSettings {
  bool truncate_logs = false;
  bool abort_on_writer_failure = false;
  bool compare_after = false;
  int full_compare_every = 0;
  bool vss_diagnose = false;
  std::vector<std::string> exclude;
  bool background = false;
  int max_workers = 0;
};
inline auto JsonFieldsOf(const BackupSettings*) {
  return std::tuple{base::JsonField{"truncate_logs", &BackupSettings::truncate_logs},
                    base::JsonField{"abort_on_writer_failure", &BackupSettings::abort_on_writer_failure},
                    base::JsonField{"compare_after", &BackupSettings::compare_after},
                    base::JsonField{"full_compare_every", &BackupSettings::full_compare_every},
                    base::JsonField{"vss_diagnose", &BackupSettings::vss_diagnose},
                    base::JsonField{"exclude", &BackupSettings::exclude},
                    base::JsonField{"background", &BackupSettings::background},
                    base::JsonField{"max_workers", &BackupSettings::max_workers}};
}

struct LimitsParam {
  int64_t write_mb_per_second = 0;
};
inline auto JsonFieldsOf(const LimitsParam*) {
  return std::tuple{base::JsonField{"write_mb_per_second", &LimitsParam::write_mb_per_second}};
}

struct BackupParams {
  std::string job_id;
  DeviceParam device;
  std::vector<std::string> sources;
  std::optional<Json> folders;
  std::optional<Json> job;
  BackupSettings settings;
  archive::Target target;
  EncryptionParam encryption;
  LimitsParam limits;
  std::string state_dir;
};
inline auto JsonFieldsOf(const BackupParams*) {
  return std::tuple{base::JsonField{"job_id", &BackupParams::job_id},
                    base::JsonField{"device", &BackupParams::device},
                    base::JsonField{"sources", &BackupParams::sources},
                    base::JsonField{"folders", &BackupParams::folders},
                    base::JsonField{"job", &BackupParams::job},
                    base::JsonField{"settings", &BackupParams::settings},
                    base::JsonField{"target", &BackupParams::target},
                    base::JsonField{"encryption", &BackupParams::encryption},
                    base::JsonField{"limits", &BackupParams::limits},
                    base::JsonField{"state_dir", &BackupParams::state_dir}};
}

// The `id` of a folder plan's `job`; "folders" when there is none.
std::string folderJobID(const std::optional<Json>& job) {
  if (job && job->is_object()) {
    auto id = job->find("id");
    if (id != job->end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  }
  return "folders";
}

base::Error invalid(std::string message) { return base::Error::Coded(CodeInvalidParams, std::move(message), false); }
base::Error nothingChosen() {
  return base::Error::Coded(CodeNothingChosen, "none of the chosen folders is there", false);
}

std::string partitionName(const win::Partition& p) {
  if (!p.Vol) return "";
  if (!p.Vol->Letters.empty()) {
    std::string l = p.Vol->Letters.front();
    if (!l.empty() && l.back() == '\\') l.pop_back();
    return l;
  }
  return p.Vol->FS;
}

// One run of the "backup" operation, one method for each thing it does. Members are
// released in reverse order on every way out: the writer is aborted unless
// committed, then the repository closed, then the snapshot set aborted
// unless completed.
class BackupRun {
 public:
  BackupRun(const RawParams& raw, Output& out, base::Clock& clock) : raw_(raw), out_(out), clock_(clock) {
    ctx_.clock = &clock_;
  }
  ~BackupRun() {
    // Earlier points are read through the repository closed below.
    ctx_.detections.clear();
    ctx_.points.clear();
    if (writer_ && !committed_) writer_->Abort();
    writer_.reset();
    if (closeRepo_) closeRepo_();
  }
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  Answer run() {
    QV_TRY(decode());
    QV_TRY(chooseSources());
    QV_TRY(snapshot());
    QV_TRY(cancelWins(saveAndCommit()));
    keepState();
    fileActivity();
    completeSnapshot();
    return result();
  }

 private:
  // Everything that writes to the repository, up to the read-back.
  base::Status saveAndCommit() {
    QV_TRY(openRepository());
    QV_TRY(startWriter());
    describeStart();
    QV_TRY(saveDisks());
    QV_TRY(commit());
    return compareWithSource();
  }

  // A cancel line makes the paced uploads and whatever waits on them fail
  // on the way (the writer's lock, a catalog, a pack); the run answers the
  // cancel, not those storage errors.
  base::Status cancelWins(base::Status st) {
    if (!st && out_.cancelToken().stop_requested()) {
      return base::Fail(cancelledFailure());
    }
    return st;
  }

  // The parameters, and the process-wide settings they ask for.
  base::Status decode() {
    QV_TRY(decodeParams(raw_, p_));
    if (p_.encryption.key.empty()) return base::Fail(invalid("this plugin saves only encrypted; the key is missing"));
    setWorkerLimit(p_.settings.max_workers);
    if (p_.settings.background) backgroundMode(out_);
    deviceID_ = p_.device.id.empty() ? p_.device.hostname : p_.device.id;
    // A choice of folders or Outlook data makes a folder backup; an empty
    // choice is none.
    if (p_.folders && !p_.folders->is_null()) {
      FolderChoice c;
      if (!DecodeJson(*p_.folders, c)) return base::Fail(invalid("the parameters cannot be read"));
      if (c.any()) folders_ = std::move(c);
    }
    return base::Ok();
  }

  // The disks to save, refused before anything is snapshotted when one
  // cannot be saved.
  base::Status chooseSources() {
    auto all = win::Disks();
    if (!all) return base::Fail(failureOf(CodeDeviceNoAccess, all.error(), false));
    if (folders_) {
      // A folder backup does not look at the reasons a disk cannot be saved.
      auto found = folderDisks(*all, *folders_);
      if (found.disks.empty()) return base::Fail(nothingChosen());
      disks_ = std::move(found.disks);
      missing_ = std::move(found.missing);
      return base::Ok();
    }
    auto [chosen, unmatched] = win::chooseDisks(*all, p_.sources);
    if (!unmatched.empty() || chosen.empty()) return base::Fail(invalid("a chosen disk is not there: " + unmatched));
    for (const auto& d : chosen) {
      if (!d.Unsupported.empty()) {
        return base::Fail(unsupported(fmt::format("disk {} cannot be saved: {}", d.Number, d.Unsupported)));
      }
    }
    disks_ = std::move(chosen);
    return base::Ok();
  }

  // The snapshot set, aborted on every way out unless completed.
  base::Status snapshot() {
    SnapshotOptions o;
    o.truncateLogs = p_.settings.truncate_logs;
    o.abortOnWriterFailure = p_.settings.abort_on_writer_failure;
    o.vssDiagnose = p_.settings.vss_diagnose;
    o.stateDir = p_.state_dir;
    o.clock = &clock_;
    QV_ASSIGN(stage_, SnapshotStage::Start(disks_, o, out_));
    return base::Ok();
  }

  // The repository, paced when a write limit is set, and the key set.
  base::Status openRepository() {
    QV_ASSIGN(auto repo, openRepo(p_.state_dir, p_.target));
    closeRepo_ = repo.close;
    b_ = repo.backend;
    if (int64_t rate = paceOf(p_.limits.write_mb_per_second); rate > 0) {
      b_ = std::make_shared<PacedBackend>(b_, rate, out_.cancelToken());
    }
    auto keys = keysFor(p_.encryption.key);
    if (!keys) return base::Fail(invalid(keys.error().Message()));
    keys_ = *keys;
    return base::Ok();
  }

  // The point's name, its writer and what the saving of each partition shares.
  base::Status startWriter() {
    imagerepo::WriterOptions wo;
    wo.Point = pointName(clock_.Now(), randomSuffix());
    point_ = wo.Point;
    wo.Device = deviceID_;
    wo.Format = folders_ ? 2 : 1;
    auto opened = imagerepo::NewWriter(b_, keys_, wo);
    if (!opened) return base::Fail(repoFailure(opened.error()));
    writer_ = std::move(*opened);

    ctx_.journals = stage_->Journals();
    ctx_.fullEvery = p_.settings.full_compare_every == 0 ? 7 : p_.settings.full_compare_every;
    ctx_.ring = std::make_shared<imagerepo::Ring>(keys_);
    ctx_.keys = keys_;
    ctx_.b = b_;
    ctx_.w = writer_.get();
    ctx_.device = deviceID_;
    ctx_.exclude = p_.settings.exclude;
    ctx_.cancel = out_.cancelToken();
    if (auto cfg = imagerepo::ReadConfig(*b_); cfg && *cfg && !p_.state_dir.empty()) {
      ctx_.stateDir = p_.state_dir + "/image-state/" + (*cfg)->Repo;
      // A folder job keeps its states apart from the disk backups'.
      if (folders_) ctx_.stateDir = jobStateDir(ctx_.stateDir, folderJobID(p_.job));
    }
    ctx_.folders = folders_;
    return base::Ok();
  }

  // The parts of the description known before anything is saved.
  void describeStart() {
    info_.host = p_.device.hostname;
    info_.os = osVersion();
    info_.firmware = firmware();
    info_.vssType = stage_->VssType();
    info_.writers = stage_->Set().Writers;
    info_.plugin = base::kVersion;
    info_.createdHostTime = localTimeText();
    info_.consistency = stage_->Consistency();
    info_.job = p_.job;
    info_.domainController = std::any_of(info_.writers.begin(), info_.writers.end(),
                                         [](const win::Writer& x) { return x.Name == "NTDS"; });
  }

  // The plans, the progress counter, and every raw area and partition in
  // disk order.
  base::Status saveDisks() {
    win::ShadowMap shadows;
    for (const auto& s : stage_->Set().Snapshots) shadows[base::AsciiLower(s.Volume)] = s.Device;
    auto [plans, total] = win::planDisks(disks_, shadows);
    plans_ = std::move(plans);
    if (folders_) {
      // Only the chosen files count; each volume adds its share once placed.
      for (auto& plan : plans_) plan.areas.clear();
      total = 0;
    }
    counter_ = std::make_unique<ProgressCounter>("backup", total, out_, folders_.has_value(), clock_);
    for (const auto& plan : plans_) QV_TRY(saveDisk(plan));
    return chosenFolders();
  }

  // What a folder choice found.
  base::Status chosenFolders() {
    if (!folders_) return base::Ok();
    info_.content = "files";
    info_.files = ctx_.chosen;
    info_.sourceBytes = ctx_.chosen.Bytes;
    for (const auto& f : folders_->Folders) {
      if (!ctx_.found.contains(f) && std::find(missing_.begin(), missing_.end(), f) == missing_.end()) {
        missing_.push_back(f);
      }
    }
    if (ctx_.chosen == FolderCount{} && missing_.size() == folders_->Folders.size()) return base::Fail(nothingChosen());
    for (const auto& f : missing_) out_.log("warn", "the folder is not there: " + f);
    return base::Ok();
  }

  base::Status saveDisk(const win::DiskPlan& plan) {
    const std::string disk = fmt::format("\\\\.\\PhysicalDrive{}", plan.disk.Number);
    for (const auto& area : plan.areas) {
      QV_TRY(saveRaw(*writer_, *keys_, area.stream, disk, area.offset, area.length, *counter_, ctx_.cancel));
    }
    std::map<int, SavedPartition> streams;
    for (const auto& part : plan.parts) {
      SavedPartition rec;
      QV_TRY(savePartition(*writer_, *keys_, *counter_, out_, ctx_, part, rec));
      info_.sourceBytes += rec.used;
      out_.log("info", fmt::format("partition {} {}: {}, {} MB used of {} MB", part.part.Number,
                                   partitionName(part.part), rec.source, rec.used >> 20, part.part.Length >> 20));
      streams[part.part.Number] = std::move(rec);
    }
    info_.disks.push_back(DiskInfo{plan.disk, plan.areas, std::move(streams)});
    info_.sources.push_back(fmt::format("disk{}", plan.disk.Number));
    return base::Ok();
  }

  // The description and the commit.
  base::Status commit() {
    w().SetInfo(base::JsonLine(imageInfoJson(info_)));
    const int64_t total = counter_->total();
    out_.progress("commit", total, total);
    auto manifest = w().Commit();
    if (!manifest) {
      if (ctx_.cancel.stop_requested()) return base::Fail(cancelledFailure());
      return base::Fail(repoFailure(manifest.error()));
    }
    manifest_ = std::move(*manifest);
    committed_ = true;
    return base::Ok();
  }

  // The read-back comparison, when asked for.
  // A failure leaves the point committed and drops the streams' states, so
  // that the next backup reads those volumes in full.
  base::Status compareWithSource() {
    if (!p_.settings.compare_after) return base::Ok();
    CompareRun cr;
    cr.b = b_;
    cr.keys = keys_;
    cr.device = deviceID_;
    cr.manifest = &*manifest_;
    cr.plans = plans_;
    cr.allocs = &ctx_.allocs;  // a folder backup compares only what its choice stored
    cr.total = counter_->total();
    cr.exclude = p_.settings.exclude;
    auto st = backup::compareWithSource(cr, out_);
    if (!st) dropStates();
    return st;
  }

  // Removes the state of every stream of this run.
  void dropStates() {
    for (const auto& [stream, d] : ctx_.detections) dropState(ctx_.stateDir, stream);
  }

  // The change-detection state for the next backup, kept only once the
  // point is committed. A stream
  // whose sample found an unnamed change keeps none: its next backup
  // compares in full.
  void keepState() {
    for (auto& [stream, d] : ctx_.detections) {
      if (d.sampleMissed) {
        dropState(ctx_.stateDir, stream);
        continue;
      }
      if (!d.state) continue;
      d.state->Point = point_;
      if (auto st = saveState(ctx_.stateDir, d); !st) {
        out_.log("warn", "the state for the next backup could not be kept: " + st.error().Message());
      }
    }
  }

  // The file activity since the previous backup.
  void fileActivity() {
    auto a = backup::fileActivity(ctx_.stateDir, ctx_.catalogs, out_);
    compared_ = a.compared;
    activity_ = std::move(a.sum);
  }

  // The writers learn that the backup succeeded; done last, as the
  // snapshot must stay while anything still reads it.
  void completeSnapshot() { stage_->Complete(); }

  // The figures and the result.
  OrderedJson result() {
    const auto& st = w().Statistics();
    out_.log("info", fmt::format("{} blocks, {} new ({} MB), {} MB stored, consistency {}", st.Blocks, st.NewBlocks,
                                 st.NewBytes >> 20, st.StoredBytes >> 20, info_.consistency));
    OrderedJson r = restorePoint(*manifest_);
    r["files"] = OrderedJson::array({OrderedJson{{"path", "image/" + w().ManifestName()}},
                                     OrderedJson{{"path", "image/refs/" + manifest_->RefsName}}});
    if (folders_ && !missing_.empty()) r["missing_folders"] = missing_;
    r["provider_ref"]["pubkey"] = fmt::format("{}={}", keys_->Version, base::HexEncode(keys_->SignPublic()));
    if (!ctx_.detections.empty()) {
      OrderedJson det = OrderedJson::object();
      for (const auto& [stream, d] : ctx_.detections) det[stream] = detectionResultJson(d);
      r["provider_ref"]["detection"] = det;
    }
    r["activity"] = activityResult(compared_, st.DataBytes, st.DenseBytes, activity_);
    // A change that no source named is more than a log line: points since
    // the last full comparison of that volume may be wrong.
    OrderedJson warnings = OrderedJson::array();
    for (const auto& [stream, d] : ctx_.detections) {
      if (d.sampleMissed) {
        warnings.push_back(fmt::format("{}: the sample found {} of {} blocks changed that no source named; the volume "
                                       "was read in full and its next backup compares in full",
                                       stream, d.SampleMissed, d.Sampled));
      }
    }
    if (!warnings.empty()) r["warnings"] = warnings;
    return r;
  }

  imagerepo::Writer& w() { return *writer_; }

  const RawParams& raw_;
  Output& out_;
  base::Clock& clock_;
  BackupParams p_;
  std::string deviceID_;
  std::vector<win::Disk> disks_;
  std::optional<FolderChoice> folders_;  // a folder backup's choice
  std::vector<std::string> missing_;     // its folders not found
  std::unique_ptr<SnapshotStage> stage_;
  std::function<void()> closeRepo_;
  std::shared_ptr<imagerepo::Backend> b_;
  std::shared_ptr<const imagerepo::Keys> keys_;
  std::unique_ptr<imagerepo::Writer> writer_;
  std::string point_;
  bool committed_ = false;
  ChangeContext ctx_;
  PointDescription info_;
  std::vector<win::DiskPlan> plans_;
  std::unique_ptr<ProgressCounter> counter_;
  std::optional<imagerepo::Manifest> manifest_;
  bool compared_ = false;
  ntfs::Activity activity_;
};

}  // namespace

Answer backup(const RawParams& raw, Output& out) { return backupWith(raw, out, base::RealClock()); }

Answer backupWith(const RawParams& raw, Output& out, base::Clock& clock) {
  // The members of a run are freed in their order before the answer goes out.
  BackupRun run(raw, out, clock);
  return run.run();
}

}  // namespace quorvane::backup
