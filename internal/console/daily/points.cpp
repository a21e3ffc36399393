/*
 * Carries out the commands that list the repository's points, browse them, restore files and check
 * for damage, by sending requests to the plugin and decoding its JSON answers. Each command opens
 * the session for key and target, takes its parameters from repoParams, calls runOp and returns a
 * call error before it looks at any data. The shared list decodes points one by one and counts
 * those it cannot read, so one bad item does not hide the rest. A check of all points adds that
 * count to the damage and leaves the outcome in verify.json, from which loadVerifyNote reads it
 * back.
 */
#include "internal/console/daily/points.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/keys.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/display.h"
#include "internal/console/shell/localtime.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using engineclient::checkPointName;
using engineclient::repoParams;
using engineclient::runOp;
using keys::session;
using keys::SessionData;
using settings::BackupJob;
using settings::content;
using settings::kProgramName;
using settings::publicPath;
using settings::title;
using settings::writeFileAtomic;
using shell::fullTime;
using shell::size;
using shell::thousands;

namespace {

// A missing or empty time is no error and leaves `out` as the caller set it. Text that is no time
// fails with the key in the message, so a point dated "gestern" is refused.
base::Status getTime(const base::Json& j, std::string_view key, base::TimePoint& out) {
  std::string t;
  QV_TRY(base::ObjectReader(j).Get(key, t).Done());
  if (t.empty()) return base::Ok();
  auto parsed = base::ParseTimeOrZero(t);
  if (!parsed) return base::Fail(parsed.error().Wrap("json: " + std::string(key)));
  out = parsed->value_or(base::TimePoint{});
  return base::Ok();
}

// Empty data, malformed text and JSON that is no object all give nullopt. The callers differ in
// what they make of it: files lists nothing, restoreFiles fails.
std::optional<base::Json> parseData(const std::string& data) {
  if (data.empty()) return std::nullopt;
  auto j = base::ParseJson(data);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// No ids give null, not an empty array; two ids give [{"id":"a"},{"id":"b"}].
base::OrderedJson pointRefs(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& id : ids) list.push_back({{"id", id}});
  return list;
}

struct BrowseEntry {
  std::string name;
  bool dir = false;
  std::string label;
  int64_t sizeBytes = 0;
  base::TimePoint modified{};
};
// Missing keys keep the struct's defaults, so a folder entry may come without a time.
base::Status DecodeJson(const base::Json& j, BrowseEntry& e) {
  QV_TRY(getTime(j, "modified", e.modified));
  return base::ObjectReader(j)
      .Get("name", e.name)
      .Get("dir", e.dir)
      .Get("label", e.label)
      .Get("size_bytes", e.sizeBytes)
      .Done();
}
struct BrowseResult {
  std::vector<BrowseEntry> items;
  bool truncated = false;
};
base::Status DecodeJson(const base::Json& j, BrowseResult& r) {
  return base::ObjectReader(j).Get("items", r.items).Get("truncated", r.truncated).Done();
}

struct RestoreResult {
  int64_t restored = 0, skipped = 0;
};
// Both counts are required: with defaults, an answer of {} would pass for a restore of 0 files and
// count as success.
base::Status DecodeJson(const base::Json& j, RestoreResult& r) {
  return base::ObjectReader(j).Require("restored", r.restored).Require("skipped", r.skipped).Done();
}

struct VerifyItem {
  std::string id;
  bool ok = false;
  std::string problem;
};
base::Status DecodeJson(const base::Json& j, VerifyItem& v) {
  return base::ObjectReader(j).Get("id", v.id).Require("ok", v.ok).Get("problem", v.problem).Done();
}

}  // namespace

base::Status DecodeJson(const base::Json& j, PointItem& p) {
  if (!j.is_object()) return base::Failf("json: a point is an object");
  QV_TRY(getTime(j, "created_at", p.createdAt));
  return base::ObjectReader(j)
      .Get("id", p.id)
      .Get("source_bytes", p.sourceBytes)
      .Get("stored_bytes", p.storedBytes)
      .Get("sources", p.sources)
      .Get("content", p.content)
      .Get("job", p.job)
      .Get("file_count", p.files)
      .Done();
}

// A plan record with an empty id counts as none, so an image point still maps to "image" then, and
// a folder point to no plan.
std::string jobID(const PointItem& p) {
  if (p.job && !p.job->id.empty()) return p.job->id;
  if (p.content.empty()) return "image";
  return "";
}

// A folder point with a plan record gives title and content, such as "Wichtige Ordner: C:\Daten,
// D:\Fotos, Outlook". Without the record, or for a disk image, it is the sources joined by commas.
std::string text(const PointItem& p) {
  if (p.job && p.content == "files") {
    BackupJob j = *p.job;
    j.kind = "files";  // a folder point's plan is a folder plan, whatever it stored
    return title(j) + ": " + content(j);
  }
  return base::Join(p.sources, ", ");
}

