// Reading a committed image point back and comparing it, block by block,
// with the shadow copies (and raw disk areas) it was made from while they
// still exist, and naming the files that own the bytes that differ.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/plan.h"

namespace quorvane::backup {

using protocol::Output;
using pipeline::Allocation;
using pipeline::VolumeReader;

// The allocations a backup used, by stream name.
using Allocations = std::map<std::string, std::shared_ptr<const Allocation>>;

// At most this many differing offsets are kept per stream, and this many
// differing blocks get an error line of their own.
inline constexpr size_t kKeptOffsets = 16;
inline constexpr int64_t kBlockLines = 5;
// A progress line after this many compared blocks.
inline constexpr int64_t kCompareProgressEvery = 256;

// The counters of one comparison over all its streams. A differing block
// is one whose stored bytes differ from the source's, or whose stored copy
// fails the repository's checks (its ID is then in `damaged`).
class Comparison {
 public:
  Comparison(imagerepo::Point& point, Output& out, int64_t total, std::stop_token cancel, int workers = 0)
      : point_(point), out_(out), total_(total), cancel_(std::move(cancel)), workers_(workers) {}

  // Compares stream `name` of the point with `source` from offset 0 for
  // `length` bytes, block by block where the allocation says used.
  // `display` names the stream in progress lines. The failure is one of the
  // plugin's ("internal", "provider_error", "target_unreachable",
  // "cancelled"); differences are counted, not failed.
  [[nodiscard]] base::Status stream(const std::string& name, const std::string& display, const VolumeReader& source,
                                    int64_t length, const Allocation& alloc);

  int64_t walked = 0;     // bytes walked, used or not
  int64_t compared = 0;   // blocks compared
  int64_t bytes = 0;      // bytes compared
  int64_t differing = 0;  // blocks that differ
  // Per stream, the stream offsets of the first differing 4 KiB pieces.
  std::map<std::string, std::vector<int64_t>> offsets;
  // Stored blocks that failed the repository's checks, and stored blocks
  // that read back well but hold other bytes than the source.
  std::vector<imagerepo::ID> damaged, differ;

 private:
  imagerepo::Point& point_;
  Output& out_;
  int64_t total_;
  std::stop_token cancel_;
  int workers_;
};

// What the comparison of a backup run works with.
struct CompareRun {
  std::shared_ptr<imagerepo::Backend> b;
  std::shared_ptr<const imagerepo::Keys> keys;
  std::string device;                          // the repository's device, to open the point
  const imagerepo::Manifest* manifest = nullptr;
  const Allocations* allocs = nullptr;         // recorded by the backup; may be null
  std::span<const win::DiskPlan> plans;
  int64_t total = 0;                           // the backup's byte total, for progress
  std::span<const std::string> exclude;        // the run's extra exclusion patterns
};

// Reads the point of the run back and compares it with the raw areas of
// its disks and the shadow copies of its partitions. A difference fails
// with "verify_failed" naming, for NTFS volumes, the files that own the
// differing bytes. A point that differs is marked (point_marks.h), so that
// list, verify and restore see it; stored blocks that failed the
// repository's checks are filed in its bad-block list.
[[nodiscard]] base::Status compareWithSource(const CompareRun& run, Output& out);

// The records, attributes and files whose clusters hold the offsets of a
// volume, each named once; each text also goes out as a warn line.
std::vector<std::string> explainBytes(const ntfs::Volume& vol, std::span<const int64_t> offsets, Output& out,
                                      std::string_view stream);

// A text in double quotes, with quotes, backslashes, control characters
// and bytes that are no UTF-8 escaped.
std::string quotedText(std::string_view s);

}  // namespace quorvane::backup
