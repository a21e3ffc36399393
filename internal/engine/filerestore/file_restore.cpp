// The file and folder restore: chosen entries of a point's NTFS volumes
// written into a destination folder or back to their drive, with their
// data (plain, compressed, sparse, WOF), named streams, times and, on
// request, permissions. Links, junctions and placeholders are never
// followed, neither in the point nor on the way into the destination.
#include <fmt/format.h>

#include <tuple>

#include "imagerepo/lock.h"
#include "internal/base/byteorder.h"
#include "internal/base/strings.h"
#include "internal/engine/filerestore/file_restore.h"
#include "internal/engine/filerestore/restore_target.h"
#include "internal/engine/points/point_files.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/snapsource.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::points;
using quorvane::base::OrderedJson;


namespace quorvane::filerestore {

using snapsource::splitPath;

namespace {

constexpr uint32_t kTagWof = 0x80000017;
constexpr uint32_t kTagCloud = 0x9000001A;
constexpr uint32_t kOffline = 0x1000, kRecallOnOpen = 0x40000, kRecallOnDataAccess = 0x400000;
constexpr uint16_t kAttrEncrypted = 0x4000;
constexpr std::string_view kWofStream = "WofCompressedData";
constexpr std::string_view kTempSuffix = ".quorvane-restore";
// A WOF file's compressed stream is held whole while it is decompressed.
constexpr int64_t kMaxWofData = int64_t{2} << 30;
// Folders nest at most this deep below a restored item.
constexpr int kMaxDepth = 4096;
// Free names tried for one file at most.
constexpr int kMaxRenames = 100000;
// Files found on the walk are written in batches of at most this many, each
// batch in the order of its data on the volume, so that a block shared by
// files of many folders is read once. A waiting file holds its record.
constexpr size_t kBatchFiles = 16384;
// Blocks planned for one batch at most (beyond, blocks are read as met).
constexpr size_t kMaxPlanned = size_t{1} << 20;
// The workers that fetch a batch's blocks ahead, and what they hold at most.
constexpr int kFetchWorkers = 8;
constexpr int64_t kAheadBytes = int64_t{128} << 20;


// A name that can be written as one element of a destination path.
bool safeName(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  return n.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::string joinItem(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); i++) s += (i ? "/" : "") + parts[i];
  return s;
}

// "a (wiederhergestellt N).txt" for "a.txt".
std::string renamed(const std::string& name, int n) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return fmt::format("{} (wiederhergestellt {}){}", stem, n, ext);
}

// A file met on the walk, written when its batch is.
struct FileJob {
  FileVolume* v = nullptr;
  uint64_t record = 0;
  int64_t modified = 0;
  std::string itemPath;
  TargetPath target;
  ntfs::Record rec;
  std::vector<ntfs::Stream> streams;
  std::optional<int> wofAlgorithm;
};

// A folder whose permissions are set once its content is written.
struct FolderJob {
  FileVolume* v = nullptr;
  uint64_t record = 0;
  std::string itemPath;
  TargetPath target;
};

// What a file restore answers.
struct RestoreAnswer {
  int64_t restored = 0, skipped = 0, bytes = 0;
  std::string destination;
  int64_t streams = 0;
  bool permissions = false, original = false;
  std::string conflict;
};
inline auto JsonFieldsOf(const RestoreAnswer*) {
  using base::JsonField;
  using A = RestoreAnswer;
  return std::tuple{JsonField{"restored", &A::restored},       JsonField{"skipped", &A::skipped},
                    JsonField{"bytes", &A::bytes},             JsonField{"destination", &A::destination},
                    JsonField{"streams", &A::streams},         JsonField{"permissions", &A::permissions},
                    JsonField{"original", &A::original},       JsonField{"conflict", &A::conflict}};
}

struct Restore {
  const FileParams& p;
  Output& out;
  OpenedPoint& op;
  std::optional<TargetPath> dest;  // without `original`
  std::vector<std::string> warnings;
  int64_t restored = 0, skipped = 0, streams = 0, bytes = 0;
  std::vector<FileJob> files;
  std::vector<FolderJob> folders;

