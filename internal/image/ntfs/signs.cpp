/*
 * Compares two listings of files by record number and counts new, changed, deleted and renamed
 * ones, watching for extensions and note names known from ransomware. Compare indexes the earlier
 * listing, walks the later one once and takes the files it did not meet as deleted. Names of new
 * files are gathered with the folders they appear in, and a name found in enough folders is
 * reported as a note, which LooksLikeNote marks by its wording. Activity::Add merges the results
 * of several comparisons under the same limits.
 */
#include "internal/image/ntfs/signs.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/casefold.h"

namespace quorvane::ntfs {
namespace {

constexpr size_t kMaxNotes = 5;
constexpr size_t kMaxExamples = 3;
// Bounds the memory spent on one name; its folder count stops growing here.
constexpr size_t kMaxParents = 100000;
constexpr size_t kNoteDirs = 10;
// Ends the climb to the root even if damaged parent links form a loop.
constexpr int kMaxPathDepth = 64;

// Entries are lower case and include the dot, which is the form Extension returns. The views point
// to string literals, so they stay valid for the whole run.
const std::unordered_set<std::string_view>& KnownExtensions() {
  static const std::unordered_set<std::string_view> set = {
      ".locked", ".encrypted", ".crypted", ".cry", ".crypz", ".cryp1", ".wncry", ".wnry", ".wcry",
      ".lockbit", ".conti", ".ryk", ".ryuk", ".akira", ".royal", ".blacksuit", ".basta", ".hive",
      ".lockfile", ".locky", ".zepto", ".odin", ".cerber", ".cerber3", ".crysis", ".dharma", ".phobos",
      ".makop", ".stop", ".djvu", ".medusa", ".play", ".rhysida", ".8base", ".babuk", ".clop", ".cl0p",
      ".avos", ".avoslocker", ".blackbyte", ".mallox", ".nefilim", ".revil", ".sodinokibi", ".maze",
      ".egregor", ".netwalker", ".ragnar", ".hellokitty", ".darkside", ".vice"};
  return set;
}

// Names that ordinary software puts into many folders. newFile still counts such files as new but
// does not consider them as notes.
const std::unordered_set<std::string_view>& HarmlessNames() {
  static const std::unordered_set<std::string_view> set = {
      "desktop.ini", "thumbs.db",   ".ds_store",    "folder.jpg",   "albumartsmall.jpg",
      "index.dat",   ".gitkeep",    "__init__.py",  "license",      "license.txt",
      "readme.md",   "readme.txt",  "package.json", "manifest.json", "zone.identifier"};
  return set;
}

struct Keyword {
  std::string_view text;
  // Set for words that are common in harmless names too; these count only with one of the text
  // endings listed in LooksLikeNote.
  bool needsText;
};
constexpr std::array<Keyword, 21> kKeywords = {{
    {"decrypt", false},       {"ransom", false},         {"restore_files", false}, {"restore-my-files", false},
    {"recover_files", false}, {"recovery_files", false}, {"how_to_", false},       {"how-to-", false},
    {"howto", false},         {"your_files", false},     {"your-files", false},    {"!!!", false},
    {"_readme", false},       {"read_me", false},        {"readme_", false},       {"unlock", true},
    {"instruction", true},    {"help_", true},           {"-help", true},          {"_help", true},
    {"encrypted", false},
}};

// Names compare as Windows compares them: a rename that changes only the
// case of a letter, in any script, is no change.
std::string Lower(std::string_view s) { return base::FoldCase(s); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Both take a lower-cased name.
std::string_view Extension(std::string_view lower) {
  // The result includes the dot and is a view into the argument, which must outlive it. "a.tar.gz"
  // gives ".gz"; ".profile" and "name." have no extension.
  const size_t dot = lower.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == lower.size()) return {};
  return lower.substr(dot);
}
std::string_view Stem(std::string_view lower) {
  const size_t dot = lower.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return lower;
  return lower.substr(0, dot);
}

// Tells whether a new name looks like the old one with its ending added, removed or replaced:
// "a.docx" is related to "a.docx.locked" by the prefix and to "a.locked" by the equal stem, but
// not to "x7.locked". Both names must be lower-cased.
bool Related(const std::string& oldLower, const std::string& newLower) {
  auto prefixDot = [](const std::string& longer, const std::string& shorter) {
    return longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
           longer[shorter.size()] == '.';
  };
  if (prefixDot(newLower, oldLower) || prefixDot(oldLower, newLower)) return true;
  const std::string_view a = Stem(oldLower);
  return !a.empty() && a == Stem(newLower);
}

bool IsKnown(std::string_view lowerName) {
  const std::string_view ext = Extension(lowerName);
  return !ext.empty() && KnownExtensions().contains(ext);
}

// Compare sorts by name within equal counts because its notes come from an unordered map, whose
// order is not fixed. Add uses the stable sort, so that notes with equal counts keep the order in
// which they were merged.
void SortNotes(std::vector<Note>& notes, bool byName) {
  if (byName) {
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
      return a.Dirs != b.Dirs ? a.Dirs > b.Dirs : a.Name < b.Name;
    });
  } else {
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.Dirs > b.Dirs; });
  }
  if (notes.size() > kMaxNotes) notes.resize(kMaxNotes);
}

}  // namespace

