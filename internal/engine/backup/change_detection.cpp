#include "internal/engine/backup/change_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/byteorder.h"
#include "internal/base/file.h"
#include "internal/base/fnv.h"
#include "internal/base/queue.h"
#include "internal/base/strings.h"

using namespace quorvane::protocol;
using namespace quorvane::pipeline;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::backup {

namespace {

constexpr uint64_t kRecordMask = ntfs::kRecordNumberMask;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint64_t kExtendRecord = 11;
constexpr uint64_t kLastSystemRecord = 23;
// A state file names a few files and the open files of one volume.
constexpr size_t kStateFileLimit = 64 << 20;
constexpr int kMaxExplanations = 20;

uint64_t fnvOffset(uint64_t h, int64_t offset) {
  uint8_t le[8];
  base::PutLe64(le, static_cast<uint64_t>(offset));
  return base::Fnv1a(le, h);
}

// The SplitMix64 finaliser over a few words.
uint64_t mix(std::initializer_list<uint64_t> words) {
  uint64_t m = 0x9E3779B97F4A7C15ULL;
  for (uint64_t w : words) {
    uint64_t z = (m ^ w) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    m = z ^ (z >> 31);
  }
  return m;
}

// A plain file name inside the folder: never a path elsewhere.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::vector<uint8_t>> readStateFile(const std::string& folder, const std::string& name, size_t limit) {
  if (folder.empty() || !plainName(name)) return std::nullopt;
  auto f = base::LocalTree(folder).Open(name);
  if (!f) return std::nullopt;
  auto data = f->ReadAll(limit);
  if (!data) return std::nullopt;
  return std::vector<uint8_t>(data->begin(), data->end());
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The blocks a cluster range covers; none for a sparse or empty run.
struct BlockRange {
  int64_t first = 0, last = -1;
};
BlockRange blocksOf(int64_t lcn, int64_t length, int64_t c) {
  if (lcn < 0 || length <= 0) return {};
  return {c * lcn / kBlockSize, (c * (lcn + length) - 1) / kBlockSize};
}

// Runs cut at the volume's cluster count: a damaged run never reaches
// past the volume.
std::optional<ntfs::Run> onVolume(const ntfs::Run& r, int64_t clusters) {
  if (r.Lcn < 0 || r.Length <= 0 || r.Lcn >= clusters) return std::nullopt;
  ntfs::Run out = r;
  out.Length = std::min(r.Length, clusters - r.Lcn);
  return out;
}

// A quoted text as Go's %q writes it, near enough: JSON's escapes.
std::string goQuoted(const std::string& s) { return base::Json(s).dump(); }

}  // namespace

// ---- block hashes ----

bool BlockHashes::empty() const { return std::find(has_.begin(), has_.end(), 1) == has_.end(); }

std::vector<uint8_t> BlockHashes::encode() const {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < value_.size(); i++) {
    if (!has_[i]) continue;
    base::AppendLe64(out, static_cast<uint64_t>(i));
    base::AppendLe64(out, value_[i]);
  }
  return out;
}

BlockHashes BlockHashes::decode(std::span<const uint8_t> data, int64_t blocks) {
  BlockHashes h(blocks);
  for (size_t at = 0; at + 16 <= data.size(); at += 16) {
    auto i = static_cast<int64_t>(base::Le64(data.data() + at));
    h.set(i, base::Le64(data.data() + at + 8));
  }
  return h;
}

// ---- records as JSON ----

OrderedJson stateJson(const VolumeState& s) { return base::EncodeFields(s); }

base::Status DecodeJson(const Json& j, VolumeState& s) {
  if (!j.is_object()) return base::Failf("changes: the state is not an object");
  if (auto st = base::DecodeFields(j, s); !st) return base::Fail(st.error().Wrap("changes: the state cannot be read"));
  return base::Ok();
}

OrderedJson detectionJson(const Detection& d) { return base::EncodeFields(d); }

DetectionResult detectionResult(const Detection& d) {
  DetectionResult r;
  r.mode = d.Mode;
  r.reason = d.Reason;
  r.volume = d.Volume;
  r.role = d.Role;
  r.changed = d.Changed;
  r.reused = d.Reused;
  r.sampled = d.Sampled;
  r.sampleMissed = d.SampleMissed;
  r.journalRecords = d.JournalRecs;
  r.movedRecords = d.MovedRecords;
  r.openFiles = d.OpenDirty;
  r.missed = d.MissedFiles;
  if (!d.ReadBecause.empty()) r.readBecause = d.ReadBecause;
  return r;
}

OrderedJson detectionResultJson(const Detection& d) { return base::EncodeFields(detectionResult(d)); }

