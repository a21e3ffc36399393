// Opening a point for file access, resolving point paths and the browse
// operation.
#include "cmd/quorvane-plugin-image/point_files.h"

#include <algorithm>

#include "cmd/quorvane-plugin-image/operations.h"
#include "cmd/quorvane-plugin-image/repo_access.h"
#include "imagerepo/manifest.h"
#include "internal/base/casefold.h"
#include "internal/base/strings.h"
#include "internal/image/ntfs/catalog.h"

namespace quorvane::pluginimage {

// wholeDisk is not among the keys read here, so a request cannot set it this way; wholeDiskFiles
// sets it in code.
base::Status DecodeJson(const Json& j, FileParams& p) {
  return base::ObjectReader(j)
      .Get("target", p.target)
      .Get("encryption", p.encryption)
      .Get("restore_point", p.restore_point)
      .Get("source", p.source)
      .Get("path", p.path)
      .Get("files", p.files)
      .Get("destination", p.destination)
      .Get("state_dir", p.state_dir)
      .Get("permissions", p.permissions)
      .Get("original", p.original)
      .Get("conflict", p.conflict)
      .Done();
}

// Turns a FILETIME, 100 ns ticks since 1601, into a clock time, or nothing when it is unset or out
// of range. kUnix is 1970 in those ticks, so kUnix + 10000000 is one second after it. Rejecting t
// <= 0 first also keeps t - kUnix from overflowing.
std::optional<base::TimePoint> fileTime(int64_t t) {
  if (t <= 0) return std::nullopt;
  // The clock holds signed 64-bit nanoseconds around 1970: 1677 to 2262.
  constexpr int64_t kUnix = 116444736000000000;
  // The limit in ticks, as one tick is 100 ns: about 292 years either way. A value of t = 1, in
  // 1601, lies further below kUnix than that and gives nothing.
  constexpr int64_t kSpan = INT64_MAX / 100;
  if (t - kUnix > kSpan || t - kUnix < -kSpan) return std::nullopt;
  return base::FromFiletime(t);
}

namespace {

base::Error fail(std::string_view code, std::string message) { return base::Error::Coded(code, std::move(message), false); }

// A stream of the point as the NTFS reader's byte source.
class StreamSource final : public ntfs::ReaderAt {
 public:
  // Takes over the reader, so the source can outlive the scope that asked the point for the
  // stream.
  explicit StreamSource(imagerepo::StreamReader r) : r_(std::move(r)) {}
  base::Status ReadAt(std::span<uint8_t> dst, int64_t offset) const override {
    auto res = r_.ReadAt(dst, offset);
    // A full buffer counts as success whatever the status says, so a read that ends exactly at the
    // end of the stream passes. A shorter one becomes ErrShortRead if the stream just ended, while
    // other errors go on unchanged.
    if (res.n == dst.size()) return base::Ok();
    if (!res.status && !res.status.error().Is(imagerepo::ErrEndOfStream)) return res.status;
    return base::Fail(ntfs::ErrShortRead);
  }

