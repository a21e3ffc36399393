/*
 * Turns the folder texts of a request into the set of MFT records to store on each NTFS volume,
 * with counts. readTree walks the MFT once into a FileTree; choose then resolves each folder from
 * the root and walks down from it with the exclusion matcher, gathering kept records, catalog
 * entries and counts. Lookup, Outlook search and choice work on that tree in memory. folderDisks
 * narrows the disks to the partitions concerned, and measure runs the same tree and choice over
 * the live volumes to answer with counts alone.
 */
#include "internal/engine/snapsource/folder_choice.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/byteorder.h"
#include "internal/base/casefold.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/snapsource/exclusions.h"
#include "internal/engine/snapsource/placement.h"
#include "internal/engine/snapsource/snapsource.h"
#include "internal/engine/snapsource/volume_catalog.h"
#include "internal/image/win/sys.h"

using namespace quorvane::protocol;
using quorvane::base::OrderedJson;


namespace quorvane::snapsource {

namespace {

constexpr uint32_t kTagCloud = 0x9000001A;  // with the bits 0xF000 cleared
// Walker counts a file with this tag as an ordinary one, not as a link.
constexpr uint32_t kTagWof = 0x80000017;
// Any one of these bits, together with a cloud tag, makes a file count as online only.
constexpr uint32_t kAttrOffline = 0x1000, kAttrRecallOnOpen = 0x40000, kAttrRecallOnDataAccess = 0x400000;
constexpr uint16_t kFlagEncrypted = 0x4000;
// Records 0 to 23 belong to NTFS itself; readTree leaves them out of the entries, except the root
// folder.
constexpr uint64_t kLastReserved = 23;
// A path built upwards longer than this is damage (a loop of parents).
constexpr size_t kMaxPathNames = 257;
// Records reserved for ahead of a tree's walk at most.
constexpr int64_t kMaxReserved = 1 << 22;

// The mask drops bits 12 to 15, which vary between cloud tags: 0x9000601A becomes 0x9000001A and
// matches.
bool isCloudTag(uint32_t tag) { return (tag & ~uint32_t{0xF000}) == kTagCloud; }

// Text of blanks alone gives an empty string: a reaches b, and the second loop's b > a keeps s[b -
// 1] from being read at b = 0.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) b--;
  return std::string(s.substr(a, b - a));
}

// Joins the first n names, or all when n is larger: {"a", "b", "c"} with n = 2 gives "a\b", with n
// = 0 an empty string, which stands for the root.
std::string join(const std::vector<std::string>& names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < names.size(); i++) out += (i ? "\\" : "") + names[i];
  return out;
}

// One exclusion that applies to the volume at hand. It covers files directly in the folder, and
// with deep also those in the folders below; an empty folder is the root.
struct Rule {
  std::string folder;   // lower case, no backslash at either end
  std::string pattern;  // lower case
  bool deep = false;
};

}  // namespace

base::Status DecodeJson(const base::Json& j, FolderChoice& c) { return base::DecodeFields(j, c); }

// Each count is summed by hand, so a field new to FolderCount has to be added here as well or the
// sums lose it.
void FolderCount::add(const FolderCount& o) {
  Files += o.Files;
  Bytes += o.Bytes;
  Online += o.Online;
  Encrypted += o.Encrypted;
  Links += o.Links;
}

// Slashes are turned and the path cleaned before the checks, so "e:\a\..\b\" ends as "E:" with the
// one name "b". A bare drive such as "C:" and a drive-relative "C:x" are refused.
std::optional<FolderPath> folderPath(std::string_view text) {
  std::string path = base::winpath::Clean(base::winpath::Backslashes(text));
  // The length is tested first, which keeps the two index reads in range.
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return std::nullopt;
  FolderPath out;
  out.letter = base::winpath::Upper(path.substr(0, 2));
  // For "D:\" nothing is left after the third character, so the names are empty and mean the root.
  out.names = splitPath(std::string_view(path).substr(3));
  return out;
}

