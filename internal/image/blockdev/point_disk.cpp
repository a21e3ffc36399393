/*
 * Turns the JSON description of a point into a readable disk and speeds up its start by loading
 * blocks that an earlier start used. DiskOfInfo checks the description, and pointDisk maps the
 * streams it names onto extents of the disk. startPreload reads the list of block IDs saved last
 * time, fetches them in one thread and records the IDs used now, while a second thread saves the
 * new list when the window is over. Finish joins both threads before it drops the cache they work
 * with.
 */
#include "internal/image/blockdev/point_disk.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/crypto/crypto.h"
#include "internal/image/blockdev/files_internal.h"

namespace quorvane::blockdev {
namespace {

inline constexpr base::Sentinel ErrInfoDamaged{"blockdev: the point's description of the disk is damaged"};

// A stream of the point as one piece's reader.
class StreamPiece final : public ReaderAt {
 public:
  explicit StreamPiece(imagerepo::StreamReader r) : r_(std::move(r)) {}
  // Translates the stream's end into ErrEndOfFile, the end marker that readers of a ReaderAt such
  // as the overlay test for; other errors pass unchanged.
  IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    auto r = r_.ReadAt(buf, offset);
    if (!r.status && r.status.error().Is(imagerepo::ErrEndOfStream)) return {r.n, base::Fail(ErrEndOfFile)};
    return {r.n, std::move(r.status)};
  }

 private:
  imagerepo::StreamReader r_;
};

// Accepts only whole JSON numbers that fit: 1.0 is refused, and so is 9223372036854775808, which
// would otherwise turn negative in the conversion. On failure out is left untouched.
bool int64Of(const base::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  out = it->get<int64_t>();
  return true;
}

// Compares with size - offset because offset + length could overflow. For size 120, offset 100 and
// length 50, the test 50 <= 20 fails.
bool inside(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// Entries are checked only up to the first one with the wanted number; damage in a later entry
// goes unnoticed. A disk that is not listed gets a different error from a damaged description.
Result<DiskInfo> DiskOfInfo(std::string_view infoJson, int number) {
  QV_ASSIGN(base::Json info, base::ParseJson(infoJson));
  if (!info.is_object()) return base::Fail(ErrInfoDamaged);
  auto disks = info.find("disks");
  if (disks == info.end() || !disks->is_array()) return base::Fail(ErrInfoDamaged);
  for (const auto& d : *disks) {
    int64_t n = 0;
    if (!d.is_object() || !int64Of(d, "number", n)) return base::Fail(ErrInfoDamaged);
    if (n != number) continue;
    DiskInfo out;
    out.Number = number;
    // The size has to be known first, since areas and partitions are checked against it.
    if (!int64Of(d, "size", out.Size) || out.Size < 0) return base::Fail(ErrInfoDamaged);
    // A missing or null list counts as empty; any other type is damage. The same holds for
    // partitions and streams below.
    if (auto a = d.find("areas"); a != d.end() && !a->is_null()) {
      if (!a->is_array()) return base::Fail(ErrInfoDamaged);
      for (const auto& e : *a) {
        Area area;
        if (!e.is_object() || !e.contains("stream") || !e["stream"].is_string() || !int64Of(e, "offset", area.Offset) ||
            !int64Of(e, "length", area.Length) || !inside(area.Offset, area.Length, out.Size))
          return base::Fail(ErrInfoDamaged);
        area.Stream = e["stream"].get<std::string>();
        out.Areas.push_back(std::move(area));
      }
    }
    if (auto ps = d.find("partitions"); ps != d.end() && !ps->is_null()) {
      if (!ps->is_array()) return base::Fail(ErrInfoDamaged);
      for (const auto& e : *ps) {
        PartitionPlace p;
        int64_t num = 0;
        // The range is checked before the number is narrowed to int further down.
        if (!e.is_object() || !int64Of(e, "number", num) || num < 0 || num > std::numeric_limits<int>::max() ||
            !int64Of(e, "offset", p.Offset) || !int64Of(e, "length", p.Length) ||
            !inside(p.Offset, p.Length, out.Size))
          return base::Fail(ErrInfoDamaged);
        p.Number = static_cast<int>(num);
        out.Partitions.push_back(p);
      }
    }
    if (auto ss = d.find("streams"); ss != d.end() && !ss->is_null()) {
      if (!ss->is_object()) return base::Fail(ErrInfoDamaged);
      for (const auto& [key, e] : ss->items()) {
        int num = 0;
        // The key must be a number to its last character: "3" is taken, while "3x" and an empty
        // key are damage.
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), num);
        if (ec != std::errc() || end != key.data() + key.size() || !e.is_object() || !e.contains("stream") ||
            !e["stream"].is_string())
          return base::Fail(ErrInfoDamaged);
        out.Streams[num] = e["stream"].get<std::string>();
      }
    }
    return out;
  }
  return base::Failf("blockdev: the point holds no disk " + std::to_string(number));
}

Result<std::shared_ptr<Disk>> pointDisk(const PointOnDisk& p) {
  if (!p.Pt) return base::Failf("blockdev: no point");
  std::vector<Extent> extents;
  for (const Area& a : p.Disk.Areas) {
    QV_ASSIGN(auto r, p.Pt->Stream(a.Stream));
    extents.push_back({a.Offset, a.Length, std::make_shared<StreamPiece>(std::move(r))});
  }
  for (const PartitionPlace& part : p.Disk.Partitions) {
    auto it = p.Disk.Streams.find(part.Number);
    // A partition without a stream adds no extent and is not an error.
    if (it == p.Disk.Streams.end()) continue;
    QV_ASSIGN(auto r, p.Pt->Stream(it->second));
    extents.push_back({part.Offset, part.Length, std::make_shared<StreamPiece>(std::move(r))});
  }
  return NewDisk(p.Disk.Size, std::move(extents));
}