  void warn(std::string w) { warnings.push_back(std::move(w)); }
  void skip(std::string w) {
    skipped++;
    if (!w.empty()) warn(std::move(w));
  }
  bool cancelled() const { return out.cancelToken().stop_requested(); }

  base::Status item(FileVolume& v, uint64_t record, std::vector<std::string>& path, int depth);
  base::Result<TargetPath> targetFor(const std::vector<std::string>& path) const;
  base::Status queue(FileVolume& v, uint64_t record, const ntfs::Info& e, const std::string& itemPath,
                     TargetPath t);
  base::Status flush();
  base::Status file(FileJob& job);
  base::Result<std::pair<int64_t, int64_t>> writeFile(FileJob& job, const TargetFolder& f, const std::string& name);
  void permissions(FileVolume& v, const ntfs::Record* rec, uint64_t record, const TargetFolder& f,
                   const std::string& name, const std::string& itemPath);
};

base::Result<TargetPath> Restore::targetFor(const std::vector<std::string>& path) const {
  TargetPath t;
  if (p.original) {
    if (path[0].size() != 1) {
      return base::Fail(invalidParams("only volumes with a letter go back to where they were: " + joinItem(path)));
    }
    auto r = targetOf(path[0] + ":\\");
    if (!r) return base::Fail(coded(CodeProviderError, r.error().Message()));
    t = std::move(*r);
    t.elements.insert(t.elements.end(), path.begin() + 1, path.end());
  } else {
    t = *dest;
    t.elements.insert(t.elements.end(), path.begin(), path.end());
  }
  return t;
}

// Whether a cloud placeholder's data is in the point: not when its record
// says the data lives only in the cloud.
bool cloudDataPresent(FileVolume& v, uint64_t record) {
  auto rec = v.vol->Record(static_cast<int64_t>(record));
  if (!rec) return false;
  bool cloud = false, offline = false;
  for (const auto& a : rec->Attributes) {
    if (a.NonResident) continue;
    if (a.Type == ntfs::kAttrReparsePoint && a.Value.size() >= 4) {
      cloud = cloud || (base::Le32(a.Value.data()) & ~uint32_t{0xF000}) == kTagCloud;
    }
    if (a.Type == ntfs::kAttrStandardInformation && a.Value.size() >= 36) {
      offline = offline || (base::Le32(a.Value.data() + 32) & (kOffline | kRecallOnOpen | kRecallOnDataAccess)) != 0;
    }
  }
  return !(cloud && offline);
}

// A link or placeholder that is not restored: anything with a reparse point
// but WOF-compressed files and cloud files whose data is present.
bool notRestored(FileVolume& v, uint64_t record, const ntfs::Info& e) {
  if (!e.Reparse || e.ReparseTag == 0 || e.ReparseTag == kTagWof) return false;
  if ((e.ReparseTag & ~uint32_t{0xF000}) == kTagCloud) return !cloudDataPresent(v, record);
  return true;
}

// Refuses a target whose way, or which itself, is a link or junction.
base::Status noLinkOnTheWay(const TargetPath& t) {
  if (t.elements.empty()) return base::Ok();
  auto parent = TargetFolder::reach(t, t.elements.size() - 1, false);
  if (!parent) {
    if (parent.error().Is(ErrLinkOnTheWay)) return base::Fail(parent.error());
    return base::Ok();  // nothing further can be looked at
  }
  if (!*parent) return base::Ok();
  if ((*parent)->probe(t.elements.back()) == TargetFolder::Kind::Link) {
    return base::Fail(
        base::Error(ErrLinkOnTheWay).WrapAs(t.shown() + " is a link or junction; not written through it"));
  }
  return base::Ok();
}