// Volumes may list a letter as "E:\", while callers pass "E:". The suffix is cut from a view, so
// the volume's own text stays as it is.
bool hasLetter(const win::Volume& volume, std::string_view letter) {
  for (std::string_view l : volume.Letters) {
    if (l.ends_with("\\")) l.remove_suffix(1);
    if (base::EqualFold(l, letter)) return true;
  }
  return false;
}

// Works in two passes: first the letters that are wanted, then the partitions that carry one of
// them. A folder is missing here only when its volume is; whether the folder itself exists shows
// later, in choose.
ChosenDisks folderDisks(const std::vector<win::Disk>& disks, const FolderChoice& choice) {
  ChosenDisks out;
  std::set<std::string> letters;
  for (const auto& f : choice.Folders) {
    auto p = folderPath(f);
    bool onNtfs = false;
    for (const auto& d : disks)
      for (const auto& part : d.Partitions)
        if (p && part.Vol && part.Vol->FS == "NTFS" && hasLetter(*part.Vol, p->letter)) onNtfs = true;
    if (onNtfs) {
      letters.insert(p->letter);
    } else {
      // Text that is no drive-letter path ends here too, spelled as the request gave it.
      out.missing.push_back(f);
    }
  }
  if (choice.Outlook) {
    // This opens and walks the volumes, so it runs only when Outlook data is asked for.
    auto o = outlookVolumes(disks);
    letters.insert(o.begin(), o.end());
  }
  for (const auto& d : disks) {
    // The copy keeps the disk's other fields; its partitions are then filled again with the chosen
    // ones alone.
    win::Disk kept = d;
    kept.Partitions.clear();
    for (const auto& part : d.Partitions) {
      if (!part.Vol || part.Vol->FS != "NTFS") continue;
      bool chosen = false;
      for (const auto& l : letters) chosen = chosen || hasLetter(*part.Vol, l);
      if (chosen) kept.Partitions.push_back(part);
    }
    // Disks left without a partition are dropped.
    if (!kept.Partitions.empty()) out.disks.push_back(std::move(kept));
  }
  return out;
}

// Reads the whole tree of each candidate volume to find out. A volume that cannot be opened, or
// whose walk fails, is passed over without an error.
std::set<std::string> outlookVolumes(const std::vector<win::Disk>& disks) {
  std::set<std::string> out;
  for (const auto& d : disks) {
    if (d.BusType == win::kBusUSB) continue;
    for (const auto& part : d.Partitions) {
      if (!part.Vol || part.Vol->FS != "NTFS" || part.Vol->Letters.empty()) continue;
      // The first letter stands for the volume, even if it has several.
      std::string letter = part.Vol->Letters.front();
      if (letter.ends_with("\\")) letter.pop_back();
      if (letter.size() != 2) continue;
      std::string guid = part.Vol->GUIDPath;
      // With a trailing backslash the GUID path would name the root folder; without it Windows
      // opens the volume itself.
      if (guid.ends_with("\\")) guid.pop_back();
      auto dev = win::OpenDevice(guid, false);
      if (!dev) continue;
      {
        // The block ends the tree before its source, and both before the device is closed.
        DeviceSource src(**dev);
        auto read = readTree(src);
        if (read.status && !read.tree.outlook().empty()) out.insert(base::winpath::Upper(letter));
      }
      (void)(*dev)->Close();
    }
  }
  return out;
}

