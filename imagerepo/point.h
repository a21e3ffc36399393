// Reading restore points back: listing and opening points, reading blocks
// through a small memory cache and an optional disk cache, recording which
// blocks a reader touched, prefetching, and every stream of a point as a
// random-access byte source.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/index.h"
#include "imagerepo/keys.h"
#include "imagerepo/manifest.h"

namespace quorvane::imagerepo {

// The end of a stream, as ReadAt of a StreamReader reports it.
inline constexpr base::Sentinel ErrEndOfStream{"EOF"};

// One manifest object found on the storage.
struct PointFile {
  std::string Point;  // from the object's name
  std::string Name;
  int64_t Size = 0;
  TimePoint ModTime{};
  bool Intact = false;  // magic and closing SHA-256 right, checked without keys
};

// The intact manifest objects, sorted by object name.
[[nodiscard]] Result<std::vector<PointFile>> ListPoints(Backend& b);
// The same with the damaged objects kept.
[[nodiscard]] Result<std::vector<PointFile>> listPointFiles(Backend& b);

// One block read from the repository, without caches. A pack found missing
// or short is forgotten in the index and the block's next location tried.
[[nodiscard]] Result<Bytes> ReadBlock(Backend& b, const KeyRing& ring, Index& index, uint8_t kind, const ID& id);

class StreamReader;
class Point;

// What OpenEachPoint hands over for one point: the opened point, or the
// error of the last of its manifest objects tried.
using EachPoint = std::function<void(std::string_view point, Result<std::shared_ptr<Point>> opened)>;

// An opened restore point; many tasks may read through it at once. The
// disk cache, once turned on, belongs to the point: it checks every cached
// block against its ID when reading it back, and the point removes its
// cache files when it goes.
class Point : public std::enable_shared_from_this<Point> {
 public:
  imagerepo::Manifest Manifest;

  ~Point();
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

  // The first stream of the manifest with that name ("repo: no stream <name>").
  [[nodiscard]] Result<StreamReader> Stream(std::string_view name);
  // A block through the caches, with recording.
  [[nodiscard]] Result<Bytes> ReadBlock(uint8_t kind, const ID& id);
  // Turns on the disk cache of data blocks in `folder` (made with mode
  // 0700), holding at most `maxBytes`.
  [[nodiscard]] Status CacheIn(const std::string& folder, int64_t maxBytes);
  // Recording of first reads of data blocks.
  void Record(bool on);
  std::vector<ID> Recorded();
  // Fetches blocks into the disk cache with `workers` tasks until the cache
  // is full or `stop` fires; the number of blocks newly stored.
  int Prefetch(const std::vector<ID>& ids, int workers, std::stop_token stop = {});
  // Removes the disk cache's files (and its folder when empty); reads go to
  // the repository afterwards. The destructor does this too.
  void DropCache();

  // The block entries of one block-entry segment of a stream.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<BlockEntry>>> entrySegment(const SegmentInfo& s);
  // A block through the caches, shared rather than copied.
  [[nodiscard]] Result<std::shared_ptr<const Bytes>> block(uint8_t kind, const ID& id);

 private:
  friend Result<std::shared_ptr<Point>> OpenPoint(std::shared_ptr<Backend>, std::shared_ptr<const KeyRing>,
                                                  std::shared_ptr<Index>, std::string_view, std::string_view,
                                                  std::span<const PointFile>);
  friend Status OpenEachPoint(std::shared_ptr<Backend>, std::shared_ptr<const KeyRing>, std::shared_ptr<Index>,
                              std::string_view, const EachPoint&);
  Point(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring, std::shared_ptr<Index> index)
      : b_(std::move(b)), ring_(std::move(ring)), index_(std::move(index)) {}
  // A new point of one manifest object's bytes, if they open with the ring
  // for that point and device.
  static Result<std::shared_ptr<Point>> open(const std::shared_ptr<Backend>& b,
                                             const std::shared_ptr<const KeyRing>& ring,
                                             const std::shared_ptr<Index>& index, std::string_view point,
                                             std::string_view device, const Bytes& manifest);

  struct Fetched {
    bool mine = false;  // this task read it
    std::shared_ptr<const Bytes> bytes;
    bool kept = false;
  };
  Fetched fetch(const ID& id);
  bool keep(const ID& id, const Bytes& bytes);
  std::shared_ptr<const Bytes> fromDisk(const ID& id);
  std::string cachePath(const ID& id) const;

  std::shared_ptr<Backend> b_;
  std::shared_ptr<const KeyRing> ring_;
  std::shared_ptr<Index> index_;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<BlockEntry>>> entrySegments_;
  std::unordered_map<ID, std::shared_ptr<const Bytes>, IDHash> cache_;
  std::deque<ID> order_;
  std::string cacheDir_;
  int64_t cacheMax_ = 0;
  int64_t cacheBytes_ = 0;
  std::unordered_map<ID, int64_t, IDHash> cached_;  // ID to the bytes its file holds
  std::unordered_set<ID, IDHash> fetching_;
  std::condition_variable fetchDone_;
  bool recording_ = false;
  std::vector<ID> recorded_;
  std::unordered_set<ID, IDHash> seen_;
};

// Opens the first manifest object of the point that opens with the key
// ring for that point and device. None listed: ErrPointNotFound; else the
// error of the last one tried.
[[nodiscard]] Result<std::shared_ptr<Point>> OpenPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                                       std::shared_ptr<Index> index, std::string_view device,
                                                       std::string_view point);
// The same from a listing made before (ListPoints), so that opening every
// point of a repository lists its manifests once, not once per point.
[[nodiscard]] Result<std::shared_ptr<Point>> OpenPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                                       std::shared_ptr<Index> index, std::string_view device,
                                                       std::string_view point, std::span<const PointFile> listed);
// Every point of the repository in the order of ListPoints, each manifest
// object read once: the first intact object of a point that opens is the
// point; a point none of whose intact objects opens comes with the error of
// the last one tried; a point with no intact object is left out, as
// ListPoints leaves it out. Opening all points this way reads each object
// once instead of once to list it and once to open it.
[[nodiscard]] Status OpenEachPoint(std::shared_ptr<Backend> b, std::shared_ptr<const KeyRing> ring,
                                   std::shared_ptr<Index> index, std::string_view device, const EachPoint& each);

// The random-access reader of one stream of a point.
class StreamReader {
 public:
  // The entry of block i ("repo: block outside the stream" past the end).
  [[nodiscard]] Result<BlockEntry> Entry(int64_t i) const;
  struct ReadResult {
    size_t n = 0;
    Status status;
  };
  // Fills buf from the offset: fewer bytes only with an error, and
  // ErrEndOfStream at the stream's end.
  ReadResult ReadAt(std::span<uint8_t> buf, int64_t offset) const;
  int64_t Blocks() const { return starts_.empty() ? 0 : starts_.back(); }
  const StreamInfo& Info() const { return info_; }

 private:
  friend class Point;
  StreamReader(std::shared_ptr<Point> p, StreamInfo info);
  std::shared_ptr<Point> p_;
  StreamInfo info_;
  std::vector<int64_t> starts_;  // first block of each block-entry segment, then the total
};

}  // namespace quorvane::imagerepo
