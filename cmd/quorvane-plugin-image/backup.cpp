// The "backup" operation: one new restore point of whole disks, saved from
// a shadow-copy snapshot set through the block pipeline.
#include "cmd/quorvane-plugin-image/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "cmd/quorvane-plugin-image/folder_backup.h"
#include "cmd/quorvane-plugin-image/operations.h"
#include "cmd/quorvane-plugin-image/params.h"
#include "cmd/quorvane-plugin-image/point_summary.h"
#include "cmd/quorvane-plugin-image/repo_access.h"
#include "imagerepo/manifest.h"
#include "internal/archive/target.h"
#include "internal/base/encoding.h"
#include "internal/base/raii.h"
#include "internal/base/timeutil.h"
#include "internal/base/version.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/sys.h"

namespace quorvane::pluginimage {

// ---- the paced backend ----

PacedBackend::PacedBackend(std::shared_ptr<imagerepo::Backend> next, int64_t perSecond, std::stop_token cancel,
                           base::Clock& clock)
    : ForwardingBackend(std::move(next)), cancel_(std::move(cancel)) {
  pace_.perSecond = perSecond;
  pace_.clock = &clock;
}

// Waits for its share of the rate first, then hands the object on. An object is paced as a whole,
// by its full size, before any of it is passed to the wrapped backend.
base::Status PacedBackend::Create(std::string_view name, std::span<const uint8_t> data) {
  {
    // Uploads run on several tasks; the pace's account is one.
    std::lock_guard lock(mu_);
    // The lock is held through the wait, so parallel uploads queue here and together keep to one
    // rate. The upload itself runs outside the lock and can still overlap with others.
    pace_.Wait(static_cast<int64_t>(data.size()), cancel_);
  }
  // A stop requested before or during the wait is caught here, so a cancelled run does not start
  // another upload.
  if (cancel_.stop_requested()) return base::Fail(base::Error::Coded(CodeCancelled, "cancelled", false));
  return ForwardingBackend::Create(name, data);
}

int64_t paceOf(int64_t mbPerSecond) {
  // Zero stands for no pacing: backup() wraps the backend only when the rate is above 0.
  if (mbPerSecond <= 0) return 0;
  // The cap comes before the multiplication, so a huge setting cannot overflow. A setting of 5
  // gives 5,242,880 bytes per second; 250 is cut to 100 and gives 104,857,600.
  return std::min<int64_t>(mbPerSecond, 100) * (int64_t{1} << 20);
}

// ---- facts of the computer ----

void backgroundMode(Output& out) {
  // A failure is only logged, and the backup goes on at the priority it has.
  if (auto st = enterBackgroundMode(); !st) out.log("info", "background priority not set: " + st.error().Message());
}

namespace {

std::string trimmed(std::string s) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which bytes
  // above 127 would be in a signed char.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

constexpr std::string_view kVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

// Joins product name and build number. Either may be missing: the other then stands alone, because
// trimming removes the joining space.
std::string osVersion() {
  bool any = false;
  auto text = [&](std::string_view name) -> std::string {
    auto v = win::sys::RegistryValue(kVersionKey, name);
    if (!v) return "";
    // Set for each value that can be read, even one that is not a string. Such a value adds no
    // text but still shows that the key is there.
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

// Builds a name such as 20261227_041530_ followed by the suffix. The fixed width makes names sort
// by time as plain text, and the suffix tells apart two points made within the same second.
std::string pointName(base::TimePoint now, std::string_view suffix) {
  std::string t = base::FormatRFC3339(now);  // 2026-12-27T04:15:30Z
  std::string name;
  // The first ten characters are the date; position 10 holds the T. The time is the eight
  // characters from position 11, so a fraction or zone after the seconds is dropped.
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

// ---- the point description ----

OrderedJson diskInfoJson(const win::Disk& disk, const std::vector<win::RawArea>& areas,
                         const std::map<int, SavedPartition>& streams) {
  OrderedJson j;
  // The disk's own fields come first; areas and streams are then appended to the same object,
  // which keeps its keys in the order of insertion.
  to_json(j, disk);
  if (areas.empty()) {
    // A disk without raw areas, as in each folder backup, gets null here and not an empty list.
    j["areas"] = nullptr;
  } else {
    OrderedJson a = OrderedJson::array();
    for (const auto& r : areas) a.push_back(OrderedJson{{"stream", r.stream}, {"offset", r.offset}, {"length", r.length}});
    j["areas"] = a;
  }
  // Keys in the order of their text, so 10 comes before 2.
  std::map<std::string, const SavedPartition*> byText;
  // Holds pointers into `streams`, which outlives this map, so no record is copied. Partitions 1,
  // 2 and 10 come out as "1", "10", "2".
  for (const auto& [n, s] : streams) byText[std::to_string(n)] = &s;
  OrderedJson s = OrderedJson::object();
  for (const auto& [k, v] : byText) s[k] = partStreamJson(*v);
  j["streams"] = s;
  return j;
}

// Keys appear in the order they are set here. The fields content, job, files, writers and
// domainController are left out when they have nothing to say, so a reader must take a missing
// domainController as false.
OrderedJson imageInfoJson(const PointDescription& info) {
  OrderedJson j = OrderedJson::object();
  j["sources"] = info.sources;
  j["sourceBytes"] = info.sourceBytes;
  j["consistency"] = info.consistency;
  if (!info.content.empty()) j["content"] = info.content;
  // The job arrives as Json while the description is OrderedJson, so it is carried across as text.
  if (info.job) j["job"] = OrderedJson::parse(info.job->dump());
  if (info.files) j["files"] = folderCountJson(*info.files);
  j["host"] = info.host;
  j["os"] = info.os;
  j["firmware"] = info.firmware;
  j["vssType"] = info.vssType;
  if (!info.writers.empty()) {
    OrderedJson w = OrderedJson::array();
    for (const auto& x : info.writers) {
      OrderedJson one;
      to_json(one, x);
      w.push_back(one);
    }
    j["writers"] = w;
  }
  if (info.domainController) j["domainController"] = true;
  j["disks"] = info.disks.empty() ? OrderedJson::array() : OrderedJson(info.disks);
  j["blockSize"] = kBlockSize;
  j["plugin"] = info.plugin;
  j["createdHostTime"] = info.createdHostTime;
  return j;
}

// ---- parameters ----

namespace {

struct DeviceParam {
  std::string id, hostname;
};
base::Status DecodeJson(const Json& j, DeviceParam& d) {
  return base::ObjectReader(j).Get("id", d.id).Get("hostname", d.hostname).Done();
}

// The defaults hold for keys the caller leaves out. A full_compare_every of 0 does not mean never:
// backup() turns it into 7.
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
base::Status DecodeJson(const Json& j, BackupSettings& s) {
  return base::ObjectReader(j)
      .Get("truncate_logs", s.truncate_logs)
      .Get("abort_on_writer_failure", s.abort_on_writer_failure)
      .Get("compare_after", s.compare_after)
      .Get("full_compare_every", s.full_compare_every)
      .Get("vss_diagnose", s.vss_diagnose)
      .Get("exclude", s.exclude)
      .Get("background", s.background)
      .Get("max_workers", s.max_workers)
      .Done();
}

struct LimitsParam {
  int64_t write_mb_per_second = 0;
};
base::Status DecodeJson(const Json& j, LimitsParam& l) {
  return base::ObjectReader(j).Get("write_mb_per_second", l.write_mb_per_second).Done();
}

// `folders` and `job` stay raw JSON at this stage. backup() decodes the folders itself, while the
// job is put into the point description as it came. `sources` counts only when no folder is
// chosen.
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
base::Status DecodeJson(const Json& j, BackupParams& p) {
  return base::ObjectReader(j)
      .Get("job_id", p.job_id)
      .Get("device", p.device)
      .Get("sources", p.sources)
      .Get("folders", p.folders)
      .Get("job", p.job)
      .Get("settings", p.settings)
      .Get("target", p.target)
      .Get("encryption", p.encryption)
      .Get("limits", p.limits)
      .Get("state_dir", p.state_dir)
      .Done();
}

base::Error invalid(std::string message) { return base::Error::Coded(CodeInvalidParams, std::move(message), false); }
base::Error nothingChosen() {
  return base::Error::Coded(CodeNothingChosen, "none of the chosen folders is there", false);
}
base::Error provider(std::string message) {
  return base::Error::Coded(CodeProviderError, std::move(message), false);
}

// Volume paths pass through here before they become keys of the journal and shadow maps, so a
// lookup in either map needs the lower-case form too.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The held snapshot set of the run. Aborted, with its shadow copies
// deleted, on every way out unless completed.
class HeldSnapshot {
 public:
  // Acquires in a fixed order: thread, COM, volume checks, snapshot set. Each step is recorded in
  // the object as soon as it succeeds, so an early return lets the destructor undo just what was
  // reached.
  static base::Result<std::unique_ptr<HeldSnapshot>> Start(const std::vector<win::Disk>& disks,
                                                           const BackupSettings& s, Output& out) {
    if (std::string why = win::NoVSSReason(); !why.empty()) return base::Fail(unsupported(why));
    auto h = std::unique_ptr<HeldSnapshot>(new HeldSnapshot());
    // COM is initialised per thread, so the run is tied to its thread before ComInit and released
    // only after ComUninit.
    h->unlockThread_ = win::LockThread();
    out.progress("snapshot", 0, 0, "COM");
    if (auto st = win::ComInit(); !st) return base::Fail(failureOf(CodeProviderError, st.error(), false));
    // Set only after success, because ComUninit must match a successful initialisation.
    h->com_ = true;
    for (const auto& d : disks) {
      for (const auto& p : d.Partitions) {
        // Only NTFS and ReFS volumes join the set. A partition without a volume or with another
        // file system, such as FAT32, is passed over and so has no entry in the shadow map later.
        if (!p.Vol || (p.Vol->FS != "NTFS" && p.Vol->FS != "ReFS")) continue;
        std::string name = p.Vol->Letters.empty() ? p.Vol->GUIDPath : p.Vol->Letters.front();
        // Turns "C:\" into "C:" for messages. A volume without a letter is named by its GUID path,
        // which is left whole.
        if (!p.Vol->Letters.empty() && !name.empty() && name.back() == '\\') name.pop_back();
        out.progress("snapshot", 0, 0, "IsVolumeSupported " + name);
        // One volume that cannot be snapshotted fails the whole run, before a set is created.
        if (!win::VolumeSupported(p.Vol->GUIDPath)) return base::Fail(provider("VSS cannot take a shadow copy of " + name));
        h->volumes_.push_back(p.Vol->GUIDPath);
      }
    }
    // A full backup allows VSS writers to truncate their logs once it completes; a copy backup
    // leaves their logs and backup history alone.
    h->type_ = s.truncate_logs ? win::kVssBackupFull : win::kVssBackupCopy;
    out.progress("snapshot", 0, 0, "VSS");
    // Covers both attempts below. The returned function has to be called on each way out of them,
    // hence the call before the early return as well as the one after the retry.
    auto stop = heartbeat(out, "snapshot", "VSS");
    auto progress = [&out](std::string_view step) { out.progress("snapshot", 0, 0, step); };
    auto before = [&] {
      for (const auto& d : disks) {
        for (const auto& p : d.Partitions) {
          if (!p.Vol || p.Vol->FS != "NTFS") continue;
          // A journal that cannot be read is no error; its volume just gets no entry. ReFS volumes
          // are not asked and have none either.
          if (auto j = win::QueryJournal(p.Vol->GUIDPath)) h->journals_[lower(p.Vol->GUIDPath)] = *j;
        }
      }
    };
    auto set = win::CreateSnapshotSet(h->volumes_, h->type_, false, {}, progress, before);
    if (!set) {
      // Only a writer failure leads to a second attempt. Any other error keeps `set` failed and is
      // returned further down.
      if (const auto* ew = win::AsErrWriters(set.error())) {
        std::string text = "VSS writer failed:";
        for (const auto& w : ew->Writers) {
          if (w.Failed) text += " " + w.Name + " (" + w.Result + ")";
        }
        if (s.abort_on_writer_failure) {
          stop();
          return base::Fail(provider(text));
        }
        out.log("warn", text + "; the point is crash-consistent");
        // The positions belong to the failed attempt. If they stayed, a volume whose journal
        // cannot be read the second time would keep a position that does not match the new
        // snapshot.
        h->journals_.clear();
        set = win::CreateSnapshotSet(h->volumes_, h->type_, true, {}, progress, before);
        if (set) {
          (*set)->Writers = ew->Writers;
          // The second set has the failed attempt's writer results put into it, so the description
          // can still show which writers failed although the point is only crash-consistent.
          h->consistency_ = "crash";
          h->writersLeftOut_ = true;
        }
      }
    }
    stop();
    if (!set) return base::Fail(failureOf(CodeProviderError, set.error(), false));
    h->set_ = std::move(*set);
    return h;
  }
  ~HeldSnapshot() {
    // The order matters: an unfinished set is aborted, then its object is released while COM is
    // still up, then COM is closed, and last the thread is let go. After a failed Start the set
    // may be null.
    if (set_ && !set_->Finished()) set_->Abort();
    set_.reset();
    if (com_) win::ComUninit();
    if (unlockThread_) unlockThread_();
  }
  win::SnapshotSet& Set() { return *set_; }
  std::string VssType() const { return type_ == win::kVssBackupFull ? "full" : "copy"; }
  const std::string& Consistency() const { return consistency_; }
  const std::map<std::string, win::Journal>& Journals() const { return journals_; }
  // Called only after the commit, since completing a full backup tells the writers that their data
  // is saved. By then the point is stored, so a failure is a warning and not an error of the run.
  void Complete(Output& out) {
    if (auto st = set_->Complete({}); !st) {
      out.log("warn", "VSS could not finish the backup cleanly: " + st.error().Message());
    }
  }

 private:
  HeldSnapshot() = default;
  std::function<void()> unlockThread_;
  bool com_ = false;
  std::unique_ptr<win::SnapshotSet> set_;
  std::vector<std::string> volumes_;
  int type_ = win::kVssBackupCopy;
  // Stays "application" unless the retry without writers succeeds, which changes it to "crash".
  std::string consistency_ = "application";
  bool writersLeftOut_ = false;
  std::map<std::string, win::Journal> journals_;
};

// A short name for the log: "C:" for a volume with the letter path "C:\", the file system for a
// volume without letters, and empty text without a volume.
std::string partitionName(const win::Partition& p) {
  if (!p.Vol) return "";
  if (!p.Vol->Letters.empty()) {
    std::string l = p.Vol->Letters.front();
    if (!l.empty() && l.back() == '\\') l.pop_back();
    return l;
  }
  return p.Vol->FS;
}

}  // namespace

// Checks come first, then the snapshot, the repository and the writer, each guarded by an object
// on the stack. A return before the commit undoes them in reverse: the writer is aborted, the
// repository closed, the snapshot set aborted. Declarations must keep this order.
Answer backup(const RawParams& raw, Output& out) {
  // 1-3: parameters and the process-wide settings of this run.
  BackupParams p;
  QV_TRY(decodeParams(raw, p));
  // Checked before the snapshot and the repository are touched, so a missing key costs nothing.
  if (p.encryption.key.empty()) return std::unexpected(invalid("this plugin saves only encrypted; the key is missing"));
  setWorkerLimit(p.settings.max_workers);
  if (p.settings.background) backgroundMode(out);
  // The host name stands in for a missing device id, both in the writer and in the change context.
  const std::string deviceID = p.device.id.empty() ? p.device.hostname : p.device.id;
  // A choice of folders or Outlook data makes a folder backup; an empty
  // choice is none.
  std::optional<FolderChoice> folders;
  if (p.folders && !p.folders->is_null()) {
    FolderChoice c;
    if (!DecodeJson(*p.folders, c)) return std::unexpected(invalid("the parameters cannot be read"));
    if (c.any()) folders = std::move(c);
  }

  // 4-5: the disks.
  auto all = win::Disks();
  if (!all) return std::unexpected(failureOf(CodeDeviceNoAccess, all.error(), false));
  std::vector<win::Disk> chosen;
  std::vector<std::string> missing;  // chosen folders not found
  if (folders) {
    auto found = folderDisks(*all, *folders);
    if (found.disks.empty()) return std::unexpected(nothingChosen());
    chosen = std::move(found.disks);
    missing = std::move(found.missing);
  } else {
    auto [disks, unmatched] = win::chooseDisks(*all, p.sources);
    // One unmatched source is enough to refuse the run, even if other disks were found; a partial
    // backup is not made.
    if (!unmatched.empty() || disks.empty()) return std::unexpected(invalid("a chosen disk is not there: " + unmatched));
    for (const auto& d : disks) {
      if (!d.Unsupported.empty()) {
        return std::unexpected(unsupported(fmt::format("disk {} cannot be saved: {}", d.Number, d.Unsupported)));
      }
    }
    chosen = std::move(disks);
  }

  // 6: the snapshot set, aborted on every way out unless completed.
  auto snap = HeldSnapshot::Start(chosen, p.settings, out);
  if (!snap) return std::unexpected(snap.error());
  HeldSnapshot& held = **snap;

  // 7-9: the repository, paced, and the key set.
  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  std::shared_ptr<imagerepo::Backend> b = repo->backend;
  // Writer and change context both get this pointer, so objects created through either share one
  // pace. With a rate of 0 the plain backend is used.
  if (int64_t rate = paceOf(p.limits.write_mb_per_second); rate > 0) b = std::make_shared<PacedBackend>(b, rate, out.cancelToken());
  auto keys = keysFor(p.encryption.key);
  if (!keys) return std::unexpected(invalid(keys.error().Message()));

  // 10-11: the writer, aborted on every way out until the commit.
  imagerepo::WriterOptions wo;
  wo.Point = pointName(std::chrono::system_clock::now(), randomSuffix());
  wo.Device = deviceID;
  wo.Format = folders ? 2 : 1;
  auto opened = imagerepo::NewWriter(b, *keys, wo);
  if (!opened) return std::unexpected(repoFailure(opened.error()));
  imagerepo::Writer& w = **opened;
  bool committed = false;
  // Reads `committed` when the function is left, not now. Being declared after closeRepo, it runs
  // first, while the repository is still open.
  base::ScopeExit abortWriter([&] {
    if (!committed) w.Abort();
  });

  // 12: the change context.
  ChangeContext ctx;
  ctx.journals = held.Journals();
  ctx.fullEvery = p.settings.full_compare_every == 0 ? 7 : p.settings.full_compare_every;
  ctx.ring = std::make_shared<imagerepo::Ring>(*keys);
  ctx.b = b;
  ctx.w = &w;
  ctx.device = deviceID;
  ctx.exclude = p.settings.exclude;
  ctx.cancel = out.cancelToken();
  // Without a readable repository configuration or a state folder, ctx.stateDir is not set. The
  // repository's id is part of the path, so local state from one repository is not taken for
  // another's.
  if (auto cfg = imagerepo::ReadConfig(*b); cfg && *cfg && !p.state_dir.empty()) {
    ctx.stateDir = p.state_dir + "/image-state/" + (*cfg)->Repo;
    // Folder backups get a directory derived from their job, apart from the one whole-disk backups
    // use.
    if (folders) ctx.stateDir = folderStateDir(ctx.stateDir, p.job);
  }
  // Copied and not moved, because the choice is needed again when missing folders are worked out.
  ctx.folders = folders;

  // 13: the description's start.
  PointDescription info;
  info.host = p.device.hostname;
  info.os = osVersion();
  info.firmware = firmware();
  info.vssType = held.VssType();
  info.writers = held.Set().Writers;
  info.plugin = base::kVersion;
  info.createdHostTime = localTimeText();
  info.consistency = held.Consistency();
  info.job = p.job;
  // NTDS is the VSS writer of Active Directory, so its presence marks a domain controller.
  info.domainController =
      std::any_of(info.writers.begin(), info.writers.end(), [](const win::Writer& x) { return x.Name == "NTDS"; });

  // 14-15: the plans and the progress counter.
  win::ShadowMap shadows;
  // Maps each volume to the device of its shadow copy. The planner receives this map to link
  // partitions with their snapshots.
  for (const auto& s : held.Set().Snapshots) shadows[lower(s.Volume)] = s.Device;
  auto [plans, total] = win::planDisks(chosen, shadows);
  if (folders) {
    // Only the chosen files count; each volume adds its share once placed.
    for (auto& plan : plans) plan.areas.clear();
    // The planned total covers whole partitions and would be far too large here. The counter
    // starts at 0 and its final total is read back after the partitions are done.
    total = 0;
  }
  Counter counter(total, out, folders.has_value());

  // 16: every raw area and partition in disk order.
  for (const auto& plan : plans) {
    // Raw areas are read from the physical disk itself and not from a shadow copy, which covers
    // volumes only.
    const std::string disk = fmt::format("\\\\.\\PhysicalDrive{}", plan.disk.Number);
    for (const auto& area : plan.areas) {
      if (auto st = saveRaw(w, **keys, area.stream, disk, area.offset, area.length, counter, ctx.cancel); !st) {
        return std::unexpected(st.error());
      }
    }
    std::map<int, SavedPartition> streams;
    for (const auto& part : plan.parts) {
      SavedPartition rec;
      if (auto st = savePartition(w, **keys, counter, out, ctx, part, rec); !st) return std::unexpected(st.error());
      // For whole disks this sum is the final figure; a folder backup replaces it with the bytes
      // of the chosen files.
      info.sourceBytes += rec.used;
      out.log("info", fmt::format("partition {} {}: {}, {} MB used of {} MB", part.part.Number,
                                  partitionName(part.part), rec.source, rec.used >> 20, part.part.Length >> 20));
      // Moved only after the log line above has used the record.
      streams[part.part.Number] = std::move(rec);
    }
    info.disks.push_back(diskInfoJson(plan.disk, plan.areas, streams));
    info.sources.push_back(fmt::format("disk{}", plan.disk.Number));
  }

  // 17: what a folder choice found.
  if (folders) {
    info.content = "files";
    info.files = ctx.chosen;
    info.sourceBytes = ctx.chosen.Bytes;
    for (const auto& f : folders->Folders) {
      // Adds folders that turned up on none of the saved volumes. The second test keeps a folder
      // that folderDisks already reported from being listed twice.
      if (!ctx.found.contains(f) && std::find(missing.begin(), missing.end(), f) == missing.end()) missing.push_back(f);
    }
    // Both conditions are needed. A chosen folder that exists but is empty gives a zero count
    // without being missing, and its point is still written. With no folders in the choice, both
    // sizes are 0 and the count alone decides.
    if (ctx.chosen == FolderCount{} && missing.size() == folders->Folders.size()) {
      return std::unexpected(nothingChosen());
    }
    for (const auto& f : missing) out.log("warn", "the folder is not there: " + f);
    total = counter.total();
  }

  // 18: the description and the commit.
  w.SetInfo(base::JsonLine(imageInfoJson(info)));
  out.progress("commit", total, total);
  auto manifest = w.Commit();
  if (!manifest) {
    // A stop during the commit can surface as a repository error; it is reported as cancelled
    // instead.
    if (ctx.cancel.stop_requested()) return std::unexpected(base::Error::Coded(CodeCancelled, "cancelled", false));
    return std::unexpected(repoFailure(manifest.error()));
  }
  // From here on abortWriter does nothing, so whatever follows can no longer take the point back.
  committed = true;

  // 20: the snapshot set's completion.
  held.Complete(out);

  // 21-22: the figures and the result.
  const auto& st = w.Statistics();
  // The shift by 20 divides by 1,048,576 and rounds down, so 1,572,864 new bytes are shown as 1
  // MB.
  out.log("info", fmt::format("{} blocks, {} new ({} MB), {} MB stored, consistency {}", st.Blocks, st.NewBlocks,
                              st.NewBytes >> 20, st.StoredBytes >> 20, info.consistency));
  OrderedJson result = restorePoint(*manifest);
  // Names the two objects of this point, its manifest and its reference list, by their paths under
  // image/.
  result["files"] = OrderedJson::array({OrderedJson{{"path", "image/" + w.ManifestName()}},
                                        OrderedJson{{"path", "image/refs/" + manifest->RefsName}}});
  // The key is present only when a chosen folder was missing, so its absence means that none was.
  if (folders && !missing.empty()) result["missing_folders"] = missing;
  // Only the public half of the signing key leaves the plugin, written as the key version, an
  // equals sign and the key in hex.
  result["provider_ref"]["pubkey"] =
      fmt::format("{}={}", (*keys)->Version, base::HexEncode((*keys)->SignPublic()));
  result["activity"] = OrderedJson{{"new_bytes", st.DataBytes}, {"dense_bytes", st.DenseBytes}, {"compared", false}};
  return result;
}

}  // namespace quorvane::pluginimage