// Fills the tree in one pass over the MFT, then in two steps that need the whole pass: describing
// records that could not be described alone, and hanging up names found in extension records. When
// the volume does not open, the tree stays empty and the status carries the error.
TreeRead readTree(const ntfs::ReaderAt& source) {
  TreeRead out;
  auto vol = ntfs::Volume::Open(source);
  if (!vol) {
    out.status = base::Fail(vol.error());
    return out;
  }
  FileTree& t = out.tree;
  t.vol = *vol;
  // Room for the records the MFT claims, within what a sane one holds, so
  // the tables of a big volume do not grow step by step.
  const size_t expected = static_cast<size_t>(std::clamp<int64_t>(t.vol->Records, 0, kMaxReserved));
  t.entries.reserve(expected);
  t.placed.reserve(expected);
  // A file with many names keeps some of them in its extension records, or
  // all of them; such names put the file in their folders once the walk
  // has found its base record.
  std::vector<std::pair<uint64_t, TreeName>> moved;
  // From a base record to the numbers of its extension records.
  std::unordered_map<uint64_t, std::vector<uint64_t>> extensions;
  // Base records that Describe could not describe by themselves; they get a second try after the
  // walk.
  std::vector<uint64_t> unnamed;
  out.status = t.vol->ReadMFT([&](uint64_t n, const ntfs::Record* r) -> base::Status {
    if (!r || !r->InUse()) return base::Ok();
    // Comes before the filters below, because the placement needs system and extension records
    // too.
    notePlacement(t, n, *r);
    // A base other than 0 marks an extension record. It makes no entry of its own; its names and
    // number are filed under the base.
    if (r->Base != 0) {
      const uint64_t base = r->Base;
      for (const auto& fn : r->Names()) {
        // The DOS name is the short alias of another name; keeping it would list the file twice in
        // the same folder.
        if (fn.Namespace == ntfs::kNamespaceDos) continue;
        // A parent reference carries a sequence number in its upper 16 bits; the mask leaves the
        // record number that keys the children.
        moved.emplace_back(fn.Parent & ntfs::kRecordNumberMask, TreeName{base, fn.Name});
      }
      // The cap bounds the numbers kept for one base; the names were already taken above.
      if (auto& e = extensions[base]; e.size() < kMaxExtensions) e.push_back(n);
      return base::Ok();
    }
    // The root passes, since folder lookups and walks start from it.
    if (n != ntfs::kRootRecord && n <= kLastReserved) return base::Ok();
    auto info = ntfs::Describe(*r);
    if (!info) {
      unnamed.push_back(n);
      return base::Ok();
    }
    t.entries[n] = std::move(*info);
    bool cloud = false, offline = false;
    uint8_t mark = 0;
    for (const auto& a : r->Attributes) {
      if (a.Type == ntfs::kAttrReparsePoint && !a.NonResident && a.Value.size() >= 4 &&
          isCloudTag(base::Le32(a.Value.data())))
        cloud = true;
      // The file attributes are the four bytes at offset 32, hence the minimum length of 36.
      if (a.Type == ntfs::kAttrStandardInformation && !a.NonResident && a.Value.size() >= 36 &&
          (base::Le32(a.Value.data() + 32) & (kAttrOffline | kAttrRecallOnOpen | kAttrRecallOnDataAccess)))
        offline = true;
      if (a.Type == ntfs::kAttrData && (a.Flags & kFlagEncrypted)) mark |= FileTree::kMarkEncrypted;
    }
    // The tag alone is not enough: a cloud file whose data is on the disk keeps the tag but has
    // none of the three attribute bits, and counts as an ordinary file.
    if (cloud && offline) mark |= FileTree::kMarkOnline;
    // Only marks other than 0 are stored; Walker reads a missing one as 0.
    if (mark) t.marks[n] = mark;
    // NTFS names the root as its own parent, so without this test it would become its own child.
    if (n != ntfs::kRootRecord) {
      for (const auto& fn : r->Names()) {
        if (fn.Namespace == ntfs::kNamespaceDos) continue;
        // A file with hard links is added once for each name, so one record can stand in several
        // folders.
        t.children[fn.Parent & ntfs::kRecordNumberMask].push_back(TreeName{n, fn.Name});
      }
    }
    return base::Ok();
  });
  // Has to run before the moved names are placed, since those are accepted only for records that
  // have an entry. Both steps also run after a walk error, on what was read until then.
  for (uint64_t n : unnamed) {
    auto e = extensions.find(n);
    if (e == extensions.end()) continue;
    if (auto info = describeMerged(*t.vol, n, e->second)) t.entries[n] = std::move(*info);
  }
  // A name whose base record got no entry is dropped, so no child leads to an unknown file.
  for (auto& [parent, name] : moved)
    if (name.rec != ntfs::kRootRecord && t.entries.contains(name.rec)) t.children[parent].push_back(std::move(name));
  return out;
}

