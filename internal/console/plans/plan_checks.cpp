/*
 * Refuses a plan that may not be stored and rewrites an acceptable one in place. checkJob tests
 * identity, name, retention and schedule first, then splits by kind; a folder plan sends its
 * entries through checkFolder and ends in targetInFolder. The folder look-ups go through one
 * process-wide DriveLayer, which useDrives can swap. Rewriting goes along with checking, so a
 * refused plan can be left partly changed. Problems carry a code and parameters, which jobProblem
 * turns into a sentence.
 */
#include "internal/console/plans/plan_checks.h"

#include <filesystem>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/console/drives/drives.h"
#include "internal/console/due/schedule_args.h"
#include "internal/console/settings/advanced.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::plans {

using due::parseSchedule;
using due::scheduleArgs;
using settings::Advanced;
using settings::BackupJob;
using settings::checkAdvanced;
using settings::codePoints;
using settings::Config;
using settings::equalFold;
using settings::hasControl;
using settings::plan;
using settings::title;
using settings::validJobID;
using tarvopipe::isProblem;
using tarvopipe::problem;
using tarvopipe::problemParam;

namespace {

// The drives of this computer: a drive letter the description maps to a
// folder of this machine, else a volume of its disks as the plugin sees them
// (the machine layer: volume information and files on the volume), so a
// folder plan is checked against the very volumes that its backup reads.
class MachineDrives : public DriveLayer {
 public:
  // With this layer folder_network does not arise; a new folder on a letter whose volume cannot be
  // read ends as folder_missing in checkFolder.
  bool remote(const std::string&) override { return false; }
  base::Result<std::string> fileSystem(const std::string& root) override {
    // A mapped letter counts as NTFS without a look at the file system behind it.
    if (base::winpath::ToLocal(root)) return std::string("NTFS");
    return drives::volumeFileSystem(root);
  }
  base::Result<bool> exists(const std::string& folder) override {
    if (auto local = base::winpath::ToLocal(folder)) {
      std::error_code ec;
      bool there = std::filesystem::exists(*local, ec);
      // A path that is not there is the answer false, not an error. Other errors are handed on,
      // and checkFolder lets those pass.
      if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(base::OSError(ec.value(), *local));
      return there;
    }
    return drives::volumeFolderExists(folder);
  }
};

// Built on first use and returned by reference, so that useDrives can replace what it holds. A
// reference taken from drives() before a swap dangles afterwards.
std::unique_ptr<DriveLayer>& driveSlot() {
  static std::unique_ptr<DriveLayer> layer = std::make_unique<MachineDrives>();
  return layer;
}

// Adds the separator only where it is missing: "d:\" stays as it is, "d:\x" becomes "d:\x\".
std::string withSep(std::string s) {
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

}  // namespace

DriveLayer& drives() { return *driveSlot(); }
void useDrives(std::unique_ptr<DriveLayer> layer) {
  // A null layer brings MachineDrives back, so drives() can dereference the slot without a test.
  driveSlot() = layer ? std::move(layer) : std::make_unique<MachineDrives>();
}

// known marks a folder the stored plan already has. It may be missing, or its drive may be gone,
// but a network drive or a readable volume that is not NTFS still refuses it.
std::optional<base::Error> checkFolder(const std::string& path, bool known) {
  auto bad = [&] { return problem("folder_path", {{"folder", path}}); };
  // The length test must come first, because it makes the indexes 1 and 2 valid. The shortest path
  // to pass is a root such as "C:\"; the limit of 1000 counts bytes.
  if (path.size() < 3 || path.size() > 1000 || path[1] != ':' || path[2] != '\\') return bad();
  // unsigned matters: as a signed char, the UTF-8 bytes of an umlaut would be negative and count
  // as control characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return bad();
  std::string root = base::winpath::Upper(path.substr(0, 3));
  if (root.find('\0') != std::string::npos) return bad();
  if (drives().remote(root)) return problem("folder_network", {{"folder", path}});
  auto fsName = drives().fileSystem(root);
  if (!fsName) {
    if (!known) return problem("folder_missing", {{"folder", path}});
    return std::nullopt;
  }
  if (*fsName != "NTFS") return problem("folder_fs", {{"folder", path}, {"fs", *fsName}});
  auto there = drives().exists(path);
  // Other failures of the look-up (access denied) do not block the plan.
  if (there && !*there && !known) return problem("folder_missing", {{"folder", path}});
  return std::nullopt;
}

std::optional<base::Error> targetInFolder(const std::vector<std::string>& folders, const base::OrderedJson& target) {
  std::string type, path;
  if (target.is_object()) {
    if (auto it = target.find("type"); it != target.end() && it->is_string()) type = it->get<std::string>();
    if (auto it = target.find("path"); it != target.end() && it->is_string()) path = it->get<std::string>();
  }
  // A target without a type counts as local; the path of another type, such as sftp, says nothing
  // about this computer's folders.
  if (!type.empty() && type != "local") return std::nullopt;
  // Both sides are compared with a closing separator, so only whole path parts match:
  // "D:/Sicherung" becomes "d:\sicherung\", which starts with "d:\" but not with "d:\sich\". A
  // folder equal to the target matches too.
  std::string t = withSep(base::AsciiLower(base::winpath::Clean(base::winpath::Backslashes(path))));
  for (const auto& f : folders) {
    std::string lf = base::AsciiLower(f);
    if (!lf.empty() && lf.back() == '\\') lf.pop_back();
    if (t.starts_with(lf + "\\")) return problem("target_in_folder", {{"folder", f}});
  }
  return std::nullopt;
}

std::optional<base::Error> checkJob(BackupJob& j, const Config& c) {
  std::optional<BackupJob> old;
  // The stored version of the plan, if there is one, decides further down which folders count as
  // known.
  if (!j.id.empty()) old = plan(c, j.id);
  if (j.kind != "image" && j.kind != "files") return problem("bad_request");
  // Id and kind must agree both ways: a files plan may not take the id "image", and an image plan
  // may have no other.
  if ((j.kind == "image") != (j.id == "image")) return problem("bad_request");
  if (j.kind == "files" && !validJobID(j.id)) return problem("bad_request");
  j.name = std::string(base::TrimSpace(j.name));
  if (codePoints(j.name) > 64 || hasControl(j.name)) return problem("job_name");
  // Taken after trimming, so a blank name is compared under its default title and two unnamed
  // folder plans collide.
  std::string mine = title(j);
  for (const auto& other : settings::plans(c)) {
    if (other.id != j.id && equalFold(title(other), mine)) return problem("job_name_used", {{"name", mine}});
  }
  // checkAdvanced works on a copy of these fields and may tidy the exclusions, which is why only
  // that list is copied back.
  Advanced a;
  a.exclude = j.exclude;
  a.keepDays = j.keepDays;
  a.keepWeeks = j.keepWeeks;
  a.keepMonths = j.keepMonths;
  a.staleDays = j.staleDays;
  if (auto p = checkAdvanced(a)) return p;
  j.exclude = a.exclude;
  if (j.keepPoints < 0 || j.keepPoints > 1000) return problem("keep_range", {{"max", "1000"}});
  // The stored JSON is turned into command-line arguments and parsed again, so it meets the same
  // limits as a typed schedule: an interval of 5 minutes fails with "-every: 15 bis 1440 Minuten".
  // quiet keeps the parser's output off the console.
  if (j.schedule) {
    auto typed = trigger::scheduleOf(*j.schedule);
    if (!typed) return problem("internal", {{"detail", typed.error().Message()}});
    std::ostringstream quiet;
    auto again = parseSchedule(scheduleArgs(*typed), &quiet);
    if (!again) return problem("internal", {{"detail", again.error().Message()}});
    j.schedule = trigger::ToJson(*again);
  }
  if (j.kind == "image") {
    j.folders.clear();
    j.outlook = false;
    std::vector<std::string> src;
    // One entry may itself hold commas, hence the join before the split: {"C:, ,disk0"} becomes
    // "C:" and "disk0".
    for (auto part : base::Split(base::Join(j.sources, ","), ",")) {
      auto t = base::TrimSpace(part);
      if (!t.empty()) src.emplace_back(t);
    }
    if (src.empty()) src = {"system"};
    j.sources = std::move(src);
    return std::nullopt;
  }
  j.sources.clear();
  std::vector<std::string> cleaned;
  for (const auto& raw : j.folders) {
    // Clean turns a blank entry into ".", which the next line skips.
    std::string f = base::winpath::Clean(base::TrimSpace(raw));
    if (f == ".") continue;
    bool dup = false;
    // Compared after cleaning and without regard to case; the first spelling stays. "C:\Daten\"
    // and "c:\daten" leave one entry.
    for (const auto& k : cleaned) dup = dup || equalFold(k, f);
    if (dup) continue;
    bool known = false;
    if (old)
      for (const auto& o : old->folders) known = known || equalFold(o, f);
    if (auto p = checkFolder(f, known)) return p;
    cleaned.push_back(f);
  }
  if (cleaned.empty() && !j.outlook) return problem("job_empty");
  // Counts what is left without duplicates, so 101 entries with one repeated pass.
  if (cleaned.size() > 100) return problem("folders_too_many", {{"max", "100"}});
  j.folders = std::move(cleaned);
  return targetInFolder(j.folders, c.target);
}

base::Error jobProblem(const base::Error& e) {
  // The code alone is not enough: an error that is no problem record keeps its own text even if
  // its code matches one below.
  if (!isProblem(e)) return e;
  const std::string& code = e.Code();
  auto p = [&](std::string_view key) { return problemParam(e, key); };
  std::string text;
  if (code == "job_name_used") {
    text = lang::F("einen Auftrag „{}“ gibt es schon", p("name"));
  } else if (code == "folder_path") {
    text = lang::F("{} ist kein vollständiger Pfad wie C:\\Users\\Mirel\\Documents", p("folder"));
  } else if (code == "folder_network") {
    text = lang::F("{} ist ein Netzlaufwerk; gesichert werden nur Laufwerke dieses Rechners", p("folder"));
  } else if (code == "folder_fs") {
    text = lang::F("{} liegt auf einem Laufwerk mit {}; Ordner lassen sich nur von NTFS-Laufwerken sichern",
                   p("folder"), p("fs"));
  } else if (code == "folder_missing") {
    text = lang::F("den Ordner {} gibt es nicht", p("folder"));
  } else if (code == "job_empty") {
    text = lang::T("bitte mindestens einen Ordner oder -outlook angeben");
  } else if (code == "target_in_folder") {
    text = lang::F("die Ablage liegt in {}; sie würde sich selbst sichern", p("folder"));
  } else if (code == "job_last") {
    text = lang::T("der letzte Auftrag lässt sich nicht löschen");
  } else if (code == "job_suspicion") {
    text = lang::T("Eine Warnung ist offen: Alte Punkte bleiben erhalten.");
  } else {
    // Codes without a sentence here, such as keep_range, go back unchanged.
    return e;
  }
  return e.WrapAs(std::move(text));
}

base::Status jobProblem(base::Status s) {
  if (s) return s;
  return base::Fail(jobProblem(s.error()));
}

}  // namespace quorvane::plans
