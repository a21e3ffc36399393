#include "internal/engine/diskrestore/disk_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/base/casefold.h"
#include "internal/base/ordered_pool.h"
#include "internal/base/queue.h"
#include "internal/base/strings.h"
#include "internal/engine/pipeline/buffer_pool.h"
#include "internal/engine/protocol/codes.h"

using namespace quorvane::protocol;
using namespace quorvane::pipeline;
using namespace quorvane::snapsource;
using quorvane::base::OrderedJob;
using quorvane::base::runOrdered;


namespace quorvane::diskrestore {

namespace {
constexpr int64_t kMiB = 1 << 20;
constexpr int kFetchWorkers = 8;
// Fetched blocks queued for the writer, and jobs queued for the fetch
// workers: enough to ride out a slow read without holding much memory.
constexpr size_t kQueueRoom = 32;
constexpr int kLoggedDifferences = 5;
// The tasks that read and hash the read-back's blocks; the pool holds
// twice as many blocks in flight.
constexpr int kCheckWorkers = 4;

int64_t blockLength(const imagerepo::StreamInfo& s, int64_t i) {
  return std::min(s.BlockSize, s.Size - i * s.BlockSize);
}
}  // namespace

// ---- the destination ----

base::Result<win::Disk> chooseTarget(std::string_view destination, const DiskInfo& point, const Guarded& guarded) {
  std::string name(base::TrimSpace(destination));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const base::Error like = coded(CodeInvalidParams, "the destination is a disk like HD2");
  if (name.size() < 3 || !name.starts_with("HD") || name.size() > 12) return base::Fail(like);
  int64_t n = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') return base::Fail(like);
    n = n * 10 + (c - '0');
  }
  if (n < 1) return base::Fail(like);

  auto disks = win::Disks();
  if (!disks) return base::Fail(disks.error().WithCode(CodeDeviceNoAccess, false));
  const win::Disk* d = nullptr;
  for (const auto& x : *disks)
    if (x.Number == n - 1) d = &x;
  if (!d) return base::Fail(coded(CodeInvalidParams, "there is no disk " + name));
  if (d->System) return base::Fail(coded(CodeInvalidParams, "the destination is the disk this Windows runs from"));
  auto holds = [d](const std::string& volume) {
    if (volume.empty()) return false;
    for (const auto& p : d->Partitions)
      if (p.Vol && base::EqualFold(p.Vol->GUIDPath, volume)) return true;
    return false;
  };
  if (holds(guarded.programVolume))
    return base::Fail(coded(CodeInvalidParams, "the destination holds this program (the start medium)"));
  // Overwriting the disk the point is read from, or the one that keeps the
  // repository's cache, would destroy the restore's own source.
  if (holds(guarded.targetVolume))
    return base::Fail(coded(CodeInvalidParams, "the destination holds the repository's target"));
  if (holds(guarded.stateVolume))
    return base::Fail(coded(CodeInvalidParams, "the destination holds the plugin's state folder"));
  if (d->LogicalSector != point.disk.LogicalSector) {
    return base::Fail(coded(CodeInvalidParams, fmt::format("the destination has sectors of {} bytes, the point {}",
                                                             d->LogicalSector, point.disk.LogicalSector)));
  }
  int64_t need = 0;
  for (const auto& p : point.disk.Partitions) need = std::max(need, p.Offset + p.Length);
  if (point.disk.Style == "gpt") need += gptBackupBytes(point.disk.LogicalSector);
  if (d->Size < need) {
    return base::Fail(coded(CodeInvalidParams, fmt::format("the destination has {} MB, the point needs at least {} MB",
                                                             d->Size / kMiB, need / kMiB)));
  }
  return *d;
}

std::string signatureTaken(const DiskInfo& point, const win::Disk& destination) {
  auto disks = win::Disks();
  if (!disks) return "";
  for (const auto& d : *disks) {
    if (d.Number == destination.Number) continue;
    if (point.disk.Style == "mbr" && d.Style == "mbr" && point.disk.Signature == d.Signature)
      return fmt::format("disk {} of this computer has the same signature", d.Number);
    if (point.disk.Style == "gpt" && d.Style == "gpt" && base::EqualFold(point.disk.DiskID, d.DiskID))
      return fmt::format("disk {} of this computer has the same GPT id", d.Number);
  }
  return "";
}

// ---- writing ----