// For {"Docs", "Sub"} the result is Sub's record, with the root and Docs as the folders on the
// way. No names at all give the root and no folders.
std::optional<FileTree::Resolved> FileTree::resolve(std::span<const std::string> names) const {
  Resolved r{ntfs::kRootRecord, {}};
  for (const auto& name : names) {
    // Noted before the step down, which is why the last record reached is not among the folders.
    r.folders.push_back(r.rec);
    auto it = children.find(r.rec);
    if (it == children.end()) return std::nullopt;
    const TreeName* hit = nullptr;
    // If two names differ only in case, the first in the list wins.
    for (const auto& c : it->second)
      if (base::EqualFold(c.name, name)) {
        hit = &c;
        break;
      }
    if (!hit) return std::nullopt;
    r.rec = hit->rec;
  }
  return r;
}

// Finds the data files by scanning all entries and climbing from each to the root, and the
// signature folders by trying fixed paths below each child of Users.
std::vector<std::vector<std::string>> FileTree::outlook() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& [rec, e] : entries) {
    if (e.Directory) continue;
    // Only the last extension counts: "old.pst.bak" is not taken.
    size_t dot = e.Name.rfind('.');
    if (dot == std::string::npos || !base::EqualFold(std::string_view(e.Name).substr(dot), ".pst")) continue;
    std::vector<std::string> path{e.Name};
    const ntfs::Info* at = &e;
    bool ok = true;
    while (at->Parent != ntfs::kRootRecord) {
      auto p = entries.find(at->Parent);
      // A file whose chain of parents breaks off has no path and is left out.
      if (p == entries.end() || path.size() >= kMaxPathNames) {
        ok = false;
        break;
      }
      at = &p->second;
      path.push_back(at->Name);
    }
    if (!ok) continue;
    std::reverse(path.begin(), path.end());
    // Judged by the topmost name alone, so the recycle bin and an old Windows folder are out,
    // while a "$" deeper in the path does no harm.
    if (path.front().starts_with("$") || base::EqualFold(path.front(), "Windows.old")) continue;
    out.push_back(std::move(path));
  }
  if (auto root = children.find(ntfs::kRootRecord); root != children.end()) {
    const TreeName* users = nullptr;
    for (const auto& c : root->second)
      if (base::EqualFold(c.name, "Users")) {
        users = &c;
        break;
      }
    if (users) {
      if (auto u = children.find(users->rec); u != children.end()) {
        for (const auto& child : u->second)
          for (const char* sig : {"Signatures", "Signaturen"}) {
            std::vector<std::string> path{"Users", child.name, "AppData", "Roaming", "Microsoft", sig};
            if (resolve(path)) out.push_back(std::move(path));
          }
      }
    }
  }
  // The entries come from a hash map in no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return join(a, a.size()) < join(b, b.size()); });
  return out;
}

ExcludeMatcher excludeMatch(std::span<const std::string> texts, std::string_view letter) {
  std::vector<Rule> rules;
  std::string lowLetter = base::FoldCase(letter);
  for (const auto& raw : texts) {
    // Case is folded before the suffix test, so " /S" works like " /s".
    std::string text = base::FoldCase(trim(raw));
    Rule r;
    if (text.ends_with(" /s")) {
      r.deep = true;
      text = trim(std::string_view(text).substr(0, text.size() - 3));
    }
    // Folded once more because a variable's value can bring capitals back. The expansion comes
    // before the drive test, as the drive may come from the variable.
    if (auto e = win::sys::ExpandEnvironment(text)) text = base::FoldCase(*e);
    // A rule without a drive applies to whichever volume is being matched: "\temp\*" becomes
    // "c:\temp\*" on C:.
    if (text.starts_with("\\")) text = lowLetter + text;
    // Drops rules of other drives and those with nothing after the root, such as "C:" or "C:\".
    if (text.size() <= 3 || !base::EqualFold(std::string_view(text).substr(0, 2), letter)) continue;
    std::string_view rest = std::string_view(text).substr(3);
    size_t cut = rest.find_last_of("\\/");
    std::string folder = base::winpath::Backslashes(cut == std::string_view::npos ? "" : rest.substr(0, cut));
    r.pattern = std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    // Nothing but backslashes, or no folder at all, leaves an empty text: the root.
    size_t a = folder.find_first_not_of('\\');
    size_t b = folder.find_last_not_of('\\');
    r.folder = a == std::string::npos ? "" : folder.substr(a, b - a + 1);
    rules.push_back(std::move(r));
  }
  // The rules move into the closure, so the matcher may outlive the texts it was made from.
  return [rules = std::move(rules)](std::string_view folder, std::string_view name) {
    if (rules.empty()) return false;
    std::string f = base::FoldCase(folder), n = base::FoldCase(name);
    for (const auto& r : rules) {
      // The backslash test keeps a deep rule for "temp" from covering "temporary" while it still
      // covers "temp\x". A deep rule on the root covers every folder.
      bool applies = f == r.folder || (r.deep && (r.folder.empty() || (f.size() > r.folder.size() &&
                                                                       f.starts_with(r.folder) &&
                                                                       f[r.folder.size()] == '\\')));
      if (!applies) continue;
      // "*.*" is settled here so that it also takes names without a full stop, as Windows users
      // expect.
      if (r.pattern == "*.*" || r.pattern == "*" || wildcardMatch(r.pattern, n)) return true;
    }
    return false;
  };
}

