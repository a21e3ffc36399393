// A restore point's disk as one virtual disk, and the preloading of the
// blocks a machine read while it started from it.
//
// The whole-disk view puts each raw area and each saved partition of the
// chosen disk at its place, read from the point's stream of that name;
// what no stream covers (unsaved partitions) reads as zeros.
//
// The preloading remembers, per repository device and disk, which data
// blocks a machine read during its first 300 seconds (the boot set, a file
// of 32-byte block IDs under <state folder>/bootsets), and at the next
// start of that disk fetches them into a block cache in the run folder,
// eight at a time, while the machine boots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "imagerepo/point.h"
#include "internal/base/clock.h"
#include "internal/image/blockdev/disk.h"

namespace quorvane::blockdev {

// A stretch of a disk outside its partitions, saved as a stream of its own.
struct Area {
  std::string Stream;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// A partition of a saved disk as far as the whole-disk view needs it.
struct PartitionPlace {
  int Number = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// What the whole-disk view reads of a disk record of the point's
// description: its number, size, raw areas, partitions and the stream of
// each saved partition (by partition number).
struct DiskInfo {
  int Number = 0;
  int64_t Size = 0;
  std::vector<Area> Areas;
  std::vector<PartitionPlace> Partitions;
  std::map<int, std::string> Streams;
};

// The disk record numbered `number` among the `disks` of a point's
// description (JSON). Places outside the disk, negative or overlong
// figures are a damaged description.
[[nodiscard]] Result<DiskInfo> DiskOfInfo(std::string_view infoJson, int number);

// A point opened for its whole disk: the point, the device ID of the
// repository's configuration and the chosen disk.
struct PointOnDisk {
  std::shared_ptr<imagerepo::Point> Pt;
  std::string Device;
  DiskInfo Disk;
};

// The whole-disk view: raw areas first, then each partition that has a
// stream; a stream that the point lacks fails with "repo: no stream <name>".
[[nodiscard]] Result<std::shared_ptr<blockdev::Disk>> pointDisk(const PointOnDisk& p);

inline constexpr int64_t kBootCacheLimit = 4294967296;
inline constexpr size_t kMaxBootSet = 200000;
inline constexpr int kPrefetchWorkers = 8;
inline constexpr std::chrono::seconds kBootWindow{300};

// "<32 hex digits>.ids": the first 16 bytes of SHA-256 over the device ID,
// a line feed and the disk text ("disk0").
std::string bootSetName(std::string_view device, std::string_view diskText);
// The IDs of a boot set file; none for a missing, unreadable or damaged one.
std::vector<imagerepo::ID> readBootSet(const std::string& path);
// Replaces the boot set with the first 200000 recorded IDs, unless fewer
// than half the previous count were recorded (or none).
[[nodiscard]] Status writeBootSet(const std::string& path, const std::vector<imagerepo::ID>& recorded,
                                  size_t previous);

// One run's preloading; Finish (or the destructor) ends it and joins its
// tasks.
class Preload {
 public:
  ~Preload();
  Preload(const Preload&) = delete;
  Preload& operator=(const Preload&) = delete;

  // Ends the preloading: saves the boot set unless that happened already,
  // stops and waits for the prefetch, removes the block cache and gives the
  // number of blocks the prefetch stored. Later calls wait and return the
  // same.
  int Finish();
  // Waits until the prefetch has ended (without ending it) and gives the
  // number of blocks it stored.
  int WaitLoaded();

 private:
  friend std::unique_ptr<Preload> startPreload(const PointOnDisk&, const std::string&, const std::string&,
                                               std::function<void(std::string)>, std::chrono::milliseconds,
                                               base::Clock&);
  Preload() = default;
  void save();

  std::shared_ptr<imagerepo::Point> pt_;
  std::string path_;
  size_t previous_ = 0;
  std::function<void(std::string)> warn_;
  bool active_ = false;  // a cache was set: there is a save step

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // the prefetch task has ended
  int loaded_ = 0;
  std::stop_source stop_;
  std::jthread prefetch_;
  std::once_flag once_;
  std::mutex finish_;
  bool finished_ = false;
  std::jthread timer_;
};

// Starts recording and prefetching for one run of the point's disk; the
// save step runs after `window` (300 seconds) of `clock` or at Finish.
// Problems reach `warn` as texts; the run goes on without preloading.
std::unique_ptr<Preload> startPreload(const PointOnDisk& p, const std::string& stateDir, const std::string& runDir,
                                      std::function<void(std::string)> warn,
                                      std::chrono::milliseconds window = kBootWindow,
                                      base::Clock& clock = base::RealClock());

}  // namespace quorvane::blockdev