base::Status Restore::item(FileVolume& v, uint64_t record, std::vector<std::string>& path, int depth) {
  if (cancelled()) return base::Fail(cancelledFailure());
  const std::string itemPath = joinItem(path);
  QV_ASSIGN(auto t, targetFor(path));
  if (auto s = noLinkOnTheWay(t); !s) {
    skip(itemPath + ": " + s.error().Message());
    return base::Ok();
  }
  const bool root = record == ntfs::kRootRecord;
  const ntfs::Info& e = v.entries[record];
  if (!root && notRestored(v, record, e)) {
    skip(itemPath + ": a link or placeholder, not restored");
    return base::Ok();
  }
  if (!root && !e.Directory) return queue(v, record, e, itemPath, std::move(t));

  auto made = TargetFolder::reach(t, t.elements.size(), true);
  if (!made) {
    if (made.error().Is(ErrLinkOnTheWay)) {
      skip(itemPath + ": " + made.error().Message());
      return base::Ok();
    }
    return base::Fail(coded(CodeProviderError, made.error().Message()));
  }
  if (depth >= kMaxDepth) {
    skip(itemPath + ": folders nest too deep, not restored");
    return base::Ok();
  }
  if (auto c = v.children.find(record); c != v.children.end()) {
    const std::vector<uint64_t> kids = c->second;
    for (uint64_t child : kids) {
      const std::string& name = v.entries[child].Name;
      if (!safeName(name)) {
        if (cancelled()) return base::Fail(cancelledFailure());
        skip(itemPath + "/" + name + ": a name that cannot be written here, not restored");
        continue;
      }
      path.push_back(name);
      auto s = item(v, child, path, depth + 1);
      path.pop_back();
      if (!s) return s;
    }
  }
  // After the content, so that a strict access list does not keep it out.
  if (!root && !t.elements.empty() && p.permissions) folders.push_back({&v, record, itemPath, std::move(t)});
  return base::Ok();
}

// The blocks of the volume's stream that reading a stream's stored clusters
// touches, appended in reading order.
void blocksOf(const ntfs::Stream& s, int64_t cluster, int64_t block, int64_t blocks, std::vector<int64_t>& out,
              size_t cap) {
  if (s.IsResident || s.Size <= 0 || cluster <= 0 || block <= 0) return;
  const int64_t content = s.Compressed ? s.Size : std::min(s.Size, s.Init);
  const int64_t endVcn = content / cluster + (content % cluster != 0);
  for (const auto& r : s.Runs) {
    if (r.Lcn < 0 || r.Length <= 0 || r.Vcn < 0 || r.Vcn >= endVcn) continue;
    const int64_t len = std::min(r.Length, endVcn - r.Vcn);
    if (r.Lcn > INT64_MAX / cluster - len) continue;  // damage; the read reports it
    const int64_t from = r.Lcn * cluster / block;
    const int64_t to = std::min((r.Lcn + len) * cluster - 1, INT64_MAX - 1) / block;
    for (int64_t b = from; b <= to && b < blocks; b++) {
      if (out.size() >= cap) return;
      if (out.empty() || out.back() != b) out.push_back(b);
    }
  }
}

base::Status Restore::queue(FileVolume& v, uint64_t record, const ntfs::Info& e, const std::string& itemPath,
                            TargetPath t) {
  if (!files.empty() && files.front().v != &v) QV_TRY(flush());
  FileJob job{&v, record, e.Modified, itemPath, std::move(t), {}, {}, std::nullopt};
  auto rec = v.vol->Record(static_cast<int64_t>(record));
  auto list = rec ? v.vol->Streams(*rec) : base::Result<std::vector<ntfs::Stream>>(base::Fail(rec.error()));
  if (!list) {
    skip(itemPath + ": " + list.error().Message());
    return base::Ok();
  }
  job.rec = std::move(*rec);
  job.streams = std::move(*list);
  // WOF: a resident reparse point naming the file provider and its algorithm.
  for (const auto& a : job.rec.Attributes) {
    if (a.Type != ntfs::kAttrReparsePoint || a.NonResident || a.Value.size() < 24) continue;
    const uint8_t* r = a.Value.data();
    if (base::Le32(r) == kTagWof && base::Le32(r + 12) == 2) job.wofAlgorithm = static_cast<int>(base::Le32(r + 20));
  }
  files.push_back(std::move(job));
  if (files.size() >= kBatchFiles) return flush();
  return base::Ok();
}