namespace {

// Walks one chosen path into the chosen set, counting its files.
struct Walker {
  const FileTree& tree;
  const ExcludeMatcher& excluded;
  // Shared by all paths of one choice; being new in this set decides whether a file adds to the
  // total.
  std::unordered_set<uint64_t>& chosen;
  FolderCount& total;
  // The folder and name under which each chosen record was reached.
  std::unordered_map<uint64_t, std::pair<uint64_t, std::string>>& reached;

  // Returns false, with nothing changed, when the path is not in the tree. Otherwise count
  // receives each file found below this path, while total receives only those no earlier path had
  // chosen.
  bool add(std::span<const std::string> names, FolderCount& count) {
    auto r = tree.resolve(names);
    if (!r) return false;
    // The folders on the way are kept as well, though not their other children, so the chosen path
    // hangs together from the root.
    chosen.insert(r->folders.begin(), r->folders.end());
    struct Item {
      uint64_t rec, parent;
      std::string parentPath, name;
    };
    std::vector<std::string> parentNames(names.begin(), names.end());
    if (!parentNames.empty()) parentNames.pop_back();
    const uint64_t top = r->folders.empty() ? ntfs::kRootRecord : r->folders.back();
    std::vector<Item> stack{{r->rec, top, join(parentNames, parentNames.size()), names.empty() ? "" : names.back()}};
    // Made anew for each path, so overlapping folders each get their full count. Within one path
    // it counts a hard-linked file once and ends a loop of folders.
    std::unordered_set<uint64_t> visited;
    // A stack in place of recursion: folder depth comes from the volume.
    while (!stack.empty()) {
      Item it = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(it.rec).second) continue;
      // The first way to a record stands; later paths do not replace it. The root of a
      // whole-volume choice has no folder above it and is not noted.
      if (!names.empty() || it.rec != ntfs::kRootRecord) reached.try_emplace(it.rec, it.parent, it.name);
      auto e = tree.entries.find(it.rec);
      bool root = it.rec == ntfs::kRootRecord;
      if (root || (e != tree.entries.end() && e->second.Directory)) {
        // Exclusions are tested for files only, so a folder stays chosen and is walked even if its
        // files are excluded.
        chosen.insert(it.rec);
        std::string path = root ? "" : it.parentPath.empty() ? it.name : it.parentPath + "\\" + it.name;
        auto kids = tree.children.find(it.rec);
        if (kids == tree.children.end()) continue;
        // Pushed in reverse, so the children come off the stack in their listed order.
        for (auto c = kids->second.rbegin(); c != kids->second.rend(); ++c) {
          // These two are skipped only directly below the root; elsewhere such names are ordinary
          // folders.
          if (root && (base::EqualFold(c->name, "$Recycle.Bin") || base::EqualFold(c->name, "System Volume Information")))
            continue;
          stack.push_back(Item{c->rec, it.rec, path, c->name});
        }
        continue;
      }
      if (excluded(it.parentPath, it.name)) continue;
      FolderCount one;
      auto m = tree.marks.find(it.rec);
      uint8_t mark = m == tree.marks.end() ? 0 : m->second;
      const ntfs::Info* info = e == tree.entries.end() ? nullptr : &e->second;
      // The order matters: a cloud placeholder is also a reparse point, and it must count as
      // online before the link test sees it. Cloud files with local data and WOF files fall
      // through to the last two cases.
      if (mark & FileTree::kMarkOnline) {
        one.Online = 1;
      } else if (info && info->Reparse && info->ReparseTag != kTagWof && !isCloudTag(info->ReparseTag)) {
        one.Links = 1;
      } else if (mark & FileTree::kMarkEncrypted) {
        one.Encrypted = 1;
      } else {
        one.Files = 1;
        one.Bytes = info ? info->Size : 0;
      }
      count.add(one);
      // With both Docs and Docs\Sub chosen, a file in Sub adds 1 to each folder's count but only 1
      // to the total.
      if (chosen.insert(it.rec).second) total.add(one);
    }
    return true;
  }
};

}  // namespace

