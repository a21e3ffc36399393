// The disk restore layer: the layout on the destination, the restore of
// the streams, the read-back, the fix-ups of the restored system and the
// driver merge. This header holds its operation and its pieces.
//
// The pieces of a whole-disk restore: choosing and checking the
// destination, the block pipeline that writes one stream onto the device,
// the read-back check and the progress counter they share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/index.h"
#include "imagerepo/keys.h"
#include "imagerepo/point.h"
#include "internal/base/clock.h"
#include "internal/base/queue.h"
#include "internal/base/reader_at.h"
#include "internal/engine/diskrestore/disk_layout.h"
#include "internal/engine/protocol/progress.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"

namespace quorvane::diskrestore {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

// The restore of a whole disk onto another disk of the machine, with
// read-back and fix-ups.
Answer restore(const RawParams&, Output&);

using protocol::ProgressCounter;

// The phase name of the restore's write lines. It is the backup's: what
// reads a restore's progress takes its write lines under that name.
inline constexpr std::string_view kWritePhase = "backup";
using snapsource::DiskInfo;

// Positioned transfers on the destination: its read side is a
// base::ReaderAt, so the read-back takes any reader. The restore writes
// through a win::Device; tests put a failing one in its place.
class DiskIO : public base::ReaderAt {
 public:
  [[nodiscard]] virtual base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
};

// The transfers of an open device of the machine.
class DeviceIO : public DiskIO {
 public:
  explicit DeviceIO(win::Device& d) : d_(d) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override { return d_.ReadAt(buf, offset); }
  base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    return d_.WriteAt(buf, offset);
  }

 private:
  win::Device& d_;
};

// Passes the transfers through and, after every `every` bytes written,
// forces what was written so far onto the medium on a task of its own, so
// that the medium takes the blocks while the pipeline fetches and writes
// the next ones, and the last flush finds little left. A write waits while
// the writer is `lead` bytes or more ahead of what a flush has covered
// (0: never): a cache that fills far faster than the medium drains would
// otherwise make each flush cover gigabytes, the read-back behind it
// would wait for each, and the last one would find almost all left.
// With `every` 0 the writes reach the device as they return (a handle
// without buffering): each counts as covered at once, and only Flush
// forces the device's own cache. `flush` must be safe to call while
// another task writes.
class FlushingIO : public DiskIO {
 public:
  static constexpr int64_t kEvery = 64 << 20;
  static constexpr int64_t kLead = 16 * kEvery;
  FlushingIO(DiskIO& io, std::function<base::Status()> flush, int64_t every = kEvery, int64_t lead = kLead);
  ~FlushingIO() override;
  FlushingIO(const FlushingIO&) = delete;
  FlushingIO& operator=(const FlushingIO&) = delete;
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const override { return io_.ReadAt(buf, offset); }
  base::Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  // Ends the task after the flush in progress, then forces the rest: the
  // first failure of any flush, since a failure reported once is not
  // reported again by the next. Writes after it are passed through.
  [[nodiscard]] base::Status Flush();
  // Ends the task after the flush in progress, without a flush of its own;
  // whoever waits in waitFlushed stops waiting.
  void Stop();
  // Waits until a successful flush has covered the first `bytes` bytes
  // written through this, counted in the order of writing; false when that
  // will not come (stopped, the last flush failed) or `stop` fires.
  [[nodiscard]] bool waitFlushed(int64_t bytes, std::stop_token stop);

 private:
  void endTask();
  DiskIO& io_;
  std::function<base::Status()> flush_;
  int64_t every_, lead_, unflushed_ = 0;
  int64_t written_ = 0;  // by the writer alone
  std::mutex mu_;
  std::condition_variable_any cv_;
  // failed_: a background flush failed, so the covered bytes may not grow
  // again and the writer no longer waits for them.
  bool wanted_ = false, over_ = false, failed_ = false;
  int64_t asked_ = 0, flushed_ = 0;  // bytes written before the last request, covered by a flush
  // Last, so that it ends before the members its task uses go.
  base::WorkerGroup task_;
};

// What the restore may not overwrite besides the disks the rules name:
// the volume of the running program and the volumes that hold the
// repository's target and the plugin's state folder (GUID paths).
struct Guarded {
  std::string programVolume;
  std::string targetVolume;
  std::string stateVolume;
};

// The destination disk for a destination text such as "HD2", checked
// against the point's disk; a failure with its code and message.
[[nodiscard]] base::Result<win::Disk> chooseTarget(std::string_view destination, const DiskInfo& point,
                                                   const Guarded& guarded);

// Why another disk of this computer already has the identity the restored
// disk takes, or an empty text.
std::string signatureTaken(const DiskInfo& point, const win::Disk& destination);

// Writes one stream of the point at `offset` on the device: one producer
// lists the blocks, eight workers fetch them, the caller writes them in
// block order. `cancel` is the request's cancel signal.
[[nodiscard]] base::Status writeStream(DiskIO& dev, const imagerepo::StreamReader& r, int64_t offset,
                                       const imagerepo::KeyRing& ring, imagerepo::Backend& b, imagerepo::Index& index,
                                       ProgressCounter& counter, std::stop_token cancel);

// The places a restore writes, in the order of writing: the areas it
// writes, then the partitions of the plan, each with its stream's name.
struct Place {
  std::string stream;
  int64_t offset = 0;
};
std::vector<Place> placesOf(const DiskInfo& point, const LayoutPlan& plan);

// Lets a read-back run beside the writing: each block is read only once a
// flush has covered it, and what the check says is held back until the
// writing has ended well (`open`), so that it reads as if it came after.
class ReadBackGate {
 public:
  explicit ReadBackGate(FlushingIO& written) : written_(written) {}
  bool waitFlushed(int64_t bytes, std::stop_token stop) { return written_.waitFlushed(bytes, stop); }
  // Sends the held lines; later ones go out at once.
  void open(Output& out);
  bool isOpen();
  void log(Output& out, std::string_view level, std::string message);

 private:
  FlushingIO& written_;
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::pair<std::string, std::string>> held_;
};

// Reads every written block back and compares it with the point. With a
// gate it runs beside the writing through the gate's FlushingIO.
[[nodiscard]] base::Status verifyDisk(const base::ReaderAt& dev, const DiskInfo& point,
                                      const std::map<std::string, imagerepo::StreamReader>& readers,
                                      const imagerepo::Keys& keys, Output& out, const LayoutPlan& plan,
                                      base::Clock& clock = base::RealClock(), ReadBackGate* gate = nullptr);

// Writes the places of the plan through `io`, flushes, and unless `back`
// is null reads every block back through it: the read-back starts beside
// the writing, a flush behind it, so the disk is read while it is still
// written. Its result counts only once the writing and the flush ended well.
[[nodiscard]] base::Status writeAndCheck(FlushingIO& io, const base::ReaderAt* back, const DiskInfo& point, const LayoutPlan& plan,
                                         const std::map<std::string, imagerepo::StreamReader>& readers,
                                         const imagerepo::Keys& keys, const imagerepo::KeyRing& ring,
                                         imagerepo::Backend& b, imagerepo::Index& index, ProgressCounter& counter,
                                         int64_t total, Output& out);

}  // namespace quorvane::diskrestore
