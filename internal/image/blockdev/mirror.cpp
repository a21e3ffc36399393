#include "internal/image/blockdev/mirror.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/queue.h"

namespace quorvane::blockdev {

Result<std::unique_ptr<Mirror>> NewMirror(std::shared_ptr<Writable> src, std::shared_ptr<DiskFile> dst,
                                          int64_t resumeAt) {
  if (!src || !dst) return base::Failf("blockdev: a mirror needs a source and a destination");
  int64_t size = src->Size();
  QV_TRY(dst->SetLength(size));
  resumeAt = std::clamp<int64_t>(resumeAt, 0, size);
  return std::unique_ptr<Mirror>(new Mirror(std::move(src), std::move(dst), size, resumeAt));
}

IOResult Mirror::ReadSome(std::span<uint8_t> buf, int64_t offset) const {
  std::shared_lock lock(mu_);
  if (switched_.load() == 0) return src_->ReadSome(buf, offset);
  if (offset < 0) return {0, base::Failf("blockdev: read at a negative offset")};
  if (offset >= size_) return {0, base::Fail(ErrEndOfFile)};
  size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(size_ - offset));
  IOResult r = dst_->ReadSome(buf.first(want), offset);
  if (!r.status && r.status.error().IsExactly(ErrEndOfFile)) return {r.n, base::Ok()};
  return r;
}

IOResult Mirror::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  std::unique_lock lock(mu_);
  if (switched_.load() != 0) {
    if (offset < 0 || offset > size_ || static_cast<uint64_t>(size_ - offset) < buf.size())
      return {0, base::Fail(ErrBeyondEnd)};
    if (Status s = dst_->WriteAt(buf, offset); !s) return {0, std::move(s)};
    return {buf.size(), base::Ok()};
  }
  IOResult r = src_->WriteAt(buf, offset);
  if (!r.status) return r;
  int64_t frontier = copied_.load();
  if (offset < frontier && !failed_.load()) {
    // Only the bytes below the frontier: ahead of it the copy brings the
    // source's bytes later, and the destination must still read as zeros
    // there for the skipping of all-zero chunks to be right.
    size_t below = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), frontier - offset));
    if (Status s = dst_->WriteAt(buf.first(below), offset); !s) {
      failed_.store(true);
      return {0, std::move(s)};
    }
  }
  return r;
}

Status Mirror::Flush() {
  std::unique_lock lock(mu_);
  if (switched_.load() != 0) return dst_->Sync();
  QV_TRY(src_->Flush());
  if (copied_.load() > 0) return dst_->Sync();
  return base::Ok();
}

IOResult Mirror::readChunk(std::span<uint8_t> part, int64_t b) const {
  // A chunk is read in a few pieces at once: the source (a point's disk)
  // fetches and opens its blocks one after the other within one read.
  constexpr size_t kPieces = 4;
  size_t piece = (part.size() + kPieces - 1) / kPieces;
  piece = (piece + kUnitOfRead - 1) / kUnitOfRead * kUnitOfRead;
  std::vector<Status> results(kPieces, base::Ok());
  {
    // Each piece keeps its own outcome, so the first piece's error is the
    // one returned, whichever failed first.
    base::WorkerGroup readers;
    for (size_t i = 1; i * piece < part.size(); ++i) {
      readers.Go([&, i](std::stop_token) {
        auto sub = part.subspan(i * piece, std::min(piece, part.size() - i * piece));
        IOResult r = src_->ReadSome(sub, b + static_cast<int64_t>(i * piece));
        if (OkOrEnd(r.status) && !r.status) std::fill(sub.begin() + static_cast<ptrdiff_t>(std::min(r.n, sub.size())), sub.end(), 0);
        results[i] = OkOrEnd(r.status) ? base::Ok() : std::move(r.status);
        return base::Ok();
      });
    }
    auto sub = part.first(std::min(piece, part.size()));
    IOResult r = src_->ReadSome(sub, b);
    if (OkOrEnd(r.status) && !r.status) std::fill(sub.begin() + static_cast<ptrdiff_t>(std::min(r.n, sub.size())), sub.end(), 0);
    results[0] = OkOrEnd(r.status) ? base::Ok() : std::move(r.status);
    (void)readers.Wait();
  }
  for (auto& s : results) {
    if (!s) return {0, std::move(s)};
  }
  return {part.size(), base::Ok()};
}

Status Mirror::Copy(int64_t chunk, const std::function<void(int64_t)>& progress, const std::function<bool()>& stop) {
  if (!stop) return Copy(chunk, progress, std::stop_token{});
  // The question is asked where the copy looks at its token: before the
  // first chunk and after each chunk's progress.
  std::stop_source asked;
  if (stop()) asked.request_stop();
  return Copy(
      chunk,
      [&](int64_t b) {
        if (progress) progress(b);
        if (b < size_ && stop()) asked.request_stop();
      },
      asked.get_token());
}

Status Mirror::Copy(int64_t chunk, const std::function<void(int64_t)>& progress, std::stop_token stop) {
  if (chunk < 1) chunk = kDefaultChunk;
  chunk = std::min<int64_t>(chunk, std::max<int64_t>(size_, 1));
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  int64_t b = copied_.load();
  while (b < size_) {
    if (failed_.load()) return base::Fail(ErrCopyFailed);
    if (stop.stop_requested()) return base::Fail(ErrCopyStopped);
    int64_t n = std::min(chunk, size_ - b);
    std::span<uint8_t> part(buf.data(), static_cast<size_t>(n));
    Status failed = base::Ok();
    bool written = false;
    {
      std::shared_lock lock(mu_);
      IOResult r = readChunk(part, b);
      if (!OkOrEnd(r.status)) {
        failed = std::move(r.status);
      } else {
        bool zero = std::all_of(part.begin(), part.end(), [](uint8_t x) { return x == 0; });
        if (!zero) {
          failed = dst_->WriteAt(part, b);
          written = true;
        }
        if (failed) copied_.store(b + n);
      }
    }
    if (!failed) return failed;
    // The medium takes this chunk while the next ones are read, instead of
    // all of them in the final sync.
    if (written) dst_->StartWriteback(b, n);
    b += n;
    if (progress) progress(b);
  }
  std::unique_lock lock(mu_);
  if (failed_.load()) return base::Fail(ErrCopyFailed);
  QV_TRY(dst_->Sync());
  switched_.store(1);
  return base::Ok();
}

}  // namespace quorvane::blockdev