// Writes the waiting files in the order of their first block, with their
// blocks fetched ahead, then sets the waiting folders' permissions.
base::Status Restore::flush() {
  if (!files.empty()) {
    FileVolume& v = *files.front().v;
    const int64_t bs = v.source->blockSize();
    const int64_t blocks = bs > 0 ? v.source->size() / bs + (v.source->size() % bs != 0) : 0;
    std::vector<int64_t> flat;
    std::vector<std::pair<size_t, size_t>> span(files.size());
    for (size_t i = 0; i < files.size(); i++) {
      const FileJob& j = files[i];
      span[i].first = flat.size();
      const bool wof = j.wofAlgorithm.has_value();
      // In the order writeFile reads them: the main data, then named streams.
      for (const auto& st : j.streams) {
        if ((st.Name == kWofStream) == wof && (wof || st.Name.empty())) {
          blocksOf(st, v.vol->ClusterSize, bs, blocks, flat, kMaxPlanned);
        }
      }
      for (const auto& st : j.streams) {
        if (!st.Name.empty() && st.Name != kWofStream) blocksOf(st, v.vol->ClusterSize, bs, blocks, flat, kMaxPlanned);
      }
      span[i].second = flat.size();
    }
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    auto first = [&](size_t i) { return span[i].first < span[i].second ? flat[span[i].first] : int64_t{-1}; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first(a) < first(b); });
    std::vector<VolumeSource::Use> uses;
    uses.reserve(flat.size());
    for (size_t step = 0; step < order.size(); step++) {
      for (size_t k = span[order[step]].first; k < span[order[step]].second; k++) {
        uses.push_back({flat[k], static_cast<int64_t>(step)});
      }
    }
    flat = {};
    struct EndPlan {
      VolumeSource& s;
      ~EndPlan() { s.endPlan(); }
    } endPlan{*v.source};
    v.source->plan(std::move(uses), kFetchWorkers, kAheadBytes, out.cancelToken());
    for (size_t step = 0; step < order.size(); step++) {
      if (cancelled()) return base::Fail(cancelledFailure());
      QV_TRY(file(files[order[step]]));
      v.source->passed(static_cast<int64_t>(step));
      files[order[step]] = FileJob{};  // its record is no longer needed
    }
    files.clear();
  }
  for (auto& d : folders) {
    if (d.target.elements.empty()) continue;
    auto parent = TargetFolder::reach(d.target, d.target.elements.size() - 1, false);
    if (parent && *parent) permissions(*d.v, nullptr, d.record, **parent, d.target.elements.back(), d.itemPath);
  }
  folders.clear();
  return base::Ok();
}

base::Status Restore::file(FileJob& job) {
  const TargetPath& t = job.target;
  const std::string& itemPath = job.itemPath;
  auto folder = TargetFolder::reach(t, t.elements.size() - 1, true);
  if (!folder || !*folder) {
    skip(itemPath + ": " + (folder ? std::string("the folder cannot be made") : folder.error().Message()));
    return base::Ok();
  }
  const TargetFolder& f = **folder;
  const std::string& target = t.elements.back();
  std::string name = target;
  bool swap = false;
  if (f.probe(target) != TargetFolder::Kind::None) {
    if (p.conflict == "skip") {
      skip("");
      return base::Ok();
    }
    if (p.conflict == "overwrite") {
      name = target + std::string(kTempSuffix);
      swap = true;
    } else {
      name.clear();
      for (int n = 1; n <= kMaxRenames && name.empty(); n++) {
        if (f.probe(renamed(target, n)) == TargetFolder::Kind::None) name = renamed(target, n);
      }
      if (name.empty()) {
        skip(itemPath + ": no free name for the restored file");
        return base::Ok();
      }
    }
  }
  auto w = writeFile(job, f, name);
  if (w && swap) {
    // The new file takes the old one's place in one step, so one of the two
    // is always there.
    if (auto s = f.replace(name, target); !s) {
      (void)f.remove(name);  // the old file stays; the copy is of no use
      w = base::Fail(s.error());
    } else {
      name = target;
    }
  }
  if (!w) {
    if (w.error().Is(ErrRestoreCancelled)) return base::Fail(cancelledFailure());
    skip(itemPath + ": " + w.error().Message());
    return base::Ok();
  }
  permissions(*job.v, &job.rec, job.record, f, name, itemPath);
  restored++;
  streams += w->second;
  bytes += w->first;
  out.progress("files", bytes, 0, itemPath);
  return base::Ok();
}