// ---- state files ----

std::string jobStateDir(const std::string& folder, std::string_view jobID) {
  if (jobID.empty()) return folder;
  std::string name = "job-";
  for (size_t i = 0; i < jobID.size(); i++) {
    auto c = static_cast<unsigned char>(jobID[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      name.push_back(static_cast<char>(c));
      continue;
    }
    name.push_back('_');
    // One "_" per character: the continuation bytes of a UTF-8 sequence go along.
    if (c >= 0xC0) {
      while (i + 1 < jobID.size() && (static_cast<unsigned char>(jobID[i + 1]) & 0xC0) == 0x80) i++;
    }
  }
  return folder + "/" + name;
}

std::optional<VolumeState> loadState(const std::string& folder, const std::string& stream) {
  auto data = readStateFile(folder, stream + ".json", kStateFileLimit);
  if (!data) return std::nullopt;
  auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!j) return std::nullopt;
  VolumeState s;
  if (!DecodeJson(*j, s)) return std::nullopt;
  return s;
}

std::optional<std::vector<uint64_t>> loadFingerprints(const std::string& folder, const VolumeState& s,
                                                      int64_t maxRecords) {
  const size_t limit = static_cast<size_t>(std::max<int64_t>(maxRecords, 0)) * 8;
  auto data = readStateFile(folder, s.Fingerprints, limit + 8);
  if (!data) return std::nullopt;
  std::vector<uint64_t> fp(std::min(data->size(), limit) / 8);
  for (size_t i = 0; i < fp.size(); i++) fp[i] = base::Le64(data->data() + 8 * i);
  return fp;
}

std::optional<BlockHashes> loadBlockHashes(const std::string& folder, const std::string& name, int64_t blocks) {
  if (name.empty()) return std::nullopt;
  // A block has one record; twice that is more than any file of ours.
  auto data = readStateFile(folder, name, static_cast<size_t>(std::max<int64_t>(blocks, 0)) * 32 + 16);
  if (!data) return std::nullopt;
  return BlockHashes::decode(*data, blocks);
}

base::Status writeAtomic(const std::string& path, std::span<const uint8_t> bytes) {
  return base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               0600);
}

void dropState(const std::string& folder, const std::string& stream) {
  if (folder.empty()) return;
  (void)base::LocalTree(folder).Remove(stream + ".json");
}