// Folders on other volumes are skipped, so the same choice can be applied to each volume in turn.
FolderSelection choose(const FileTree& tree, const FolderChoice& choice, const win::Volume& volume,
                       std::string_view letter) {
  FolderSelection sel;
  sel.Private = choice.Private;
  auto matcher = excludeMatch(choice.Exclude, letter);
  std::unordered_set<uint64_t> chosen;
  std::unordered_map<uint64_t, std::pair<uint64_t, std::string>> reached;
  Walker w{tree, matcher, chosen, sel.total, reached};
  for (const auto& f : choice.Folders) {
    auto p = folderPath(f);
    if (!p || !hasLetter(volume, p->letter)) continue;
    FolderCount count;
    // Only folders that exist get an entry; measure reports the rest as missing.
    if (w.add(p->names, count)) sel.found[f] = count;
  }
  // Runs after the folders, so an Outlook file inside a chosen folder adds to the Outlook count
  // but not again to the total. The exclusions apply here too.
  if (choice.Outlook)
    for (const auto& path : tree.outlook()) (void)w.add(path, sel.outlook);
  // Walker holds a reference to this set, so it may be moved out only after the last walk.
  sel.keep = std::move(chosen);
  for (uint64_t rec : sel.keep) {
    auto e = tree.entries.find(rec);
    if (e == tree.entries.end()) continue;
    sel.entries.push_back(e->second);
    // A file of several names is listed under one of them; when that one
    // lies outside the choice, the catalog names it by the name under which
    // the choice reached it, so that the restore side finds it there.
    ntfs::Info& info = sel.entries.back();
    // Nothing to rename when the listed parent is kept: the catalog can already show the file
    // there.
    if (rec == ntfs::kRootRecord || sel.keep.contains(info.Parent)) continue;
    if (auto via = reached.find(rec); via != reached.end()) {
      // If A\f.txt is also B\late.txt, is listed under A, and only B is chosen, the entry becomes
      // late.txt in B.
      info.Parent = via->second.first;
      info.Name = via->second.second;
    }
  }
  // The kept records come from a hash set; the catalog wants them by record number.
  std::sort(sel.entries.begin(), sel.entries.end(), [](const auto& a, const auto& b) { return a.Record < b.Record; });
  return sel;
}

// Whole megabytes, rounded down: one byte short of 4 MB prints as 3 MB. Links are not mentioned.
std::string describeSelection(std::string_view letter, const FolderCount& c) {
  std::string s = fmt::format("{}: {} files chosen, {} MB", letter, c.Files, c.Bytes / 1048576);
  if (c.Online > 0) s += fmt::format(", {} only online", c.Online);
  if (c.Encrypted > 0) s += fmt::format(", {} encrypted by Windows (EFS)", c.Encrypted);
  return s;
}