base::Result<std::pair<int64_t, int64_t>> Restore::writeFile(FileJob& job, const TargetFolder& f,
                                                             const std::string& name) {
  FileVolume& v = *job.v;
  const auto& list = job.streams;
  const std::string& itemPath = job.itemPath;
  for (const auto& a : job.rec.Attributes) {
    if (a.Type == ntfs::kAttrData && (a.Flags & kAttrEncrypted)) return base::Fail(ntfs::ErrEncrypted);
  }
  const auto& wofAlgorithm = job.wofAlgorithm;

  QV_ASSIGN(auto dst, f.create(name, this->out.cancelToken()));
  auto written = [&]() -> base::Status {
    const ntfs::Stream* unnamed = !list.empty() && list[0].Name.empty() ? &list[0] : nullptr;
    if (wofAlgorithm) {
      const ntfs::Stream* data = nullptr;
      for (const auto& s : list) {
        if (s.Name == kWofStream) data = &s;
      }
      if (!data || data->Size < 0 || data->Size > kMaxWofData) return base::Fail(ntfs::ErrDamagedWof);
      ntfs::BytesSink buf;
      buf.bytes.reserve(static_cast<size_t>(data->Size));
      QV_TRY(v.vol->ReadStream(buf, *data));
      return ntfs::ReadWof(*wofAlgorithm, unnamed ? unnamed->Size : 0, buf.bytes, *dst);
    }
    if (unnamed) return v.vol->ReadStream(*dst, *unnamed);
    return base::Ok();
  }();
  if (written) written = dst->Close();
  if (!written) {
    (void)dst->Close();
    (void)f.remove(name);
    return base::Fail(written.error());
  }
  const int64_t mainBytes = dst->written;

  int64_t named = 0;
  for (const auto& s : list) {
    if (s.Name.empty() || s.Name == kWofStream) continue;
    if (!safeName(s.Name)) {
      warn(itemPath + ": stream " + s.Name + " has a name that cannot be written here, not restored");
      continue;
    }
    auto st = f.writeStream(
        name, s.Name, s.Size, [&](ntfs::ByteSink& w) { return v.vol->ReadStream(w, s); }, this->out.cancelToken());
    if (!st && st.error().Is(ErrNotHeld)) {
      warn(itemPath + ": stream " + s.Name + " left out: the destination cannot hold named streams");
      continue;
    }
    if (!st) {
      (void)f.remove(name);
      if (st.error().Is(ErrRestoreCancelled)) return base::Fail(st.error());
      return base::Fail(base::Error::New(fmt::format("stream {}: {}", s.Name, st.error().Message())));
    }
    named++;
  }
  if (job.modified > 0) {
    if (auto t = fileTime(job.modified)) (void)f.setTimes(name, *t);  // times are kept where they can be
  }
  return std::pair<int64_t, int64_t>{mainBytes, named};
}