base::Status saveState(const std::string& folder, const Detection& d) {
  if (!d.state || folder.empty()) return base::Ok();
  VolumeState s = *d.state;
  const std::string& S = s.Stream;
  QV_TRY(base::MkdirAll(folder, 0700));
  // New names per point, so that an S.json never names files newer or
  // older than itself.
  const std::string tag = s.Point.empty() ? "" : "." + s.Point;
  std::vector<std::string> written;
  auto fail = [&](const base::Error& e) -> base::Status {
    dropState(folder, S);
    base::LocalTree dir(folder);
    for (const auto& n : written) (void)dir.Remove(n);
    return base::Fail(e);
  };
  auto put = [&](const std::string& name, std::span<const uint8_t> bytes) -> base::Status {
    if (auto st = writeAtomic(folder + "/" + name, bytes); !st) return st;
    written.push_back(name);
    return base::Ok();
  };
  std::vector<uint8_t> fp;
  fp.reserve(d.fingerprints.size() * 8);
  for (uint64_t v : d.fingerprints) base::AppendLe64(fp, v);
  s.Fingerprints = S + tag + ".fp";
  s.MetaHashes = S + tag + ".mh";
  s.OwnerHashes = S + tag + ".oh";
  s.ChosenHashes = S + tag + ".ch";
  if (auto st = put(s.Fingerprints, fp); !st) return fail(st.error());
  if (auto st = put(s.MetaHashes, s.meta.encode()); !st) return fail(st.error());
  if (auto st = put(s.OwnerHashes, s.owner.encode()); !st) return fail(st.error());
  if (auto st = put(s.ChosenHashes, s.chosen.encode()); !st) return fail(st.error());
  std::string text = base::JsonLine(stateJson(s));
  if (auto st = writeAtomic(folder + "/" + S + ".json", std::span<const uint8_t>(
                                                            reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !st) {
    return fail(st.error());
  }
  // The files of the state before, which no state names any more.
  base::LocalTree dir(folder);
  for (const auto& old : d.oldFiles) {
    if (!plainName(old) || std::find(written.begin(), written.end(), old) != written.end()) continue;
    (void)dir.Remove(old);
  }
  return base::Ok();
}

// ---- the detection ----

namespace {

// The meta hashes of many volume pieces at once. A block's hash is one
// serial FNV pass over its pieces, so the pieces wait in a batch and the
// batch is hashed on several threads, each taking whole blocks and their
// pieces in the order they came: the hashes are those of one pass piece
// by piece. Pieces still to be read are read by the same threads first, which
// keeps many small index reads from waiting on each other.
class MetaBatch {
 public:
  MetaBatch(BlockHashes& meta, int threads) : meta_(meta), threads_(std::max(1, threads)) {}

  // The batch holds at most about this many bytes before it is hashed.
  static constexpr size_t kBytes = 64u << 20;

  // A piece of bytes at hand (copied).
  void add(int64_t offset, std::span<const uint8_t> bytes) {
    if (arena_.capacity() == 0) arena_.reserve(kBytes + bytes.size());
    while (!bytes.empty()) {
      const int64_t room = (offset / kBlockSize + 1) * kBlockSize - offset;
      const size_t n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size())));
      pieces_.push_back(Piece{offset, arena_.size(), n});
      arena_.insert(arena_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      offset += static_cast<int64_t>(n);
      bytes = bytes.subspan(n);
    }
    if (arena_.size() >= kBytes) hash(pieces_.size());
  }

  // A piece inside one block, read from `src` when the batch is hashed.
  // Fails with the first read error (in the order the pieces came); the
  // pieces before it are hashed, those after it not.
  base::Status addRead(const ntfs::ReaderAt& src, int64_t offset, size_t n) {
    if (!pending_) {
      pending_ = pieces_.size();
      source_ = &src;
    }
    pieces_.push_back(Piece{offset, arena_.size(), n});
    arena_.resize(arena_.size() + n);
    if (arena_.size() >= kBytes) return flush();
    return base::Ok();
  }

  base::Status flush() {
    std::optional<base::Error> failed;
    size_t upto = pieces_.size();
    if (pending_) {
      const size_t from = *pending_;
      std::vector<std::optional<base::Error>> errors(pieces_.size() - from);
      std::atomic<size_t> next{from};
      auto reader = [&] {
        for (size_t k; (k = next.fetch_add(1)) < pieces_.size();) {
          const Piece& p = pieces_[k];
          if (auto st = ntfs::ReadRange(*source_, std::span<uint8_t>(arena_.data() + p.at, p.n), p.offset); !st)
            errors[k - from] = st.error();
        }
      };
      run(reader);
      for (size_t k = 0; k < errors.size(); k++) {
        if (errors[k]) {
          failed = *errors[k];
          upto = from + k;
          break;
        }
      }
      pending_.reset();
    }
    hash(upto);
    if (failed) return base::Fail(*failed);
    return base::Ok();
  }

 private:
  struct Piece {
    int64_t offset;
    size_t at, n;
  };

  // Runs `fn` on this task and on threads_ - 1 helpers of a worker group.
  template <typename Fn>
  void run(Fn& fn) {
    base::WorkerGroup helpers;
    for (int t = 1; t < threads_; t++)
      helpers.Go([&fn](std::stop_token) {
        fn();
        return base::Ok();
      });
    fn();
    (void)helpers.Wait();  // the tasks cannot fail: their errors stay in the batch
  }

  // Hashes the first `upto` pieces and empties the batch.
  void hash(size_t upto) {
    const int64_t blocks = meta_.blocks();
    std::atomic<int> nextPart{0};
    auto hasher = [&] {
      for (int part; (part = nextPart.fetch_add(1)) < threads_;) {
        for (size_t k = 0; k < upto; k++) {
          const Piece& p = pieces_[k];
          const int64_t block = p.offset / kBlockSize;
          if (block < 0 || block >= blocks || block % threads_ != part) continue;
          uint64_t& h = meta_.at(block);
          if (h == 0) h = base::kFnvBasis;
          h = base::Fnv1a(std::span<const uint8_t>(arena_.data() + p.at, p.n), fnvOffset(h, p.offset));
        }
      }
    };
    run(hasher);
    pieces_.clear();
    arena_.clear();
  }

  BlockHashes& meta_;
  const int threads_;
  std::vector<Piece> pieces_;
  std::vector<uint8_t> arena_;
  std::optional<size_t> pending_;  // the first piece still to be read
  const ntfs::ReaderAt* source_ = nullptr;
};

struct Walk {
  int64_t c = 0;
  int64_t clusters = 0;
  int64_t blocks = 0;
  // Pieces of runs handled so far, against what a volume without
  // overlapping runs can hold.
  int64_t pieces = 0, budget = 0;
};

}  // namespace