// The first keyword found decides, so the order of kKeywords matters: "help_decrypt.png" matches
// through "decrypt" before "help_" could ask for a text ending.
bool LooksLikeNote(std::string_view name) {
  const std::string lower = Lower(name);
  for (const Keyword& k : kKeywords) {
    if (lower.find(k.text) == std::string::npos) continue;
    if (!k.needsText) return true;
    for (std::string_view ext : {".txt", ".html", ".hta", ".htm", ".rtf"}) {
      if (EndsWith(lower, ext)) return true;
    }
    return false;
  }
  return false;
}

Activity Compare(const std::vector<Info>& previous, const std::vector<Info>& current) {
  Activity act;
  // Points into previous, which must not change while Compare runs. If a record number occurs
  // twice, the first entry is used.
  std::unordered_map<uint64_t, const Info*> prev;
  prev.reserve(previous.size());
  for (const Info& i : previous) {
    if (!i.Directory) prev.emplace(i.Record, &i);
  }
  std::unordered_set<uint64_t> seen;
  seen.reserve(current.size());
  struct Parents {
    std::string spelling;
    std::unordered_set<uint64_t> dirs;
  };
  std::unordered_map<std::string, Parents> fresh;  // lower-cased name
  std::vector<std::pair<const Info*, const Info*>> examples;

  auto newFile = [&](const Info& i, const std::string& lower) {
    act.New++;
    if (IsKnown(lower)) act.KnownExt++;
    if (HarmlessNames().contains(lower) || lower.starts_with("~$")) return;
    auto [it, inserted] = fresh.try_emplace(lower);
    if (inserted) it->second.spelling = i.Name;
    // A set of parents, so several files with this name in one folder count once.
    if (it->second.dirs.size() < kMaxParents) it->second.dirs.insert(i.Parent);
  };

  for (const Info& cur : current) {
    if (cur.Directory) continue;
    act.Files++;
    const std::string curLower = Lower(cur.Name);
    auto it = prev.find(cur.Record);
    if (it == prev.end()) {
      newFile(cur, curLower);
      continue;
    }
    // Done before the names are compared: a record whose old file is counted as deleted further
    // down must not be counted again in the final loop over prev.
    seen.insert(cur.Record);
    const Info& old = *it->second;
    const bool differs = old.Size != cur.Size || old.Modified != cur.Modified;
    if (old.Name == cur.Name) {
      if (differs) act.Changed++;
      continue;
    }
    const std::string oldLower = Lower(old.Name);
    // NTFS changes the sequence number when a record is given to another file. Zero is treated as
    // unknown, and then the names alone decide.
    const bool reused = old.Sequence != 0 && cur.Sequence != 0 && old.Sequence != cur.Sequence;
    if (!reused && Related(oldLower, curLower)) {
      // A rename that keeps the extension is not counted in itself, just a change of size or time
      // that comes with it.
      if (Extension(oldLower) == Extension(curLower)) {
        if (differs) act.Changed++;
      } else {
        act.ExtChanged++;
        if (examples.size() < kMaxExamples) examples.emplace_back(&old, &cur);
        if (IsKnown(curLower)) act.KnownExt++;
      }
      continue;
    }
    // The record now holds another file, so the old one counts as deleted and the present one as
    // new.
    act.Deleted++;
    newFile(cur, curLower);
  }
  for (const auto& [rec, info] : prev) {
    if (!seen.contains(rec)) act.Deleted++;
  }

  if (!examples.empty()) {
    std::unordered_map<uint64_t, const Info*> dirs;
    for (const Info& i : current) {
      if (i.Directory) dirs.emplace(i.Record, &i);
    }
    for (const auto& [old, cur] : examples) {
      std::string path;
      uint64_t at = cur->Parent;
      // Builds the path from the innermost folder outwards. If a parent is not in the listing, the
      // part found so far is used.
      for (int depth = 0; at != kRootRecord && depth < kMaxPathDepth; ++depth) {
        auto d = dirs.find(at);
        if (d == dirs.end()) break;
        path = "\\" + d->second->Name + path;
        at = d->second->Parent;
      }
      act.Examples.push_back(old->Name + " \xE2\x86\x92 " + cur->Name + " in " + (path.empty() ? "\\" : path));
    }
  }

  for (const auto& [lower, p] : fresh) {
    // Takes names that turned up in at least ten different folders, spelled as in the first file
    // met.
    if (p.dirs.size() >= kNoteDirs) {
      act.Notes.push_back(Note{p.spelling, static_cast<int>(p.dirs.size()), LooksLikeNote(p.spelling)});
    }
  }
  SortNotes(act.Notes, true);
  return act;
}

// Adds up the counts, keeps the first three examples with those already here ahead, and cuts the
// merged notes to five. The same name from both sides stays as two notes.
void Activity::Add(const Activity& o) {
  Files += o.Files;
  New += o.New;
  Changed += o.Changed;
  Deleted += o.Deleted;
  ExtChanged += o.ExtChanged;
  KnownExt += o.KnownExt;
  for (const std::string& e : o.Examples) {
    if (Examples.size() >= kMaxExamples) break;
    Examples.push_back(e);
  }
  Notes.insert(Notes.end(), o.Notes.begin(), o.Notes.end());
  SortNotes(Notes, false);
}

}  // namespace quorvane::ntfs
