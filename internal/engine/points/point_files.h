// A restore point opened for file access: the repository, the point, its
// description, the chosen disk and that disk's NTFS volumes under short
// names (C, p2, d2p1), each volume's file list loaded on first use from the
// stored file catalog or, without one, from the image's master file table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "imagerepo/index.h"
#include "imagerepo/keys.h"
#include "imagerepo/point.h"
#include "internal/archive/target.h"
#include "internal/base/timeutil.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/repoaccess/params.h"
#include "internal/engine/snapsource/point_description.h"
#include "internal/engine/snapsource/volume_catalog.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/disk.h"

namespace quorvane::points {

using base::Json;
using repoaccess::EncryptionParam;
using repoaccess::PointRef;
using snapsource::DiskInfo;
using snapsource::PointDescription;
using repoaccess::OnePointParams;

// The parameters that browse and the file restore share.
struct FileParams {
  archive::Target target;
  EncryptionParam encryption;
  PointRef restore_point;
  std::string source, path, destination, state_dir, conflict;
  std::vector<std::string> files;
  bool permissions = false, original = false;
  // Set only by callers that need the whole disk, never by a request.
  bool wholeDisk = false;
};
// The keys of a request; wholeDisk is none of them.
inline auto JsonFieldsOf(const FileParams*) {
  using base::JsonField;
  using P = FileParams;
  return std::tuple{JsonField{"target", &P::target},
                    JsonField{"encryption", &P::encryption},
                    JsonField{"restore_point", &P::restore_point},
                    JsonField{"source", &P::source},
                    JsonField{"path", &P::path},
                    JsonField{"files", &P::files},
                    JsonField{"destination", &P::destination},
                    JsonField{"state_dir", &P::state_dir},
                    JsonField{"permissions", &P::permissions},
                    JsonField{"original", &P::original},
                    JsonField{"conflict", &P::conflict}};
}
base::Status DecodeJson(const Json& j, FileParams& p);

class ReadAhead;

// A volume's file list by record number, held as the arrays it was decoded
// in (one per catalog block), each sorted by record and every one above the
// one before, so that a list of millions of files is neither copied nor
// allocated file by file.
class FileEntries {
 public:
  // Takes lists in any order; of two entries with one record number the
  // later stays.
  void assign(std::vector<std::vector<ntfs::Info>> lists);
  // The entry of a record, or none.
  const ntfs::Info* find(uint64_t record) const;
  // The entry of a record; an empty one for a record that is not listed.
  const ntfs::Info& operator[](uint64_t record) const;
  size_t size() const;
  // Every entry in record order.
  template <typename F>
  void forEach(F&& fn) const {
    for (const auto& l : lists_) {
      for (const auto& e : l) fn(e);
    }
  }

 private:
  std::vector<std::vector<ntfs::Info>> lists_;
};

// A volume's stream as the NTFS reader's byte source. A reader that knows
// which blocks it will read, and in which order, can have them fetched ahead
// (`plan`): then each planned block is read, opened and checked once and
// held until its last planned use is passed, however many files share it.
class VolumeSource final : public ntfs::ReaderAt {
 public:
  VolumeSource(std::shared_ptr<imagerepo::Point> pt, imagerepo::StreamReader r);
  ~VolumeSource() override;
  VolumeSource(const VolumeSource&) = delete;
  VolumeSource& operator=(const VolumeSource&) = delete;

  base::Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t offset) const override;
  int64_t blockSize() const;
  int64_t size() const;

  // One planned block: its index in the stream and the last step that uses it.
  struct Use {
    int64_t block = 0, last = 0;
  };
  // Starts `workers` tasks fetching the blocks in the order given (first use
  // first), holding at most about `maxBytes` at once. Replaces a plan before.
  void plan(std::vector<Use> blocks, int workers, int64_t maxBytes, std::stop_token stop);
  // The reader is done with every step up to `step`: blocks last used there go.
  void passed(int64_t step);
  // Stops the workers and drops what they hold.
  void endPlan();
 private:
  std::shared_ptr<imagerepo::Point> pt_;
  imagerepo::StreamReader r_;
  std::unique_ptr<ReadAhead> ahead_;
};

// One listed NTFS volume of the point.
struct FileVolume {
  std::string name, label, role;
  int disk = 0;
  std::string stream;
  std::vector<std::string> catalog;

  std::unique_ptr<VolumeSource> source;  // the stream, for the reader
  std::shared_ptr<ntfs::Volume> vol;       // empty until loaded
  FileEntries entries;
  std::map<uint64_t, std::vector<uint64_t>> children;
  ntfs::DescriptorTable sds;
  bool sdsRead = false;

  // The stored security descriptor of a file or folder.
  [[nodiscard]] base::Result<std::vector<uint8_t>> descriptorOf(uint64_t record);
  // The same for a record read already.
  [[nodiscard]] base::Result<std::vector<uint8_t>> descriptorOf(const ntfs::Record& rec);
};

// Where a point path leads: a volume (null for the point itself) and a record.
struct Resolved {
  FileVolume* volume = nullptr;
  uint64_t record = 0;
};

class OpenedPoint {
 public:
  OpenedPoint() = default;
  ~OpenedPoint() { done(); }
  OpenedPoint(const OpenedPoint&) = delete;
  OpenedPoint& operator=(const OpenedPoint&) = delete;

  std::shared_ptr<imagerepo::Backend> b;
  std::shared_ptr<const imagerepo::KeyRing> ring;
  std::shared_ptr<imagerepo::Index> index;
  std::shared_ptr<imagerepo::Point> pt;
  PointDescription info;
  const DiskInfo* disk = nullptr;
  std::string device;
  std::map<std::string, std::unique_ptr<FileVolume>> volumes;  // by lower-case name
  std::vector<std::string> order;
  // Per disk of `info`, by partition number: the file catalog's block IDs.
  std::vector<std::map<int, std::vector<std::string>>> catalogs;

  // Closes the index, then the repository; later calls do nothing.
  void done();
  void addVolumes(const DiskInfo& d, bool prefixed);
  [[nodiscard]] base::Status load(FileVolume& v);
  [[nodiscard]] base::Result<Resolved> resolve(std::string_view path);

 private:
  friend base::Result<std::unique_ptr<OpenedPoint>> openForFiles(const FileParams& p);
  std::function<void()> close_;
};

// Opens the point named by the parameters; failures are plugin failures.
[[nodiscard]] base::Result<std::unique_ptr<OpenedPoint>> openForFiles(const FileParams& p);

// The parameters that open a point's whole disk, for the operations that
// start a machine from it.
FileParams wholeDiskFiles(const OnePointParams& p);

// A catalog time as a time; none for 0 or less and for times beyond what
// the clock can hold (before 1677, after 2262).
std::optional<base::TimePoint> fileTime(int64_t t);

// The volume of a partition under its name and label, by the rules of
// the point's volume names; exposed for the tests of those rules.
struct VolumeName {
  std::string name, label;
};
VolumeName nameVolume(const win::Partition& part, int disk, bool prefixed);

}  // namespace quorvane::points