struct PendingDetection::Work {
  Detection d;
  VolumeState ns;
  bool done = false;  // ended before the decision: d is the outcome but for the choice's hashes
  std::shared_ptr<ntfs::Volume> vol;
  int64_t C = 0;
  std::unordered_set<uint64_t> changed;
};

PendingDetection::PendingDetection() = default;
PendingDetection::PendingDetection(PendingDetection&&) noexcept = default;
PendingDetection& PendingDetection::operator=(PendingDetection&&) noexcept = default;
PendingDetection::~PendingDetection() = default;

namespace {

using Work = PendingDetection::Work;

// What the detection and the next state know before the volume is read: the
// volume's name and role, its identity and the previous state's files.
void startDetection(const DetectionInput& in, Work& w) {
  Detection& d = w.d;
  const int64_t nblocks = blockCount(in.plan.part.Length);
  if (in.plan.part.Vol && !in.plan.part.Vol->Letters.empty()) {
    d.Volume = in.plan.part.Vol->Letters.front();
    if (!d.Volume.empty() && d.Volume.back() == '\\') d.Volume.pop_back();
  }
  d.Role = in.plan.part.Role;
  VolumeState& ns = w.ns;
  ns.Stream = in.plan.stream;
  ns.Serial = in.ntfs.Serial;
  ns.ClusterSize = in.ntfs.ClusterSize;
  ns.Choice = in.choice;
  if (in.journal) {
    ns.JournalID = in.journal->ID;
    ns.Cut = in.cut;
  }
  ns.meta = BlockHashes(nblocks);
  ns.owner = BlockHashes(nblocks);
  d.blocks.assign(static_cast<size_t>(nblocks), 0);
  if (in.previous) {
    for (const auto* n : {&in.previous->Fingerprints, &in.previous->MetaHashes, &in.previous->OwnerHashes,
                          &in.previous->ChosenHashes}) {
      if (!n->empty()) d.oldFiles.push_back(*n);
    }
  }
}

// Why this backup cannot build on the previous one and compares in full, ""
// when it can; then the previous stream is opened and the previous
// fingerprints loaded.
std::string fullComparisonReason(const DetectionInput& in, const ntfs::Volume& vol, Work& w,
                                 std::optional<std::vector<uint64_t>>& prevFp) {
  const VolumeState& ns = w.ns;
  const VolumeState* prev = in.previous ? &*in.previous : nullptr;
  if (!prev) return "first backup of this volume";
  if (!in.previousPoint) return "the last point is gone";
  if (prev->Serial != ns.Serial || prev->ClusterSize != ns.ClusterSize) return "another file system on the volume";
  if (prev->Choice != ns.Choice) return "the blocks are written another way than before";
  if (!in.journal) return "no change journal";
  if (in.journal->ID != prev->JournalID) return "the change journal was recreated";
  if (prev->Cut < in.journal->FirstUsn) return "the change journal overflowed";
  if (in.interval >= 1 && prev->SinceFull + 1 >= in.interval) {
    return fmt::format("full comparison every {} backups", in.interval);
  }
  if (!(prevFp = loadFingerprints(in.folder, *prev, vol.Records))) return "fingerprints of the last backup are missing";
  auto s = in.previousPoint->Stream(in.plan.stream);
  if (!s) return "the last point has no stream " + in.plan.stream;
  w.d.previous = std::make_shared<imagerepo::StreamReader>(std::move(*s));
  return "";
}

// The journal of the shadow copy (or else of the live volume) with the same
// ID as the one taken before the snapshot.
std::optional<std::pair<std::string, win::Journal>> findJournal(const DetectionInput& in) {
  for (std::string candidate : {in.plan.shadow, in.plan.part.Vol ? in.plan.part.Vol->GUIDPath : std::string()}) {
    if (candidate.empty()) continue;
    auto got = win::QueryJournal(candidate);
    if (got && got->ID == in.journal->ID) return std::pair{candidate, *got};
  }
  return std::nullopt;
}

// Collects the records the journal names since the last cut (all of it when
// comparing in full) and the files still open then or now. A journal that
// cannot be read becomes the reason for a full comparison, and the next
// state keeps no cut.
void readJournalSince(const DetectionInput& in, std::string& reason, Work& w) {
  if (!in.journal) return;
  Detection& d = w.d;
  VolumeState& ns = w.ns;
  const VolumeState* prev = in.previous ? &*in.previous : nullptr;
  int64_t start = in.journal->FirstUsn;
  std::set<uint64_t> open;
  if (reason.empty() && prev) {
    start = prev->Cut;
    open.insert(prev->OpenDirty.begin(), prev->OpenDirty.end());
  }
  std::unordered_map<uint64_t, uint32_t> last;
  std::string failed;
  auto found = findJournal(in);
  if (!found) {
    failed = "change journal not readable";
  } else {
    auto st = win::ReadJournal(found->first, in.journal->ID, start, found->second.NextUsn,
                               [&](uint64_t file, uint64_t parent, uint32_t why) {
                                 d.JournalRecs++;
                                 w.changed.insert(file & kRecordMask);
                                 w.changed.insert(parent & kRecordMask);
                                 last[file & kRecordMask] = why;
                               });
    if (!st) failed = "change journal: " + st.error().Message();
  }
  if (!failed.empty()) {
    if (reason.empty()) reason = failed;
    ns.JournalID = 0;
    ns.Cut = 0;
  }
  for (const auto& [file, why] : last) {
    if (why & win::kUsnReasonClose) {
      open.erase(file);
    } else {
      open.insert(file);
    }
  }
  w.changed.insert(open.begin(), open.end());
  d.OpenDirty = static_cast<int>(open.size());
  ns.OpenDirty.assign(open.begin(), open.end());
}

// What the walk of the MFT found beside the marks it set.
struct MftFindings {
  std::vector<uint64_t> fingerprints;
  std::vector<ntfs::Run> movedRuns;  // the runs of records whose fingerprint changed
  std::vector<ntfs::Run> indexRuns;  // the runs of folder indexes and their bitmaps
};

// One pass over the MFT: each record's fingerprint and the owner sums of the
// blocks its runs cover, the blocks of system files and of journal-named
// files marked, and the raw MFT bytes hashed into the meta hashes.
base::Status walkRecords(ntfs::Volume& vol, Work& w, Walk& wk, const std::optional<std::vector<uint64_t>>& prevFp,
                         MetaBatch& batch, MftFindings& f) {
  Detection& d = w.d;
  VolumeState& ns = w.ns;
  const int64_t C = w.C;
  const int64_t nblocks = wk.blocks;
  std::unordered_set<uint64_t> systemFolders{kExtendRecord};
  std::vector<ntfs::Run> kept;
  auto markBlocks = [&](const ntfs::Run& r, uint8_t bits) {
    auto run = onVolume(r, wk.clusters);
    if (!run) return;
    auto [a, b] = blocksOf(run->Lcn, run->Length, C);
    for (int64_t i = a; i <= b && i < nblocks; i++) d.blocks[static_cast<size_t>(i)] |= bits;
  };
  vol.RawHook = [&](int64_t offset, std::span<const uint8_t> bytes) { batch.add(offset, bytes); };
  auto walked = vol.ReadMFT([&](uint64_t r, const ntfs::Record* rec) -> base::Status {
    if (!rec || !rec->InUse()) return base::Ok();
    if (f.fingerprints.size() <= r) f.fingerprints.resize(r + 1, 0);
    const uint64_t print = rec->Fingerprint();
    f.fingerprints[r] = print;
    kept.clear();
    for (const auto& a : rec->Attributes) {
      if (!a.NonResident) continue;
      const uint64_t h = base::Fnv1a(a.Name);
      int64_t v = a.StartVcn;
      for (const auto& run : a.Runs) {
        wk.budget += 2;
        if (auto on = onVolume(run, wk.clusters)) {
          kept.push_back(*on);
          // The owner sums of every block piece of the run.
          int64_t p = C * on->Lcn;
          const int64_t end = C * (on->Lcn + on->Length);
          while (p < end) {
            if (++wk.pieces > wk.budget) return base::Failf("runs of the files overlap far beyond the volume");
            const int64_t next = std::min(end, (p / kBlockSize + 1) * kBlockSize);
            const int64_t L = next - p;
            const int64_t block = p / kBlockSize;
            if (block < nblocks) {
              ns.owner.at(block) += mix({r, (uint64_t{rec->Sequence} << 32) + a.Type, h,
                                         static_cast<uint64_t>(p + C * (v - on->Lcn)), static_cast<uint64_t>(p),
                                         static_cast<uint64_t>(L)});
            }
            p = next;
          }
          if (a.Type == kAttrIndexAllocation || a.Type == kAttrBitmap) f.indexRuns.push_back(*on);
        }
        v += run.Length;
      }
    }
    const uint64_t base = rec->Base;
    bool system = r >= 2 && r <= kLastSystemRecord;
    if (!system && base != 0 && systemFolders.count(base)) system = true;
    if (!system) {
      for (const auto& n : rec->Names()) {
        if (systemFolders.count(n.Parent & kRecordMask)) {
          system = true;
          break;
        }
      }
    }
    if (system && rec->Directory() && r > kLastSystemRecord) systemFolders.insert(r);
    if (prevFp && (r >= prevFp->size() || (*prevFp)[r] != print)) {
      d.MovedRecords++;
      f.movedRuns.insert(f.movedRuns.end(), kept.begin(), kept.end());
    }
    const bool journal = w.changed.count(r) || (base != 0 && w.changed.count(base));
    const uint8_t bits = (system ? kReasonMeta : 0) | (journal ? kReasonJournal : 0);
    if (bits) {
      for (const auto& run : kept) markBlocks(run, bits);
    }
    return base::Ok();
  });
  vol.RawHook = nullptr;
  (void)batch.flush();  // pieces at hand: nothing to read, nothing fails
  return walked;
}

// Reads the MFT mirror and every folder index whole into the meta hashes,
// as much as the volume can hold at most.
base::Status hashIndexes(const DetectionInput& in, const ntfs::Volume& vol, const Walk& wk, int64_t C,
                         MetaBatch& batch, std::vector<ntfs::Run>& indexRuns) {
  if (auto mirror = vol.Record(1)) {
    for (const auto& a : mirror->Attributes) {
      if (!a.NonResident) continue;
      for (const auto& run : a.Runs)
        if (auto on = onVolume(run, wk.clusters)) indexRuns.push_back(*on);
    }
  }
  int64_t readClusters = 0;
  for (const auto& run : indexRuns) {
    readClusters += run.Length;
    if (readClusters > 2 * wk.clusters + 1024) {
      QV_TRY(batch.flush());
      return base::Failf("the folder indexes claim more than the volume holds");
    }
    int64_t p = C * run.Lcn;
    const int64_t end = C * (run.Lcn + run.Length);
    while (p < end) {
      const int64_t next = std::min(end, (p / kBlockSize + 1) * kBlockSize);
      QV_TRY(batch.addRead(*in.volume, p, static_cast<size_t>(next - p)));
      p = next;
    }
  }
  return batch.flush();
}

// Marks the blocks of moved records whose owners differ from before, and
// the metadata blocks whose bytes differ from before.
void markChangedMetadata(const DetectionInput& in, Work& w, int64_t nblocks, const std::vector<ntfs::Run>& movedRuns) {
  Detection& d = w.d;
  const VolumeState& ns = w.ns;
  const VolumeState* prev = in.previous ? &*in.previous : nullptr;
  if (!movedRuns.empty()) {
    auto prevOwner = prev ? loadBlockHashes(in.folder, prev->OwnerHashes, nblocks) : std::nullopt;
    for (const auto& run : movedRuns) {
      auto [a, b] = blocksOf(run.Lcn, run.Length, w.C);
      for (int64_t i = a; i <= b && i < nblocks; i++) {
        if (!prevOwner || prevOwner->get(i) != ns.owner.get(i)) d.blocks[static_cast<size_t>(i)] |= kReasonMoved;
      }
    }
  }
  auto prevMeta = prev ? loadBlockHashes(in.folder, prev->MetaHashes, nblocks) : std::nullopt;
  for (int64_t i = 0; i < nblocks; i++) {
    if (!ns.meta.has(i)) continue;
    if (!prevMeta || prevMeta->get(i) != ns.meta.get(i)) d.blocks[static_cast<size_t>(i)] |= kReasonMeta;
  }
}

}  // namespace

