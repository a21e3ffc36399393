// Change detection between image backups of an NTFS volume: which blocks
// of a partition may be taken over from the previous point without reading
// and which must be read. It combines the change journal since the last
// backup, the files still open then, MFT record fingerprints, hashes of the
// file-system metadata and of every block's owners, the allocation of every
// block, and a random sample of the blocks it means to take over. Whatever
// makes it doubt turns the stream into a full comparison with a reason;
// nothing here fails a backup.
//
// The knowledge of one stream S lives between backups in the run's
// change-detection folder: S.json (the state, written last, so that it
// never names hash files older than itself), S.fp, S.mh, S.oh and S.ch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "imagerepo/keys.h"
#include "imagerepo/point.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/image/ntfs/source.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/device.h"
#include "internal/image/win/journal.h"
#include "internal/image/win/plan.h"

namespace quorvane::backup {

using base::Json;
using base::OrderedJson;
using protocol::Output;
using pipeline::Allocation;
using pipeline::ReuseFunction;

// Per-block values of a partition, flat by block number; a block without a
// value reads 0.
class BlockHashes {
 public:
  BlockHashes() = default;
  explicit BlockHashes(int64_t blocks) : value_(static_cast<size_t>(blocks)), has_(static_cast<size_t>(blocks)) {}
  int64_t blocks() const { return static_cast<int64_t>(value_.size()); }
  bool has(int64_t i) const { return i >= 0 && i < blocks() && has_[static_cast<size_t>(i)]; }
  uint64_t get(int64_t i) const { return has(i) ? value_[static_cast<size_t>(i)] : 0; }
  void set(int64_t i, uint64_t v) {
    if (i < 0 || i >= blocks()) return;
    value_[static_cast<size_t>(i)] = v;
    has_[static_cast<size_t>(i)] = 1;
  }
  uint64_t& at(int64_t i) {
    has_[static_cast<size_t>(i)] = 1;
    return value_[static_cast<size_t>(i)];
  }
  bool empty() const;
  // The block-hash records (block number i64, hash u64, little-endian) of
  // every block with a value, in block order.
  std::vector<uint8_t> encode() const;
  // Records of blocks outside [0, blocks) are dropped; a trailing piece
  // shorter than a record is ignored.
  static BlockHashes decode(std::span<const uint8_t> data, int64_t blocks);

 private:
  std::vector<uint64_t> value_;
  std::vector<uint8_t> has_;
};

// What a stream's change detection keeps for the next backup.
struct VolumeState {
  std::string Point;
  std::string Stream;
  uint64_t Serial = 0;
  uint64_t JournalID = 0;
  int64_t Cut = 0;
  std::vector<uint64_t> OpenDirty;
  int SinceFull = 0;
  std::string MetaHashes, OwnerHashes, ChosenHashes;
  std::string Choice;
  int64_t ClusterSize = 0;
  std::string Fingerprints;
  // In memory only.
  BlockHashes meta, owner, chosen;
};
// The state file S.json, written and read by this one field list.
inline auto JsonFieldsOf(const VolumeState*) {
  using base::FieldRule;
  using base::JsonField;
  using S = VolumeState;
  return std::tuple{JsonField{"point", &S::Point},
                    JsonField{"stream", &S::Stream},
                    JsonField{"serial", &S::Serial},
                    JsonField{"journalId", &S::JournalID},
                    JsonField{"cut", &S::Cut},
                    JsonField{"openDirty", &S::OpenDirty, FieldRule::NullIfEmpty},
                    JsonField{"sinceFull", &S::SinceFull},
                    JsonField{"metaHashes", &S::MetaHashes, FieldRule::OmitEmpty},
                    JsonField{"ownerHashes", &S::OwnerHashes, FieldRule::OmitEmpty},
                    JsonField{"chosenHashes", &S::ChosenHashes, FieldRule::OmitEmpty},
                    JsonField{"choice", &S::Choice, FieldRule::OmitEmpty},
                    JsonField{"clusterSize", &S::ClusterSize},
                    JsonField{"fingerprints", &S::Fingerprints}};
}
OrderedJson stateJson(const VolumeState& s);
[[nodiscard]] base::Status DecodeJson(const Json& j, VolumeState& s);

// Reason bits of a block that must be read.
inline constexpr uint8_t kReasonMeta = 1;
inline constexpr uint8_t kReasonJournal = 2;
inline constexpr uint8_t kReasonMoved = 4;
inline constexpr uint8_t kReasonAllocation = 8;

// The change-detection record of one stream.
struct Detection {
  std::string Mode = "full_compare";
  std::string Reason;
  std::string Volume;
  std::string Role;
  int64_t Changed = 0;
  int64_t Reused = 0;  // raised by the pipeline per block taken over
  int Sampled = 0;
  int SampleMissed = 0;
  int64_t JournalRecs = 0;
  int OpenDirty = 0;
  int64_t MovedRecords = 0;
  std::vector<std::string> MissedFiles;
  std::map<std::string, int64_t> ReadBecause;