namespace {
// An Outlook data file that measure found.
struct OutlookFile {
  std::string path;
  int64_t sizeBytes = 0;
};
inline auto JsonFieldsOf(const OutlookFile*) {
  using base::JsonField;
  return std::tuple{JsonField{"path", &OutlookFile::path}, JsonField{"size_bytes", &OutlookFile::sizeBytes}};
}

// What measure answers. The folders are keyed by the chosen folder as the
// request wrote it, so that object is built from its map.
struct MeasureAnswer {
  // Starts as an object, so an answer without any found folder shows {} and not null.
  OrderedJson folders = OrderedJson::object();
  std::vector<std::string> missing;
  FolderCount outlook;
  std::vector<OutlookFile> outlookFiles;
  FolderCount total;
};
inline auto JsonFieldsOf(const MeasureAnswer*) {
  using base::JsonField;
  using M = MeasureAnswer;
  return std::tuple{JsonField{"folders", &M::folders}, JsonField{"missing", &M::missing},
                    JsonField{"outlook", &M::outlook}, JsonField{"outlook_files", &M::outlookFiles},
                    JsonField{"total", &M::total}};
}
}  // namespace

// Splits the choice by volume, reads and chooses on each, and adds the results up. Only the device
// reads touch the volumes; nothing is stored.
Answer measure(const RawParams& p, Output& out) {
  FolderChoice choice;
  QV_TRY(decodeParams(p, choice));
  auto disks = win::Disks();
  if (!disks) return base::Fail(base::Error::Coded(CodeNoAccess, disks.error().Message(), false));
  std::map<std::string, FolderCount> folders;
  MeasureAnswer answer;
  for (const auto& d : *disks) {
    for (const auto& part : d.Partitions) {
      if (!part.Vol || part.Vol->FS != "NTFS" || part.Vol->Letters.empty()) continue;
      std::string letter = part.Vol->Letters.front();
      if (letter.ends_with("\\")) letter.pop_back();
      if (letter.size() != 2) continue;
      letter = base::winpath::Upper(letter);
      // The part of the choice that concerns this volume, so that found and the counts hold
      // nothing of another.
      FolderChoice sub;
      sub.Exclude = choice.Exclude;
      for (const auto& f : choice.Folders)
        if (auto fp = folderPath(f); fp && hasLetter(*part.Vol, fp->letter)) sub.Folders.push_back(f);
      sub.Outlook = choice.Outlook && d.BusType != win::kBusUSB;
      // A volume with nothing to look for is not opened.
      if (!sub.any()) continue;
      std::string guid = part.Vol->GUIDPath;
      if (guid.ends_with("\\")) guid.pop_back();
      auto dev = win::OpenDevice(guid, false);
      // A volume that cannot be opened fails the whole request, while one that fails during the
      // walk below is logged and skipped; its folders then show up as missing.
      if (!dev) return base::Fail(base::Error::Coded(CodeNoAccess, dev.error().Message(), false));
      DeviceSource src(**dev);
      auto read = readTree(src);
      if (!read.status) {
        (void)(*dev)->Close();
        out.log("warning", letter + ": " + read.status.error().Message());
        continue;
      }
      auto sel = choose(read.tree, sub, *part.Vol, letter);
      for (const auto& [f, c] : sel.found) folders[f] = c;
      answer.outlook.add(sel.outlook);
      answer.total.add(sel.total);
      if (sub.Outlook) {
        for (const auto& path : read.tree.outlook()) {
          auto r = read.tree.resolve(path);
          if (!r) continue;
          auto e = read.tree.entries.find(r->rec);
          // Signature folders are part of the Outlook count but not of this list of data files.
          if (e == read.tree.entries.end() || e->second.Directory) continue;
          answer.outlookFiles.push_back({letter + "\\" + join(path, path.size()), e->second.Size});
        }
      }
      (void)(*dev)->Close();
    }
  }
  // Copied from a sorted map, so the folders appear in the order of their texts, not of the
  // request.
  for (const auto& [f, c] : folders) answer.folders[f] = base::EncodeFields(c);
  for (const auto& f : choice.Folders)
    if (!folders.contains(f)) answer.missing.push_back(f);
  return base::EncodeFields(answer);
}

// ".." is kept as a name, so callers that need it resolved clean the path first. "a//b" gives "a"
// and "b".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // At i == size the rest is empty and adds nothing; i then moves past the end and the loop stops.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace quorvane::snapsource
