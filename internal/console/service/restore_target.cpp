/*
 * Decides whether a restore may write to a folder named by the caller, and makes that folder.
 * checkRestoreRequest reads the job body and hands its `to` path to localFolder, which checks the
 * text first and the disk after it. makeDestination runs localFolder again before it creates
 * anything, so a disk that changed in between is looked at afresh. Both the checks and the
 * creation split paths with pieces and so see the same parts.
 */
#include "internal/console/service/restore_target.h"

#include <array>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/winpath.h"
#include "internal/console/drives/drives.h"
#include "internal/tarvopipe/frame.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::service {

namespace winpath = base::winpath;

namespace {
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// The folders of the system a restore on the strength of the secret alone
// must not write into: what runs at the next start lives there.
constexpr std::array<std::string_view, 4> kSystemFolders = {"WINDOWS", "PROGRAM FILES", "PROGRAM FILES (X86)",
                                                            "PROGRAMDATA"};

// Splits at either slash and drops empty parts: `Data//Old/` gives Data and Old. Callers rely on
// this when they take back() of a part unchecked.
std::vector<std::string> pieces(std::string_view rest) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied before the next part.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<tarvopipe::Problem> refused(std::string detail) {
  return tarvopipe::Problem{"restore_target", {{"detail", std::move(detail)}}};
}
}  // namespace

base::Status localFolder(std::string_view path) {
  if (path.size() <= 2 || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return base::Failf("only a folder like C:\\Restored");
  // The search begins after the drive's own colon, so a second one, as in C:\Data\x:stream, is
  // found.
  if (path.find(':', 2) != std::string_view::npos) return base::Failf("no network paths and no streams");
  std::vector<std::string> parts = pieces(path.substr(3));
  for (const auto& p : parts) {
    // This catches `.` and `..` as well as names such as `x.`
    if (p.back() == '.' || p.back() == ' ') return base::Failf("no relative parts");
    // The name up to its first dot counts: con.txt gives CON and is refused, while COM10 matches
    // no entry and passes.
    std::string stem = winpath::Upper(p.substr(0, p.find('.')));
    for (auto d : kDeviceNames)
      if (stem == d) return base::Failf("no device names");
  }
  std::string drive = winpath::Upper(path.substr(0, 2)) + "\\";
  if (!drives::fixedDrive(drive)) return base::Failf("only local fixed drives");
  auto root = winpath::ToLocal(drive);
  if (!root) return base::Failf("only local fixed drives");
  base::LocalTree tree(*root);
  std::string rel;
  // Each prefix is looked at in turn, Data and then Data/Old, so a link in the middle is met
  // before anything below it.
  for (const auto& p : parts) {
    rel += rel.empty() ? p : "/" + p;
    auto st = tree.Stat(rel);
    if (!st) {
      if (st.error().Is(base::ErrLink)) return base::Failf("the path goes through a link or junction");
      return base::Ok();  // not there yet: made later, following no link
    }
    if ((!st->dir && !st->regular) || isReparse(tree.PathOf(rel)))
      return base::Failf("the path goes through a link or junction");
  }
  return base::Ok();
}

std::optional<tarvopipe::Problem> checkRestoreRequest(std::string_view body, bool bySecret) {
  if (body.empty()) return std::nullopt;  // no job: the handler refuses it
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return tarvopipe::Problem{std::string(tarvopipe::kBadRequest), {}};
  std::string kind, to;
  bool original = false;
  if (auto it = j->find("kind"); it != j->end()) {
    if (!it->is_string()) return tarvopipe::Problem{std::string(tarvopipe::kBadRequest), {}};
    kind = it->get<std::string>();
  }
  if (kind != "restore") return std::nullopt;
  if (auto it = j->find("original"); it != j->end()) {
    if (!it->is_boolean()) return tarvopipe::Problem{std::string(tarvopipe::kBadRequest), {}};
    original = it->get<bool>();
  }
  // With `original` set, `to` is not even read.
  if (original) return std::nullopt;
  if (auto it = j->find("to"); it != j->end()) {
    if (!it->is_string()) return tarvopipe::Problem{std::string(tarvopipe::kBadRequest), {}};
    to = it->get<std::string>();
  }
  // A missing `to` stays empty and is refused here as not being a folder path.
  if (auto st = localFolder(to); !st) return refused(st.error().Message());
  if (bySecret) {
    // localFolder has passed, so the path has at least three characters and substr(3) cannot
    // throw.
    std::vector<std::string> parts = pieces(std::string_view(to).substr(3));
    if (!parts.empty()) {
      std::string first = winpath::Upper(parts.front());
      for (auto f : kSystemFolders)
        if (first == f) return refused("not into the system's folders");
    }
  }
  return std::nullopt;
}

base::Status makeDestination(std::string_view path) {
  QV_TRY(localFolder(path));
  std::string drive = winpath::Upper(path.substr(0, 2)) + "\\";
  QV_ASSIGN(std::string root, winpath::ToLocal(drive));
  std::string rel;
  for (const auto& p : pieces(path.substr(3))) rel += rel.empty() ? p : "/" + p;
  // A bare drive root needs no folder made.
  if (rel.empty()) return base::Ok();
  return base::LocalTree(root).MkdirAll(rel, 0755);
}

}  // namespace quorvane::service