FlushingIO::FlushingIO(DiskIO& io, std::function<base::Status()> flush, int64_t every, int64_t lead)
    : io_(io), flush_(std::move(flush)), every_(std::max<int64_t>(every, 0)), lead_(std::max<int64_t>(lead, 0)) {
  if (every_ == 0) {
    lead_ = 0;
    return;
  }
  // A writer held back by less than one flush's worth would wait for a
  // flush that is only asked for after its next write.
  if (lead_ > 0) lead_ = std::max(lead_, 2 * every_);
  // A failed flush does not end the task: later ones still force what they
  // can, and the first failure comes back from the last flush.
  task_.Go([this](std::stop_token stop) -> base::Status {
    std::optional<base::Error> first;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [this] { return wanted_; });
      // The last flush forces what a flush still asked for would have.
      if (stop.stop_requested()) break;
      wanted_ = false;
      const int64_t covered = asked_;
      lock.unlock();
      base::Status s = flush_();
      lock.lock();
      if (!s && !first) first = s.error();
      if (!s) {
        failed_ = true;
        cv_.notify_all();
      }
      if (s && covered > flushed_) {
        flushed_ = covered;
        cv_.notify_all();
      }
    }
    if (first) return base::Fail(*first);
    return base::Ok();
  });
}

FlushingIO::~FlushingIO() { Stop(); }

void FlushingIO::endTask() {
  task_.Stop();
  // Its failure stays with the group for Flush.
  (void)task_.Wait();
}

void FlushingIO::Stop() {
  endTask();
  {
    std::lock_guard lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
}

bool FlushingIO::waitFlushed(int64_t bytes, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return flushed_ >= bytes || over_; });
  return flushed_ >= bytes;
}

base::Result<size_t> FlushingIO::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (lead_ > 0) {
    // A flush was asked for at most `every_` bytes back, so this ends once
    // it has run, well or not.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ - flushed_ < lead_ || over_ || failed_; });
  }
  auto n = io_.WriteAt(buf, offset);
  if (n && every_ == 0) {
    {
      std::lock_guard lock(mu_);
      written_ += static_cast<int64_t>(*n);
      flushed_ = written_;
    }
    cv_.notify_all();
  } else if (n) {
    unflushed_ += static_cast<int64_t>(*n);
    written_ += static_cast<int64_t>(*n);
    if (unflushed_ >= every_) {
      unflushed_ = 0;
      {
        std::lock_guard lock(mu_);
        wanted_ = true;
        asked_ = written_;
      }
      cv_.notify_all();
    }
  }
  return n;
}

base::Status FlushingIO::Flush() {
  endTask();
  base::Status s = flush_();
  if (auto background = task_.Wait(); !background) s = background;
  {
    std::lock_guard lock(mu_);
    if (s) flushed_ = written_;
    over_ = true;
  }
  cv_.notify_all();
  return s;
}

namespace {

struct FetchJob : OrderedJob {
  int64_t i = 0;
  imagerepo::BlockEntry entry;
  // Aligned, so that a device opened without buffering can take it.
  win::AlignedBuffer data;
  std::optional<base::Error> err;
};

}  // namespace

