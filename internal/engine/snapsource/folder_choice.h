// Folder backups, the choice side: the folders a request names, the disks
// and volumes that hold them, a volume's file tree from its MFT, the walk of
// the choice with its exclusion rules into the chosen records and their
// counts, and the Outlook data files of the user profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"

namespace quorvane::snapsource {

using pipeline::BitmapAllocation;

// The choice as a request carries it.
struct FolderChoice {
  std::vector<std::string> Folders;  // "C:\Users\x"; "/" counts as "\"
  bool Outlook = false;
  std::vector<std::string> Exclude;
  bool Private = false;
  // A choice without folders and without Outlook data is no choice.
  bool any() const { return !Folders.empty() || Outlook; }
};
inline auto JsonFieldsOf(const FolderChoice*) {
  using base::JsonField;
  using C = FolderChoice;
  return std::tuple{JsonField{"folders", &C::Folders}, JsonField{"outlook", &C::Outlook},
                    JsonField{"exclude", &C::Exclude}, JsonField{"private", &C::Private}};
}
base::Status DecodeJson(const base::Json& j, FolderChoice& c);

// Counts of one chosen folder, of the Outlook data or of the whole choice.
// Every chosen file adds 1 to exactly one of Files, Online, Encrypted, Links.
struct FolderCount {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Online = 0;     // cloud placeholders whose data is not on the disk
  int64_t Encrypted = 0;  // EFS
  int64_t Links = 0;      // other reparse points
  void add(const FolderCount& o);
  bool operator==(const FolderCount&) const = default;
};
// As the answers and the point description write it: Files and Bytes
// always, the others when not 0.
inline auto JsonFieldsOf(const FolderCount*) {
  return std::tuple{base::JsonField{"files", &FolderCount::Files}, base::JsonField{"bytes", &FolderCount::Bytes},
                    base::JsonField{"online", &FolderCount::Online, base::FieldRule::OmitZero},
                    base::JsonField{"encrypted", &FolderCount::Encrypted, base::FieldRule::OmitZero},
                    base::JsonField{"links", &FolderCount::Links, base::FieldRule::OmitZero}};
}

// A folder text as a drive letter ("C:", upper case) and its names below
// the root; nullopt when it is no drive-letter path.
struct FolderPath {
  std::string letter;
  std::vector<std::string> names;
};
std::optional<FolderPath> folderPath(std::string_view text);

// Whether one of the volume's drive letters is `letter` ("C:"), without case.
bool hasLetter(const win::Volume& volume, std::string_view letter);

// The disks reduced to the NTFS partitions that hold chosen folders or
// Outlook data, and the chosen folders that lie on no NTFS volume.
struct ChosenDisks {
  std::vector<win::Disk> disks;
  std::vector<std::string> missing;
};
ChosenDisks folderDisks(const std::vector<win::Disk>& disks, const FolderChoice& choice);
// The drive letters of the volumes (of disks not on USB) that hold Outlook data.
std::set<std::string> outlookVolumes(const std::vector<win::Disk>& disks);

struct TreeName {
  uint64_t rec = 0;
  std::string name;
};

// A volume's files as its MFT lists them.
struct FileTree {
  static constexpr uint8_t kMarkOnline = 1;     // cloud placeholder, data not on the disk
  static constexpr uint8_t kMarkEncrypted = 2;  // EFS
  std::shared_ptr<ntfs::Volume> vol;
  std::unordered_map<uint64_t, ntfs::Info> entries;
  std::unordered_map<uint64_t, uint8_t> marks;
  // A folder's children in the order of the walk; a file with several
  // names stands once per non-DOS name under each parent named.
  std::unordered_map<uint64_t, std::vector<TreeName>> children;
  // What placing a choice needs of every record in use, gathered in the
  // same walk (placement.h): in record order, each record's base record,
  // whether NTFS itself needs it, and the runs it places when kept.
  struct Placed {
    uint64_t rec = 0;
    uint64_t base = 0;
    bool system = false;
    size_t runsEnd = 0;  // its runs: placedRuns from the previous one's runsEnd up to this
  };
  std::vector<Placed> placed;
  std::vector<ntfs::Run> placedRuns;

  struct Resolved {
    uint64_t rec = 0;
    std::vector<uint64_t> folders;  // the folders on the way, the root first, the record itself not included
  };
  // Follows names from the root folder, each matched without case.
  std::optional<Resolved> resolve(std::span<const std::string> names) const;
  // Outlook data files (*.pst) and the users' signature folders, as names
  // from the root, sorted by their text.
  std::vector<std::vector<std::string>> outlook() const;
};

// Reads the tree of the volume on `source` (which must outlive the tree);
// on a walk error the tree read so far comes with the error.
struct TreeRead {
  FileTree tree;
  base::Status status;
};
[[nodiscard]] TreeRead readTree(const ntfs::ReaderAt& source);

// Whether a file (its folder relative to the root, names joined by "\";
// its name) is excluded by the rules of a choice on the volume `letter`.
using ExcludeMatcher = std::function<bool(std::string_view folder, std::string_view name)>;
ExcludeMatcher excludeMatch(std::span<const std::string> rules, std::string_view letter);

// The chosen records of one volume and their counts.
struct FolderSelection {
  std::vector<ntfs::Info> entries;  // of every chosen record, by record number
  std::unordered_set<uint64_t> keep;  // the records whose MFT records are stored
  bool Private = false;
  std::map<std::string, FolderCount> found;  // by the folder's text as the request gave it
  FolderCount outlook;
  FolderCount total;  // each file once

  // Filled by place() (placement.h).
  BitmapAllocation chosen;      // the clusters stored
  std::vector<ntfs::Run> mft;   // the MFT's data runs
  int64_t recSize = 0;          // bytes per MFT record
  // Private mode: byte ranges (from, to) of kept MFT records, relative to
  // the record's start, that are stored as zeros: the unused tail and the
  // folder index entries that name unchosen files.
  std::unordered_map<uint64_t, std::vector<std::pair<uint32_t, uint32_t>>> scrub;
  // Per block of the partition: whether it overlaps a non-sparse MFT run.
  std::vector<bool> mftBlocks;
};
FolderSelection choose(const FileTree& tree, const FolderChoice& choice, const win::Volume& volume,
                       std::string_view letter);

// "C:: 12 files chosen, 3 MB, 1 only online".
std::string describeSelection(std::string_view letter, const FolderCount& count);

}  // namespace quorvane::snapsource