PendingDetection walkChanges(const DetectionInput& in) {
  PendingDetection p;
  p.work = std::make_unique<PendingDetection::Work>();
  Work& w = *p.work;
  Detection& d = w.d;
  const int64_t size = in.plan.part.Length;
  const int64_t nblocks = blockCount(size);
  startDetection(in, w);
  auto finish = [&](std::string reason) -> PendingDetection {
    d.Reason = std::move(reason);
    d.previous.reset();
    w.ns.SinceFull = 0;
    d.state = std::move(w.ns);
    w.done = true;
    return std::move(p);
  };

  if (!in.volume) return finish("MFT not readable: no volume");
  auto opened = ntfs::Volume::Open(*in.volume);
  if (!opened) return finish("MFT not readable: " + opened.error().Message());
  w.vol = *opened;
  ntfs::Volume& vol = *w.vol;
  const int64_t C = w.C = in.ntfs.ClusterSize > 0 ? in.ntfs.ClusterSize : vol.ClusterSize;
  Walk wk;
  wk.c = C;
  wk.clusters = in.ntfs.TotalClusters > 0 ? in.ntfs.TotalClusters : size / std::max<int64_t>(C, 1);
  wk.blocks = nblocks;
  wk.budget = 2 * nblocks + 1024;

  std::optional<std::vector<uint64_t>> prevFp;
  std::string reason = fullComparisonReason(in, vol, w, prevFp);
  readJournalSince(in, reason, w);
  if (!reason.empty()) d.previous.reset();

  MftFindings found;
  MetaBatch batch(w.ns.meta, pipelineWorkers());
  if (auto walked = walkRecords(vol, w, wk, prevFp, batch, found); !walked) {
    d.fingerprints = std::move(found.fingerprints);
    return finish("MFT: " + walked.error().Message());
  }
  if (auto st = hashIndexes(in, vol, wk, C, batch, found.indexRuns); !st) {
    d.fingerprints = std::move(found.fingerprints);
    return finish("index clusters: " + st.error().Message());
  }
  markChangedMetadata(in, w, nblocks, found.movedRuns);
  d.fingerprints = std::move(found.fingerprints);
  if (!reason.empty()) return finish(reason);
  return p;
}