base::Status writeStream(DiskIO& dev, const imagerepo::StreamReader& r, int64_t offset, const imagerepo::KeyRing& ring,
                         imagerepo::Backend& b, imagerepo::Index& index, ProgressCounter& counter,
                         std::stop_token cancel) {
  const imagerepo::StreamInfo& info = r.Info();
  if (info.BlockSize <= 0 || info.BlockSize > static_cast<int64_t>(imagerepo::kMaxBlock))
    return base::Fail(coded(CodeVerifyFailed, "the block size of " + info.Name + " is not one a point has"));
  std::optional<base::Error> producerErr;

  // Once the writer fails the pool stops: the producer at its next block,
  // the workers without fetching what is still queued.
  auto produce = [&](const auto& give, std::stop_token halt) {
    const int64_t blocks = r.Blocks();
    for (int64_t i = 0; i < blocks && !halt.stop_requested(); i++) {
      if (cancel.stop_requested()) {
        producerErr = base::Error::Coded(CodeCancelled, "cancelled", false);
        break;
      }
      auto e = r.Entry(i);
      if (!e) {
        producerErr = e.error();
        break;
      }
      if (!e->Data && !e->Allocated) continue;
      auto job = std::make_shared<FetchJob>();
      job->i = i;
      job->entry = *e;
      if (!give(std::move(job), e->Data)) break;
    }
  };
  AlignedPool buffers;
  auto fetcher = [&] {
    return [&](FetchJob& j) {
      auto bytes = imagerepo::ReadBlock(b, ring, index, imagerepo::KindData, j.entry.ID);
      if (bytes) {
        j.data = buffers.take(bytes->size());
        std::copy(bytes->begin(), bytes->end(), j.data.span().begin());
      } else {
        j.err = bytes.error();
      }
    };
  };

  std::optional<base::Error> failure;
  win::AlignedBuffer zeros;
  auto write = [&](FetchJob& j) {
    const int64_t len = blockLength(info, j.i);
    std::span<const uint8_t> bytes;
    if (j.err) {
      failure = coded(CodeVerifyFailed,
                        fmt::format("block {} of {} cannot be read: {}", j.i, info.Name, j.err->Message()));
    } else if (!j.entry.Data) {
      if (zeros.size() != static_cast<size_t>(len)) {
        zeros.resize(static_cast<size_t>(len));
        std::fill(zeros.span().begin(), zeros.span().end(), 0);
      }
      bytes = zeros.span();
    } else if (static_cast<int64_t>(j.data.size()) != len) {
      failure = coded(CodeVerifyFailed, "a block has the wrong size");
    } else {
      bytes = j.data.span();
    }
    if (!failure) {
      const int64_t at = offset + j.i * info.BlockSize;
      auto w = dev.WriteAt(bytes, at);
      if (!w) {
        failure = coded(CodeProviderError, fmt::format("writing at {}: {}", at, w.error().Message()));
      } else if (*w != bytes.size()) {
        failure = coded(CodeProviderError, fmt::format("writing at {}: short write", at));
      } else {
        counter.add(len, info.Name);
      }
    }
    buffers.put(std::move(j.data));
    return !failure;
  };
  runOrdered<FetchJob>(kFetchWorkers, produce, fetcher, write, kQueueRoom);
  if (failure) return base::Fail(*failure);
  if (producerErr) {
    if (producerErr->Code() == CodeCancelled)
      return base::Fail(coded(CodeCancelled, "cancelled; the disk is only partly written"));
    return base::Fail(coded(CodeVerifyFailed, producerErr->Message()));
  }
  return base::Ok();
}

// ---- reading back ----

std::vector<Place> placesOf(const DiskInfo& point, const LayoutPlan& plan) {
  std::vector<Place> out;
  for (const auto& a : point.areas)
    if (plan.sameSize || a.offset < plan.lastEnd) out.push_back({a.stream, a.offset});
  for (const auto& p : plan.disk.Partitions) {
    const SavedPartition* s = point.streamOf(p.Number);
    if (s) out.push_back({s->stream, p.Offset});
  }
  return out;
}

namespace {

// One block of the read-back: read from the device and checked by a
// worker, looked at by the calling task in order.
struct CheckJob : OrderedJob {
  const imagerepo::StreamInfo* info = nullptr;
  int64_t at = 0;  // on the device
  int64_t i = 0;
  imagerepo::BlockEntry entry;
  int64_t len = 0;
  std::optional<base::Error> err;
  bool same = false;
};

}  // namespace

void ReadBackGate::open(Output& out) {
  std::lock_guard lock(mu_);
  open_ = true;
  for (const auto& [level, message] : held_) out.log(level, message);
  held_.clear();
}

bool ReadBackGate::isOpen() {
  std::lock_guard lock(mu_);
  return open_;
}

void ReadBackGate::log(Output& out, std::string_view level, std::string message) {
  std::lock_guard lock(mu_);
  if (open_) {
    out.log(level, message);
  } else {
    held_.emplace_back(std::string(level), std::move(message));
  }
}