// The newline keeps the two texts apart, so that "ab" with "c" and "a" with "bc" hash differently.
// The first 16 bytes of the hash give a name of 32 hex digits plus ".ids".
std::string bootSetName(std::string_view device, std::string_view diskText) {
  std::string text(device);
  text += '\n';
  text += diskText;
  auto h = crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return base::HexEncode(std::span(h.data(), 16)) + ".ids";
}

// Any problem yields an empty list, because the list only speeds up a start. The file is bare
// 32-byte IDs: 96 bytes give three, and 100 bytes give none.
std::vector<imagerepo::ID> readBootSet(const std::string& path) {
  auto data = detail::readSmallFile(path, kMaxBootSet * 32);
  if (!data || !*data) return {};
  const base::Bytes& b = **data;
  if (b.size() % 32 != 0) return {};
  std::vector<imagerepo::ID> ids(b.size() / 32);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].b.data(), b.data() + 32 * i, 32);
  return ids;
}

Status writeBootSet(const std::string& path, const std::vector<imagerepo::ID>& recorded, size_t previous) {
  // A much shorter recording does not replace a fuller list: after 1000 IDs, 499 leave the file
  // alone and 500 replace it.
  if (recorded.empty() || recorded.size() < previous / 2) return base::Ok();
  // Keeps the earliest entries up to the limit that readBootSet accepts, so the file can be read
  // back.
  size_t n = std::min(recorded.size(), kMaxBootSet);
  base::Bytes data(n * 32);
  for (size_t i = 0; i < n; ++i) std::memcpy(data.data() + 32 * i, recorded[i].b.data(), 32);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) QV_TRY(base::MkdirAll(path.substr(0, slash), 0700));
  std::string tmp = path + ".tmp";
  QV_TRY(detail::writeSyncedFile(tmp, data));
  QV_TRY(detail::removeIfThere(path));
  return detail::renameFile(tmp, path);
}

// Returns an object in every case; problems with the cache only reach warn. The clock is held by
// reference in the timer thread and must outlive the result.
std::unique_ptr<Preload> startPreload(const PointOnDisk& p, const std::string& stateDir, const std::string& runDir,
                                      std::function<void(std::string)> warn, std::chrono::milliseconds window,
                                      base::Clock& clock) {
  std::unique_ptr<Preload> pre(new Preload());
  pre->pt_ = p.Pt;
  pre->warn_ = warn ? std::move(warn) : [](std::string) {};
  pre->path_ = joinPath(joinPath(stateDir, "bootsets"), bootSetName(p.Device, "disk" + std::to_string(p.Disk.Number)));
  std::vector<imagerepo::ID> previous = readBootSet(pre->path_);
  pre->previous_ = previous.size();
  if (!p.Pt) {
    // Set on both early returns, so that WaitLoaded does not wait for a thread that never starts.
    pre->done_ = true;
    return pre;
  }
  if (Status s = p.Pt->CacheIn(joinPath(runDir, "cache"), kBootCacheLimit); !s) {
    pre->warn_("no folder for preloading: " + s.error().Message());
    pre->done_ = true;
    return pre;
  }
  pre->active_ = true;
  p.Pt->Record(true);
  // The threads hold a bare pointer. It stays valid because the destructor runs Finish, which
  // joins them before the members go.
  Preload* self = pre.get();
  pre->prefetch_ = std::jthread([self, ids = std::move(previous)] {
    // Written before the task ends; Finish reads it only after the join.
    int n = ids.empty() ? 0 : self->pt_->Prefetch(ids, kPrefetchWorkers, self->stop_.get_token());
    std::lock_guard g(self->doneMu_);
    self->loaded_ = n;
    self->done_ = true;
    self->doneCv_.notify_all();
  });
  pre->timer_ = std::jthread([self, window, &clock](std::stop_token tok) {
    // When Finish stops the sleep early, this thread saves nothing and Finish does it instead.
    if (clock.Sleep(window, tok)) self->save();
  });
  return pre;
}

void Preload::save() {
  // The timer and Finish can both get here. The later one waits until the first is through, so
  // Finish goes on only once the list is written. A warning may therefore come from the timer
  // thread.
  std::call_once(once_, [this] {
    if (!active_) return;
    // Recording stops before the list is taken, so blocks read after the window stay out of it.
    pt_->Record(false);
    if (Status s = writeBootSet(path_, pt_->Recorded(), previous_); !s)
      warn_("the blocks of the start cannot be noted: " + s.error().Message());
  });
}

// The order matters: the timer is joined first, the list is saved, and the prefetch is stopped and
// joined before the cache goes, so no thread still uses it. finish_ makes a second caller wait and
// then receive the same count.
int Preload::Finish() {
  std::lock_guard g(finish_);
  if (finished_) return WaitLoaded();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  save();
  stop_.request_stop();
  if (prefetch_.joinable()) prefetch_.join();
  // The cache holds decrypted blocks: it goes with the run.
  if (active_) pt_->DropCache();
  finished_ = true;
  return WaitLoaded();
}

// Blocks until the prefetch has ended or was never started. Finish may call it while holding
// finish_, since done_ is already set by then.
int Preload::WaitLoaded() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return done_; });
  return loaded_;
}

Preload::~Preload() { (void)Finish(); }

}  // namespace quorvane::blockdev