 private:
  imagerepo::StreamReader r_;
};

std::string trimSpace(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// Picks the name that stands first in a path. Partition 3 of disk 0 is "p3", or "d1p3" when
// prefixed, since the disk counts from 1 there. A drive letter replaces either form: "C:\" gives
// "C". A mount folder such as "C:\Data\" keeps the number name and goes in front of the label
// instead.
VolumeName nameVolume(const win::Partition& part, int disk, bool prefixed) {
  VolumeName v;
  v.name = prefixed ? "d" + std::to_string(disk + 1) + "p" + std::to_string(part.Number)
                    : "p" + std::to_string(part.Number);
  const std::string label = part.Vol ? part.Vol->Label : "";
  v.label = label;
  if (!part.Vol || part.Vol->Letters.empty()) return v;
  std::string first = part.Vol->Letters.front();
  if (!first.empty() && first.back() == '\\') first.pop_back();
  if (first.size() == 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'))) {
    v.name = std::string(1, first[0]);
    return v;
  }
  if (first.empty()) return v;
  if (first.back() == '\\') first.pop_back();
  // The trim removes the space left at the end when the volume has no label.
  v.label = trimSpace(first + " " + label);
  return v;
}

// Can be called again without harm: close_ is emptied before it runs. The volumes and the point go
// first because they read through the index and the repository that the callback closes.
void OpenedPoint::done() {
  if (!close_) return;
  auto c = std::move(close_);
  close_ = nullptr;
  volumes.clear();
  pt.reset();
  c();
}

// Adds the NTFS partitions that have a stream in the point and passes over the rest. The disk must
// be an element of info.disks, not a copy, because its catalogs are found by its position there.
void OpenedPoint::addVolumes(const DiskInfo& d, bool prefixed) {
  for (const auto& part : d.disk.Partitions) {
    if (!part.Vol || part.Vol->FS != "NTFS") continue;
    auto s = d.streams.find(part.Number);
    if (s == d.streams.end()) continue;
    auto v = std::make_unique<FileVolume>();
    auto n = nameVolume(part, d.disk.Number, prefixed);
    v->name = n.name;
    v->label = n.label;
    v->role = part.Role;
    v->disk = d.disk.Number;
    v->stream = s->second.stream;
    const size_t at = static_cast<size_t>(&d - info.disks.data());
    if (at < catalogs.size()) {
      if (auto c = catalogs[at].find(part.Number); c != catalogs[at].end()) v->catalog = c->second;
    }
    // The key is lower case so that paths match in either case; order keeps the name as shown, and
    // browse lowers it again for its look-up.
    volumes[base::AsciiLower(v->name)] = std::move(v);
    order.push_back(n.name);
  }
}

// Reads a volume's entries on first use. The fields are set only after everything has succeeded,
// and vol marks the volume as loaded, so a failed load leaves it unloaded and a later call starts
// over.
base::Status OpenedPoint::load(FileVolume& v) {
  if (v.vol) return base::Ok();
  auto reader = pt->Stream(v.stream);
  if (!reader) return base::Failf("repo: no stream " + v.stream);
  auto source = std::make_unique<StreamSource>(std::move(*reader));
  QV_ASSIGN(auto vol, ntfs::Volume::Open(*source));

  std::map<uint64_t, ntfs::Info> entries;
  // Keeps one entry per record number; when a record comes twice, the later one replaces the
  // earlier.
  auto keep = [&](ntfs::Info&& info) {
    const uint64_t r = info.Record;
    // Catalogs and the MFT come in record order: appending at the end
    // spares a search per entry on volumes of millions of files.
    if (entries.empty() || r > entries.rbegin()->first) {
      entries.emplace_hint(entries.end(), r, std::move(info));
    } else {
      entries.insert_or_assign(r, std::move(info));
    }
  };
  // The stored catalog spares a walk over the volume's own records. An empty list of ids means
  // that there is none, and the records are then described from the stream.
  if (!v.catalog.empty()) {
    for (const auto& text : v.catalog) {
      QV_ASSIGN(auto id, imagerepo::ParseID(text));
      QV_ASSIGN(auto blob, pt->ReadBlock(imagerepo::KindMeta, id));
      QV_ASSIGN(auto infos, ntfs::DecodeCatalog(blob));
      for (auto& info : infos) keep(std::move(info));
    }
  } else {
    QV_TRY(describeRecords(*vol, keep));
  }
  // Children are gathered from the final entries, so a record listed twice
  // lives under one parent only and no folder can be met twice on a walk.
  std::map<uint64_t, std::vector<uint64_t>> children;
  // Remembers the folder used last to save look-ups. Inserting into a std::map leaves its
  // iterators valid, so it may be kept across the loop.
  auto last = children.end();
  for (const auto& [r, info] : entries) {
    // The NTFS root names itself as its parent; listed here it would become its own child and a
    // walk would never end.
    if (r == ntfs::kRootRecord) continue;
    // Files of one folder mostly follow each other.
    if (last == children.end() || last->first != info.Parent) last = children.try_emplace(info.Parent).first;
    last->second.push_back(r);
  }
  v.entries = std::move(entries);
  v.children = std::move(children);
  // The volume was opened on this source, so both are kept together. Moving the unique_ptr does
  // not move the object it points to.
  v.source = std::move(source);
  v.vol = std::move(vol);
  return base::Ok();
}

// Walks from the volume name down, one folder per part, and loads just the volume that is named.
// An empty path gives a result without a volume, which browse answers with the list of volumes.
base::Result<Resolved> OpenedPoint::resolve(std::string_view path) {
  auto parts = splitPath(path);
  if (parts.empty()) return Resolved{};
  auto it = volumes.find(base::AsciiLower(parts[0]));
  if (it == volumes.end()) return base::Fail(fail(CodeNotFound, "the point has no volume " + parts[0]));
  FileVolume& v = *it->second;
  if (auto s = load(v); !s) {
    return base::Fail(fail(CodeVerifyFailed, "the volume cannot be read: " + s.error().Message()));
  }
  uint64_t at = ntfs::kRootRecord;
  for (size_t i = 1; i < parts.size(); i++) {
    auto c = v.children.find(at);
    bool found = false;
    if (c != v.children.end()) {
      // Children stand in record order, so if two names differ only in case, the one with the
      // lower record number is taken.
      for (uint64_t r : c->second) {
        if (base::EqualFold(v.entries[r].Name, parts[i])) {
          at = r;
          found = true;
          break;
        }
      }
    }
    // This also covers a path that goes on below a file or an empty folder, since neither has an
    // entry in children.
    if (!found) return base::Fail(fail(CodeNotFound, "not in the point: " + std::string(path)));
  }
  return Resolved{&v, at};
}

// Needs a loaded volume. The table of security descriptors is read once and then kept; sdsRead is
// set before the attempt, so a failed read is not repeated and the look-up goes on with sds as it
// was.
base::Result<std::vector<uint8_t>> FileVolume::descriptorOf(uint64_t record) {
  if (!sdsRead) {
    sdsRead = true;
    if (auto t = vol->SecurityDescriptors()) sds = std::move(*t);
  }
  QV_ASSIGN(auto rec, vol->Record(static_cast<int64_t>(record)));
  return vol->Descriptor(rec, sds);
}

// Opens the repository, its index and the point, then registers the volumes without reading them;
// resolve loads each when a path needs it.
base::Result<std::unique_ptr<OpenedPoint>> openForFiles(const FileParams& p) {
  if (p.encryption.key.empty()) return base::Fail(invalidParams("the key is missing"));
  QV_ASSIGN(auto repo, openRepo(p.state_dir, p.target));
  auto op = std::make_unique<OpenedPoint>();
  op->b = repo.backend;
  op->close_ = repo.close;
  // From here on every way out releases what is open.

  auto cfg = imagerepo::ReadConfig(*op->b);
  // A config that cannot be read and one that is not there get the same answer.
  if (!cfg || !*cfg) return base::Fail(fail(CodeUnreachable, "no repository at the target"));
  auto keys = keysFor(p.encryption.key);
  if (!keys) return base::Fail(invalidParams(keys.error().Message()));
  op->ring = std::make_shared<imagerepo::Ring>(*keys);
  op->device = (*cfg)->Device;

  auto idx = imagerepo::LoadIndexLean(*op->b);
  if (!idx) return base::Fail(fail(CodeUnreachable, idx.error().Message()));
  op->index = std::move(*idx);
  // From now on there are two things to close, and the index goes before the repository it was
  // loaded from. The callback holds its own reference to the index, so it does not depend on the
  // op->index field.
  op->close_ = [index = op->index, close = repo.close] {
    index->Close();
    close();
  };
  if (auto s = op->index->DropMissing(*op->b); !s) return base::Fail(fail(CodeUnreachable, s.error().Message()));

  auto pt = imagerepo::OpenPoint(op->b, op->ring, op->index, op->device, p.restore_point.id);
  if (!pt) return base::Fail(fail(CodeNotFound, "the point cannot be read: " + pt.error().Message()));
  op->pt = std::move(*pt);

  auto j = base::ParseJson(op->pt->Manifest.Info);
  if (!j || !base::DecodeValue(*j, op->info)) {
    return base::Fail(fail(CodeInternal, "the point does not describe its disks"));
  }
  // The catalogs of the partition streams, beside what the disk records hold.
  for (const auto& d : (*j)["disks"]) {
    // One map is added per disk, even an empty one, so that positions in catalogs match those in
    // info.disks, as addVolumes expects.
    std::map<int, std::vector<std::string>> byPart;
    if (d.is_object() && d.contains("streams") && d["streams"].is_object()) {
      for (auto it = d["streams"].begin(); it != d["streams"].end(); ++it) {
        std::vector<std::string> ids;
        if (!it.value().is_object() || !it.value().contains("catalog")) continue;
        if (!base::DecodeValue(it.value()["catalog"], ids)) {
          return base::Fail(fail(CodeInternal, "the point does not describe its disks"));
        }
        // The key is the partition number as text, so "3" is stored under 3, the number addVolumes
        // searches for.
        byPart[std::atoi(it.key().c_str())] = std::move(ids);
      }
    }
    op->catalogs.push_back(std::move(byPart));
  }
  if (p.wholeDisk && op->info.content == "files") {
    return base::Fail(unsupported("the point holds single folders, not a whole disk"));
  }
  // The source is given as "disk0", in any case, with the disk's own number. Without a source the
  // first disk is taken.
  const std::string wanted = base::AsciiLower(p.source);
  for (const auto& d : op->info.disks) {
    if (wanted.empty() || "disk" + std::to_string(d.disk.Number) == wanted) {
      op->disk = &d;
      break;
    }
  }
  if (!op->disk) return base::Fail(invalidParams("the point has no disk " + p.source));
  if (!p.source.empty()) {
    op->addVolumes(*op->disk, false);
  } else {
    // Without a source the volumes of all disks are offered, and those after the first carry the
    // disk in their name. Partition 3 without a letter is then "p3" on disk 0 and "d2p3" on disk
    // 1.
    for (size_t i = 0; i < op->info.disks.size(); i++) op->addVolumes(op->info.disks[i], i > 0);
  }
  std::sort(op->order.begin(), op->order.end());
  return op;
}

// Carries over what opening the point needs and leaves the path, files and destination fields at
// their defaults. The wholeDisk flag makes openForFiles refuse a point that holds single folders.
FileParams wholeDiskFiles(const onePointParams& p) {
  FileParams fp;
  fp.target = p.target;
  fp.encryption = p.encryption;
  fp.restore_point = p.restore_point;
  fp.source = p.source;
  fp.state_dir = p.state_dir;
  fp.wholeDisk = true;
  return fp;
}

Answer browse(const RawParams& raw, Output&) {
  FileParams p;
  QV_TRY(decodeParams(raw, p));
  QV_ASSIGN(auto op, openForFiles(p));
  QV_ASSIGN(auto at, op->resolve(p.path));

  OrderedJson items = OrderedJson::array();
  OrderedJson result;
  // No volume means an empty path: the answer lists the volumes by name without loading them.
  if (!at.volume) {
    for (const auto& name : op->order) {
      const FileVolume& v = *op->volumes.at(base::AsciiLower(name));
      OrderedJson item;
      item["name"] = v.name;
      item["dir"] = true;
      item["label"] = v.label;
      if (!v.role.empty()) item["role"] = v.role;
      if (op->info.disks.size() > 1) item["disk"] = v.disk;
      items.push_back(std::move(item));
    }
    result["path"] = "";
    result["items"] = std::move(items);
    result["truncated"] = false;
    return result;
  }

  FileVolume& v = *at.volume;
  // The root is let through without a look-up, since the operator would add an empty entry if the
  // catalog did not hold it.
  if (at.record != ntfs::kRootRecord && !v.entries[at.record].Directory) {
    return base::Fail(invalidParams("not a folder: " + p.path));
  }
  std::vector<const ntfs::Info*> list;
  if (auto c = v.children.find(at.record); c != v.children.end()) {
    list.reserve(c->second.size());
    for (uint64_t r : c->second) list.push_back(&v.entries[r]);
  }
  std::vector<std::pair<std::string, const ntfs::Info*>> keyed;
  keyed.reserve(list.size());
  // Each name is folded once here rather than in every comparison of the sort.
  for (const auto* e : list) keyed.emplace_back(base::FoldCase(e->Name), e);
  // Folders come before files, and each group is ordered by folded name.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->Directory != b.second->Directory) return a.second->Directory;
    return a.first < b.first;
  });
  // The cut comes after sorting, so the first 2000 in order are shown. With 2000 entries truncated
  // is false, with 2001 it is true.
  constexpr size_t kMaxItems = 2000;
  for (size_t i = 0; i < keyed.size() && i < kMaxItems; i++) {
    const ntfs::Info& e = *keyed[i].second;
    OrderedJson item;
    item["name"] = e.Name;
    item["dir"] = e.Directory;
    item["size_bytes"] = e.Size;
    if (e.Modified > 0) {
      // A time outside the clock's range leaves the key out instead of failing the listing.
      if (auto t = fileTime(e.Modified)) item["modified"] = base::FormatRFC3339(*t);
    }
    items.push_back(std::move(item));
  }
  result["path"] = p.path;
  result["items"] = std::move(items);
  result["truncated"] = keyed.size() > kMaxItems;
  return result;
}

}  // namespace quorvane::pluginimage