// The descriptor to set: owner, group and access list of the stored one,
// never its system access list; with `dropOwner` the access list alone.
base::Result<std::vector<uint8_t>> descriptorToSet(std::span<const uint8_t> sd, bool dropOwner) {
  if (sd.size() < 20) return base::Failf("the security descriptor is too short");
  std::vector<uint8_t> out(sd.begin(), sd.end());
  uint16_t control = base::Le16(out.data() + 2);
  for (size_t at : {4, 8, 12, 16}) {
    if (base::Le32(out.data() + at) >= out.size()) return base::Failf("the security descriptor is damaged");
  }
  control = static_cast<uint16_t>((control | 0x8000) & ~0x0010);  // self-relative, no system list
  base::PutLe16(out.data() + 2, control);
  base::PutLe32(out.data() + 12, 0);
  if (dropOwner) {
    base::PutLe32(out.data() + 4, 0);
    base::PutLe32(out.data() + 8, 0);
  }
  return out;
}

base::Status applyDescriptor(const TargetFolder& f, const std::string& name, std::span<const uint8_t> sd) {
  QV_ASSIGN(auto whole, descriptorToSet(sd, false));
  auto s = f.setDescriptor(name, whole);
  if (s || s.error().Is(ErrNotHeld)) return s;
  QV_ASSIGN(auto alone, descriptorToSet(sd, true));
  return f.setDescriptor(name, alone);
}

void Restore::permissions(FileVolume& v, const ntfs::Record* rec, uint64_t record, const TargetFolder& f,
                          const std::string& name, const std::string& itemPath) {
  if (!p.permissions) return;
  auto sd = rec ? v.descriptorOf(*rec) : v.descriptorOf(record);
  base::Status s = sd ? applyDescriptor(f, name, *sd) : base::Status(base::Fail(sd.error()));
  if (!s && s.error().Is(ErrNotHeld)) {
    warn(itemPath + ": permissions: the destination cannot hold Windows permissions");
  } else if (!s) {
    warn(itemPath + ": permissions: " + s.error().Message());
  }
}

}  // namespace

Answer restoreFiles(const RawParams& raw, Output& out) {
  FileParams p;
  QV_TRY(decodeParams(raw, p));
  if (p.files.empty() || (p.destination.empty() && !p.original)) {
    return base::Fail(invalidParams("files and a destination folder are needed"));
  }
  if (p.conflict.empty()) p.conflict = "rename";
  if (p.conflict != "rename" && p.conflict != "skip" && p.conflict != "overwrite") {
    return base::Fail(invalidParams("conflict is rename, skip or overwrite"));
  }
  QV_ASSIGN(auto op, openForFiles(p));
  if (pointDiffers(*op->b, p.restore_point.id)) {
    out.log("warn", std::string(kDiffersText) + "; the restored files may not be as they were");
  }
  // Kept fresh while the restore runs, so that no prune takes the point.
  auto pin = imagerepo::HoldPin(op->b, p.restore_point.id, "files");
  if (!pin) return base::Fail(repoFailure(pin.error()));

  Restore r{p, out, *op, std::nullopt, {}, 0, 0, 0, 0, {}, {}};
  auto sendWarnings = [&] {
    for (const auto& w : r.warnings) out.log("warn", w);
  };
  auto run = [&]() -> base::Status {
    if (!p.original) {
      auto d = targetOf(p.destination);
      if (!d) return base::Fail(coded(CodeProviderError, d.error().Message()));
      r.dest = std::move(*d);
    }
    for (const auto& f : p.files) {
      QV_ASSIGN(auto at, op->resolve(f));
      if (!at.volume) return base::Fail(invalidParams("a file or folder is needed, not the whole point"));
      auto path = splitPath(f);
      for (const auto& part : path) {
        if (!safeName(part)) return base::Fail(invalidParams("not in the point: " + f));
      }
      QV_TRY(r.item(*at.volume, at.record, path, 0));
      QV_TRY(r.flush());
    }
    return base::Ok();
  };
  auto s = run();
  sendWarnings();
  (void)(*pin)->Release();  // a pin left behind only goes stale
  if (!s) return base::Fail(s.error());

  return base::EncodeFields(
      RestoreAnswer{r.restored, r.skipped, r.bytes, p.destination, r.streams, p.permissions, p.original, p.conflict});
}

}  // namespace quorvane::filerestore