Detection finishChanges(PendingDetection pending, const DetectionInput& in, const Allocation* alloc,
                        std::optional<BlockHashes> choiceHashes, Output& out) {
  PendingDetection::Work& w = *pending.work;
  Detection& d = w.d;
  const std::string& S = in.plan.stream;
  const int64_t size = in.plan.part.Length;
  const int64_t nblocks = blockCount(size);
  const bool folderJob = choiceHashes.has_value();
  BlockHashes chosen = choiceHashes ? std::move(*choiceHashes) : BlockHashes(nblocks);
  if (w.done) {
    d.state->chosen = std::move(chosen);
    return std::move(d);
  }
  VolumeState& ns = w.ns;
  ns.chosen = std::move(chosen);
  const VolumeState* prev = in.previous ? &*in.previous : nullptr;
  const ntfs::Volume& vol = *w.vol;
  const int64_t C = w.C;
  const std::unordered_set<uint64_t>& changed = w.changed;
  auto finish = [&](std::string reason) -> Detection {
    d.Reason = std::move(reason);
    d.previous.reset();
    ns.SinceFull = 0;
    d.state = std::move(ns);
    return std::move(d);
  };

  // A folder job reads the blocks whose choice changed.
  if (folderJob) {
    auto prevChoice = loadBlockHashes(in.folder, prev->ChosenHashes, nblocks);
    for (int64_t i = 0; i < nblocks; i++) {
      if (!ns.chosen.has(i)) continue;
      uint64_t before = prevChoice ? prevChoice->get(i) : 0;
      if (before != ns.chosen.get(i)) d.blocks[static_cast<size_t>(i)] |= kReasonAllocation;
    }
  }

  // Every block against the previous point's entry: a block the marks
  // leave alone is taken over unless its allocation changed.
  static const std::pair<uint8_t, const char*> kNames[] = {
      {kReasonMeta, "meta"}, {kReasonJournal, "journal"}, {kReasonMoved, "moved"}, {kReasonAllocation, "allocation"}};
  std::vector<int64_t> candidates;
  for (int64_t i = 0; i < nblocks; i++) {
    BlockUse u = alloc->block(i, blockLength(size, i));
    uint8_t& bits = d.blocks[static_cast<size_t>(i)];
    if (bits) {
      if (u.used) {
        d.Changed++;
        for (const auto& [bit, name] : kNames)
          if (bits & bit) d.ReadBecause[name]++;
      }
      continue;
    }
    auto e = d.previous->Entry(i);
    if (!e) return finish("the last point cannot be read: " + e.error().Message());
    const bool prevUsed = e->Allocated || e->Data;
    bool same = prevUsed == u.used;
    if (same && u.used) {
      same = u.mask.has_value() == e->Mask.has_value() && (!u.mask || std::equal(u.mask->begin(), u.mask->end(),
                                                                                 e->Mask->begin()));
    }
    if (same && u.used && e->Data) candidates.push_back(i);
    if (!same) {
      bits |= kReasonAllocation;
      if (u.used) {
        d.Changed++;
        d.ReadBecause["allocation"]++;
      }
    }
  }

  // A sample of the blocks to take over is read and compared, so that a
  // change the marks missed is found rather than carried on.
  std::vector<int64_t> missed;
  {
    const size_t n = candidates.size();
    const size_t k = sampleSize(n);
    uint64_t seed = in.seed;
    if (seed == 0) {
      base::Clock& clock = in.clock ? *in.clock : base::RealClock();
      seed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
    }
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buf;
    for (size_t t = 0; t < k; t++) {
      std::uniform_int_distribution<size_t> pick(t, n - 1);
      std::swap(candidates[t], candidates[pick(rng)]);
      const int64_t i = candidates[t];
      buf.resize(static_cast<size_t>(blockLength(size, i)));
      if (!ntfs::ReadRange(*in.volume, buf, i * kBlockSize)) continue;
      BlockUse u = alloc->block(i, static_cast<int64_t>(buf.size()));
      if (u.clear) u.clear(buf);
      imagerepo::BlockEntry e;
      if (auto got = d.previous->Entry(i)) e = *got;
      d.Sampled++;
      if (allZero(buf) || !in.keys || in.keys->BlockID(imagerepo::KindData, buf) != e.ID) {
        d.SampleMissed++;
        missed.push_back(i);
      }
    }
  }

  // A change the sample found and no source named: its files are named, and
  // the volume is compared in full.
  if (!missed.empty()) {
    std::sort(missed.begin(), missed.end());
    d.MissedFiles = explainMissed(vol, missed, C, changed, out, S);
    out.log("error", fmt::format("{}: the sample found {} of {} blocks changed that no source named; the whole volume "
                                 "is compared, and points since the last full comparison are uncertain",
                                 S, d.SampleMissed, d.Sampled));
    d.sampleMissed = true;
    return finish("the sample found a change no source named");
  }
  d.Mode = "incremental";
  ns.SinceFull = prev->SinceFull + 1;
  d.state = std::move(ns);
  return d;
}