base::Status verifyDisk(const base::ReaderAt& dev, const DiskInfo& point, const std::map<std::string, imagerepo::StreamReader>& readers,
                        const imagerepo::Keys& keys, Output& out, const LayoutPlan& plan, base::Clock& clock,
                        ReadBackGate* gate) {
  auto log = [&](std::string_view level, std::string message) {
    if (gate) {
      gate->log(out, level, std::move(message));
    } else {
      out.log(level, message);
    }
  };
  const std::vector<Place> places = placesOf(point, plan);
  for (const Place& place : places)
    if (!readers.contains(place.stream)) return base::Fail(coded(CodeInternal, "repo: no stream " + place.stream));

  // The device is read a few blocks ahead of the comparison, and the block
  // IDs are computed beside each other: one direct read at a time with the
  // hashing in between leaves both the disk and the cores idle half the
  // time. The blocks are still compared, counted and reported in order,
  // and a damaged block list fails only after the blocks before it.
  std::optional<base::Error> listErr;
  auto list = [&](const auto& give, std::stop_token halt) {
    int64_t written = 0;  // the bytes the writer wrote up to the block's end
    for (const Place& place : places) {
      const imagerepo::StreamReader& r = readers.at(place.stream);
      const imagerepo::StreamInfo& info = r.Info();
      for (int64_t i = 0; i < r.Blocks(); i++) {
        if (halt.stop_requested()) return;
        auto e = r.Entry(i);
        if (!e) {
          listErr = coded(CodeVerifyFailed, e.error().Message());
          return;
        }
        if (!e->Data && !e->Allocated) continue;
        auto j = std::make_shared<CheckJob>();
        j->info = &info;
        j->at = place.offset + i * info.BlockSize;
        j->i = i;
        j->entry = *e;
        j->len = blockLength(info, i);
        written += j->len;
        if (gate && !gate->waitFlushed(written, halt)) {
          listErr = coded(CodeCancelled, "the read-back stopped with the writing");
          return;
        }
        if (!give(std::move(j), true)) return;
      }
    }
  };
  auto checker = [&] {
    // Aligned, so that a device opened without buffering can read into it.
    return [&, buffer = win::AlignedBuffer()](CheckJob& j) mutable {
      buffer.resize(static_cast<size_t>(j.len));
      const std::span<uint8_t> buf = buffer.span();
      auto n = dev.ReadAt(buf, j.at);
      if (!n) {
        j.err = coded(CodeProviderError, "reading back: " + n.error().Message());
      } else if (*n != buf.size()) {
        j.err = coded(CodeProviderError, "reading back: the disk ends early");
      } else {
        j.same = j.entry.Data ? keys.BlockID(imagerepo::KindData, buf) == j.entry.ID
                              : std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; });
      }
    };
  };

  int64_t bytesRead = 0, differ = 0;
  auto last = clock.Now();
  std::optional<base::Error> failure;
  auto settle = [&](CheckJob& j) {
    if (j.err) {
      failure = *j.err;
      return false;
    }
    if (!j.same) {
      if (differ < kLoggedDifferences) log("error", fmt::format("{} block {} reads back different", j.info->Name, j.i));
      differ++;
    }
    bytesRead += j.len;
    auto now = clock.Now();
    // Beside the writing the writer's progress speaks.
    if (now - last >= std::chrono::seconds(1) && (!gate || gate->isOpen())) {
      last = now;
      out.progress("verify", bytesRead, 0, j.info->Name);
    }
    return true;
  };
  runOrdered<CheckJob>(kCheckWorkers, list, checker, settle);
  if (failure) return base::Fail(*failure);
  if (listErr) return base::Fail(*listErr);
  if (differ > 0)
    return base::Fail(coded(CodeVerifyFailed, fmt::format("{} blocks read back different from the point", differ)));
  log("info", fmt::format("read back and compared: {} MB", bytesRead / kMiB));
  return base::Ok();
}

base::Status writeAndCheck(FlushingIO& io, const base::ReaderAt* back, const DiskInfo& point, const LayoutPlan& plan,
                           const std::map<std::string, imagerepo::StreamReader>& readers, const imagerepo::Keys& keys,
                           const imagerepo::KeyRing& ring, imagerepo::Backend& b, imagerepo::Index& index,
                           ProgressCounter& counter, int64_t total, Output& out) {
  ReadBackGate gate(io);
  base::WorkerGroup check;
  if (back) {
    check.Go([&](std::stop_token) { return verifyDisk(*back, point, readers, keys, out, plan, base::RealClock(), &gate); });
  }
  // On every way out the read-back ends before what it reads goes; what it
  // found before a failure of the writing is dropped with it.
  auto written = [&]() -> base::Status {
    for (const Place& place : placesOf(point, plan))
      QV_TRY(writeStream(io, readers.at(place.stream), place.offset, ring, b, index, counter, out.cancelToken()));
    if (auto s = io.Flush(); !s) return base::Fail(coded(CodeProviderError, "flushing the disk: " + s.error().Message()));
    return base::Ok();
  }();
  if (!written) {
    io.Stop();
    (void)check.Wait();
    return written;
  }
  if (!back) return base::Ok();
  out.progress("verify", 0, total);
  gate.open(out);
  return check.Wait();
}

}  // namespace quorvane::diskrestore