// Fails only when the plugin call fails; an item that does not decode adds to `unreadable` and the
// loop goes on.
base::Result<PointList> listPointsCounted(std::string_view backupKey, const archive::Target& target) {
  auto a = runOp("list", repoParams(backupKey, target), false);
  if (a.err) return base::Fail(*a.err);
  PointList out;
  for (const auto& item : a.items) {
    auto j = base::ParseJson(item);
    PointItem p;
    // A point without an id could not be named in a later request, so it counts as unreadable even
    // if the rest decodes.
    if (!j || !base::DecodeValue(*j, p) || p.id.empty()) {
      out.unreadable++;
      continue;
    }
    out.points.push_back(std::move(p));
  }
  // The sort is not stable: points with the same time may come in any order.
  std::sort(out.points.begin(), out.points.end(),
            [](const PointItem& a, const PointItem& b) { return a.createdAt > b.createdAt; });
  return out;
}

base::Result<std::vector<PointItem>> listPoints(std::string_view backupKey, const archive::Target& target) {
  QV_ASSIGN(auto list, listPointsCounted(backupKey, target));
  // The move is spelled out, as returning a member of a local would copy the vector.
  return std::move(list.points);
}

// The keys must stay the ones loadVerifyNote reads.
base::OrderedJson ToJson(const VerifyNote& n) {
  base::OrderedJson o;
  o["at"] = base::FormatTimeOrZero(n.at);
  o["ok"] = n.ok;
  o["bad"] = n.bad;
  o["points"] = n.points;
  return o;
}

// A note that is absent or does not parse is the same as no note. A key missing from a readable
// one keeps its default, so a note without "ok" reads as not ok.
std::optional<VerifyNote> loadVerifyNote() {
  auto text = base::ReadFile(publicPath("verify.json"));
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  VerifyNote n;
  if (!getTime(*j, "at", n.at)) return std::nullopt;
  if (!base::ObjectReader(*j).Get("ok", n.ok).Get("bad", n.bad).Get("points", n.points).Done()) return std::nullopt;
  return n;
}

base::Status points(const std::vector<std::string>&) {
  SessionData s;
  QV_TRY(session(s));
  QV_ASSIGN(auto list, listPoints(s.backupKey, s.target));
  if (list.empty()) {
    std::cout << lang::T("Noch keine Punkte.") << "\n";
    return base::Ok();
  }
  for (const auto& p : list) {
    std::cout << fmt::format("{}  {}  {:>10}  {}\n", p.id, fullTime(p.createdAt), size(p.sourceBytes), text(p));
  }
  return base::Ok();
}

base::Status files(const std::vector<std::string>& args) {
  if (args.empty()) return base::Failf(lang::F("welcher Punkt? „{} points“ nennt sie", kProgramName));
  // Checked before the session is opened, so a malformed name ends here and no request is sent.
  QV_TRY(checkPointName(args[0]));
  SessionData s;
  QV_TRY(session(s));
  auto params = repoParams(s.backupKey, s.target);
  params["restore_point"] = {{"id", args[0]}};
  // Without a second argument the path goes out as an empty string.
  params["path"] = args.size() > 1 ? args[1] : "";
  auto a = runOp("browse", params, false);
  if (a.err) return base::Fail(*a.err);
  BrowseResult r;
  // An answer that does not decode lists nothing and is still a success. The reset drops whatever
  // a failed decode had already filled in.
  if (auto j = parseData(a.data); !j || !base::DecodeValue(*j, r)) r = {};
  for (const auto& e : r.items) {
    if (e.dir) {
      // Blanks stand in for size and time: 12 for the size column and 16 for a time like
      // "27.12.2026 04:24", so names line up with the file rows.
      std::cout << lang::F("Ordner {:>12}  {}  {} {}\n", "", std::string(16, ' '), e.name, e.label);
    } else {
      std::cout << fmt::format("       {:>12}  {}  {}\n", size(e.sizeBytes), fullTime(e.modified), e.name);
    }
  }
  if (r.truncated) std::cout << lang::T("… gekürzt") << "\n";
  return base::Ok();
}