  // Not stored.
  std::optional<VolumeState> state;     // the new state, saved after the commit
  std::vector<uint64_t> fingerprints;   // the new fingerprints
  std::vector<uint8_t> blocks;          // reason bits by block number
  std::shared_ptr<imagerepo::StreamReader> previous;  // none for a full comparison
  std::vector<std::string> oldFiles;    // the hash files of the state before
  bool sampleMissed = false;            // the sample found a change no source named

  bool incremental() const { return Mode == "incremental"; }
  // Whether block i must be read because a source named it.
  bool named(int64_t i) const {
    return i >= 0 && i < static_cast<int64_t>(blocks.size()) && blocks[static_cast<size_t>(i)] != 0;
  }
};
// The record as the point description stores it.
inline auto JsonFieldsOf(const Detection*) {
  using base::FieldRule;
  using base::JsonField;
  using D = Detection;
  return std::tuple{JsonField{"mode", &D::Mode},
                    JsonField{"reason", &D::Reason, FieldRule::OmitEmpty},
                    JsonField{"volume", &D::Volume, FieldRule::OmitEmpty},
                    JsonField{"role", &D::Role, FieldRule::OmitEmpty},
                    JsonField{"changedBlocks", &D::Changed},
                    JsonField{"reusedBlocks", &D::Reused},
                    JsonField{"sampled", &D::Sampled},
                    JsonField{"sampleMissed", &D::SampleMissed},
                    JsonField{"journalRecords", &D::JournalRecs},
                    JsonField{"openDirty", &D::OpenDirty},
                    JsonField{"movedRecords", &D::MovedRecords},
                    JsonField{"missedFiles", &D::MissedFiles, FieldRule::OmitEmpty},
                    JsonField{"readBecause", &D::ReadBecause, FieldRule::OmitEmpty}};
}
OrderedJson detectionJson(const Detection& d);

// The record as the backup's result carries it: every key present, the
// empty lists as null.
struct DetectionResult {
  std::string mode, reason, volume, role;
  int64_t changed = 0, reused = 0;
  int sampled = 0, sampleMissed = 0;
  int64_t journalRecords = 0, movedRecords = 0;
  int openFiles = 0;
  std::vector<std::string> missed;
  std::optional<std::map<std::string, int64_t>> readBecause;  // null when no block was read for a reason
};
inline auto JsonFieldsOf(const DetectionResult*) {
  using base::FieldRule;
  using base::JsonField;
  using R = DetectionResult;
  return std::tuple{JsonField{"mode", &R::mode},
                    JsonField{"reason", &R::reason},
                    JsonField{"volume", &R::volume},
                    JsonField{"role", &R::role},
                    JsonField{"changed", &R::changed},
                    JsonField{"reused", &R::reused},
                    JsonField{"sampled", &R::sampled},
                    JsonField{"sampleMissed", &R::sampleMissed},
                    JsonField{"journalRecords", &R::journalRecords},
                    JsonField{"movedRecords", &R::movedRecords},
                    JsonField{"openFiles", &R::openFiles},
                    JsonField{"missed", &R::missed, FieldRule::NullIfEmpty},
                    JsonField{"readBecause", &R::readBecause}};
}
DetectionResult detectionResult(const Detection& d);
OrderedJson detectionResultJson(const Detection& d);

// The folder of a folder job's state: the folder itself for an empty id,
// else "job-" and the id with every character other than an ASCII letter,
// digit or "-" replaced by "_".
std::string jobStateDir(const std::string& folder, std::string_view jobID);

[[nodiscard]] std::optional<VolumeState> loadState(const std::string& folder, const std::string& stream);
// At most `maxRecords` values are read (the volume's record count bounds
// what can be compared); an empty file gives an empty list.
[[nodiscard]] std::optional<std::vector<uint64_t>> loadFingerprints(const std::string& folder, const VolumeState& s,
                                                                    int64_t maxRecords);
[[nodiscard]] std::optional<BlockHashes> loadBlockHashes(const std::string& folder, const std::string& name,
                                                         int64_t blocks);
// Writes path + ".tmp" (mode 0600), removes path, renames.
[[nodiscard]] base::Status writeAtomic(const std::string& path, std::span<const uint8_t> bytes);
// Saves the record's new state: the hash files under new names first, S.json
// last, then the old hash files go. A failure removes S.json, so the next
// backup compares in full instead of pairing an old state with new files.
[[nodiscard]] base::Status saveState(const std::string& folder, const Detection& d);
// Removes S.json of a stream, so that its next backup compares in full.
void dropState(const std::string& folder, const std::string& stream);

// What the detection works with besides the volume.
struct DetectionInput {
  const Allocation* alloc = nullptr;
  // A folder job's choice: its mode ("private" or "shared") and its hashes.
  std::string choice;
  std::optional<BlockHashes> choiceHashes;
  std::optional<win::Journal> journal;  // taken just before the snapshot
  int64_t cut = 0;
  std::optional<VolumeState> previous;
  std::shared_ptr<imagerepo::Point> previousPoint;
  win::NTFSInfo ntfs;
  win::PartPlan plan;
  std::string folder;
  int interval = 7;
  std::shared_ptr<const imagerepo::Keys> keys;
  // The shadow copy from byte 0: the MFT, the indexes and the sample.
  const ntfs::ReaderAt* volume = nullptr;
  // Seeds the sample; 0 takes the clock.
  uint64_t seed = 0;
  // The clock an unseeded sample takes its seed from; none is the real clock.
  base::Clock* clock = nullptr;
};

Detection detectChanges(const DetectionInput& in, Output& out);

// A detection split in two, so that its walk of the volume's metadata (the
// journal, the MFT and the folder indexes), which needs nothing of a folder
// choice but its mode, runs while the choice is made. walkChanges reads every
// field of the input but `alloc` and `choiceHashes`; finishChanges takes them
// and decides. Both get the same input, which outlives them; the two together
// are detectChanges.
class PendingDetection {
 public:
  PendingDetection();
  PendingDetection(PendingDetection&&) noexcept;
  PendingDetection& operator=(PendingDetection&&) noexcept;
  ~PendingDetection();

  struct Work;
  std::unique_ptr<Work> work;
};
[[nodiscard]] PendingDetection walkChanges(const DetectionInput& in);
Detection finishChanges(PendingDetection pending, const DetectionInput& in, const Allocation* alloc,
                        std::optional<BlockHashes> choiceHashes, Output& out);

// How many of n candidate blocks the sample reads: a hundredth, at least
// 64, at most all.
inline size_t sampleSize(size_t n) { return std::min(n, std::max<size_t>(n / 100, 64)); }

std::string detectionSummary(const std::string& stream, const Detection& d);

// Explains missed blocks by the files that own them (at most 20 lines),
// each also sent as a warn line.
std::vector<std::string> explainMissed(const ntfs::Volume& vol, std::span<const int64_t> missed, int64_t clusterSize,
                                       const std::unordered_set<uint64_t>& changed, Output& out,
                                       const std::string& stream);

// The reuse function of an incremental stream: the previous entry of every
// block no source named, when it has data or is allocated.
ReuseFunction reuseOf(const Detection& d);

}  // namespace quorvane::backup