Detection detectChanges(const DetectionInput& in, Output& out) {
  return finishChanges(walkChanges(in), in, in.alloc, in.choiceHashes, out);
}

std::string detectionSummary(const std::string& stream, const Detection& d) {
  if (d.incremental()) {
    return fmt::format("{}: only changes: {} blocks named (journal {} records, {} open files, {} moved records), "
                       "sample {} without difference",
                       stream, d.Changed, d.JournalRecs, d.OpenDirty, d.MovedRecords, d.Sampled);
  }
  return fmt::format("{}: full comparison ({})", stream, base::TrimSpace(d.Reason));
}

std::vector<std::string> explainMissed(const ntfs::Volume& vol, std::span<const int64_t> missed, int64_t clusterSize,
                                       const std::unordered_set<uint64_t>& changed, Output& out,
                                       const std::string& stream) {
  std::vector<std::string> lines;
  std::vector<int64_t> sorted(missed.begin(), missed.end());
  std::sort(sorted.begin(), sorted.end());
  (void)vol.ReadMFT([&](uint64_t r, const ntfs::Record* rec) -> base::Status {
    if (lines.size() >= kMaxExplanations) return base::Failf("enough");
    if (!rec || !rec->InUse()) return base::Ok();
    const uint64_t base = rec->Base;
    std::string name;
    if (auto names = rec->Names(); !names.empty()) name = names.back().Name;
    const bool named = changed.count(r) || (base != 0 && changed.count(base));
    for (const auto& a : rec->Attributes) {
      for (const auto& run : a.Runs) {
        auto [first, last] = blocksOf(run.Lcn, run.Length, clusterSize);
        for (auto it = std::lower_bound(sorted.begin(), sorted.end(), first); it != sorted.end() && *it <= last; ++it) {
          std::string line = fmt::format("block {}: record {} (base {}) {} attribute 0x{:X} {}, named={}", *it, r, base,
                                         goQuoted(name), a.Type, goQuoted(a.Name), named ? "true" : "false");
          out.log("warn", stream + ": unnamed but changed " + line);
          lines.push_back(std::move(line));
        }
      }
    }
    return base::Ok();
  });
  if (lines.empty()) {
    std::string list;
    for (size_t i = 0; i < sorted.size(); i++) list += (i ? " " : "") + std::to_string(sorted[i]);
    std::string line = "blocks [" + list + "] lie on no file (free space or metadata outside the MFT)";
    out.log("warn", stream + ": " + line);
    lines.push_back(std::move(line));
  }
  return lines;
}

ReuseFunction reuseOf(const Detection& d) {
  std::shared_ptr<imagerepo::StreamReader> prev = d.previous;
  const std::vector<uint8_t>* blocks = &d.blocks;
  return [prev, blocks](int64_t i) -> std::optional<imagerepo::BlockEntry> {
    if (!prev) return std::nullopt;
    if (i >= 0 && i < static_cast<int64_t>(blocks->size()) && (*blocks)[static_cast<size_t>(i)] != 0) {
      return std::nullopt;
    }
    auto e = prev->Entry(i);
    if (!e || (!e->Data && !e->Allocated)) return std::nullopt;
    return *e;
  };
}

}  // namespace quorvane::backup