base::Status restoreFiles(const std::vector<std::string>& args) {
  std::string to, conflict;
  bool original = false, permissions = false;
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); i++) {
    const auto& a = args[i];
    // An option that needs a value but comes last falls through to the plain arguments. For "p1
    // C/a.txt -to" the destination stays empty, and the test below answers with the usage.
    if (a == "-to" && i + 1 < args.size()) {
      to = args[++i];
    } else if (a == "-original") {
      original = true;
    } else if (a == "-conflict" && i + 1 < args.size()) {
      conflict = args[++i];
    } else if (a == "-permissions") {
      permissions = true;
    } else {
      plain.push_back(a);
    }
  }
  // Needs a point and at least one path, and exactly one kind of destination. With neither -to nor
  // -original both sides are true, with both given both sides are false; either way they are equal
  // and the usage is shown.
  if (plain.size() < 2 || (to.empty() == !original)) {
    return base::Failf(
        lang::T("restore <punkt> <pfad>… -to <ordner> | -original [-conflict rename|skip|overwrite] [-permissions]"));
  }
  QV_TRY(checkPointName(plain[0]));
  SessionData s;
  QV_TRY(session(s));
  base::OrderedJson params;
  params["what"] = "files";
  auto common = repoParams(s.backupKey, s.target);
  for (auto& [k, v] : common.items()) params[k] = v;
  params["restore_point"] = {{"id", plain[0]}};
  // Everything after the point's name is a path; the size test above ensures there is at least
  // one.
  params["files"] = std::vector<std::string>(plain.begin() + 1, plain.end());
  params["destination"] = to;
  params["permissions"] = permissions;
  params["original"] = original;
  // Empty when -conflict was not given; a given value is passed on as typed.
  params["conflict"] = conflict;
  auto a = runOp("restore", params, true);
  if (a.err) return base::Fail(*a.err);
  RestoreResult r;
  // An answer that says nothing of what happened is no success.
  if (auto j = parseData(a.data); !j || !base::DecodeValue(*j, r)) {
    return base::Failf(lang::T("die Antwort des Plugins auf das Zurückholen lässt sich nicht lesen"));
  }
  std::string place = original ? lang::T("Originalort") : to;
  if (r.restored == 1) {
    std::cout << lang::F("Zurückgeholt: 1 Datei nach {}.", place) << "\n";
  } else {
    std::cout << lang::F("Zurückgeholt: {} Dateien nach {}.", thousands(r.restored), place) << "\n";
  }
  if (r.skipped > 0) std::cout << "  " << lang::F("Übersprungen: {}.", thousands(r.skipped)) << "\n";
  // If every file was skipped, the person got nothing back, so the command fails. With 0 restored
  // and 0 skipped it succeeds.
  if (r.restored == 0 && r.skipped > 0) return base::Failf(lang::T("keine Datei zurückgeholt; siehe Hinweise"));
  return base::Ok();
}

base::Status verify(const std::vector<std::string>& args) {
  SessionData s;
  QV_TRY(session(s));
  std::vector<std::string> ids;
  size_t unreadable = 0;
  bool all = args.empty();
  if (!all) {
    QV_TRY(checkPointName(args[0]));
    ids.push_back(args[0]);
  } else {
    // Unreadable points have no id to send to the plugin, so only their number is carried on to
    // the tally.
    QV_ASSIGN(auto list, listPointsCounted(s.backupKey, s.target));
    for (const auto& p : list.points) ids.push_back(p.id);
    unreadable = list.unreadable;
  }
  auto params = repoParams(s.backupKey, s.target);
  params["restore_points"] = pointRefs(ids);
  auto a = runOp("verify", params, true);
  if (a.err) return base::Fail(*a.err);
  int64_t damaged = 0;
  for (const auto& item : a.items) {
    auto j = base::ParseJson(item);
    VerifyItem v;
    if (!j || !base::DecodeValue(*j, v) || v.ok) continue;
    std::cout << lang::T("  beschädigt:") << " " << v.id << " " << v.problem << "\n";
    damaged++;
  }
  // A point the list could not read is not known to be sound.
  for (size_t i = 0; i < unreadable; i++) {
    std::cout << lang::T("  beschädigt:") << " " << lang::T("ein Punkt, dessen Angaben sich nicht lesen lassen")
              << "\n";
    damaged++;
  }
  // With one readable and two unreadable points this is 3, of which 2 are already counted as
  // damaged.
  int64_t checked = static_cast<int64_t>(ids.size() + unreadable);
  // Only a check of all points leaves a note, as one point says nothing of the others. It is
  // written before the failure below is returned, so a bad outcome is recorded too. A failed
  // plugin call has returned earlier and leaves the old note in place.
  if (all) {
    VerifyNote n{base::RealClock().Now(), damaged == 0, damaged, checked};
    (void)writeFileAtomic(publicPath("verify.json"), base::JsonLine(ToJson(n)));
  }
  if (damaged == 0) {
    if (checked == 1) {
      std::cout << lang::T("Geprüft: 1 Punkt in Ordnung.") << "\n";
    } else {
      std::cout << lang::F("Geprüft: {} Punkte in Ordnung.", checked) << "\n";
    }
    return base::Ok();
  }
  return base::Failf(lang::F("{} Punkt(e) beschädigt; die nächste Sicherung speichert die Blöcke neu", damaged));
}

}  // namespace quorvane::daily
