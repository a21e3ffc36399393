// The description of an image point, the "info" text of its manifest: the
// backup writes it and the restore and the point's files read it, through
// one field list per record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/plan.h"
#include "internal/image/win/vss.h"

namespace quorvane::snapsource {

using base::OrderedJson;
using pipeline::kBlockSize;

using base::OrderedJson;

// What the point description says of a saved partition.
struct SavedPartition {
  std::string stream;
  std::string source;  // "shadow", "locked" or "live"
  std::optional<win::NTFSInfo> ntfs;
  std::vector<std::string> excluded;  // the files the backup left out
  int64_t used = 0;
  std::optional<OrderedJson> detection;
  std::vector<std::string> catalog;
};
inline auto JsonFieldsOf(const SavedPartition*) {
  using base::FieldRule;
  using base::JsonField;
  using S = SavedPartition;
  return std::tuple{JsonField{"stream", &S::stream},
                    JsonField{"source", &S::source},
                    JsonField{"ntfs", &S::ntfs, FieldRule::OmitEmpty},
                    JsonField{"excluded", &S::excluded, FieldRule::OmitEmpty},
                    JsonField{"used", &S::used},
                    JsonField{"detection", &S::detection, FieldRule::OmitEmpty},
                    JsonField{"catalog", &S::catalog, FieldRule::OmitEmpty}};
}

// A disk of a point's description: the disk record, its raw areas (null
// when none) and the stream of each partition by partition number, all in
// one object, the disk's own keys first.
struct DiskInfo {
  win::Disk disk;
  std::vector<win::RawArea> areas;
  std::map<int, SavedPartition> streams;
  const SavedPartition* streamOf(int partition) const {
    auto it = streams.find(partition);
    return it == streams.end() ? nullptr : &it->second;
  }
};
OrderedJson diskInfoJson(const DiskInfo& d);
inline void to_json(OrderedJson& j, const DiskInfo& d) { j = diskInfoJson(d); }
base::Status DecodeJson(const base::Json& j, DiskInfo& d);

// The description of an image point, built while the run goes.
struct PointDescription {
  std::vector<std::string> sources;
  int64_t sourceBytes = 0;
  std::string consistency;
  std::string content;  // "files" for a folder backup
  std::optional<base::Json> job;
  std::optional<FolderCount> files;  // the counts of a folder backup's choice
  std::string host, os, firmware, vssType;
  std::vector<win::Writer> writers;
  bool domainController = false;
  std::vector<DiskInfo> disks;
  int64_t blockSize = kBlockSize;
  std::string plugin;
  std::string createdHostTime;
};
inline auto JsonFieldsOf(const PointDescription*) {
  using base::FieldRule;
  using base::JsonField;
  using P = PointDescription;
  return std::tuple{JsonField{"sources", &P::sources},
                    JsonField{"sourceBytes", &P::sourceBytes},
                    JsonField{"consistency", &P::consistency},
                    JsonField{"content", &P::content, FieldRule::OmitEmpty},
                    JsonField{"job", &P::job, FieldRule::OmitEmpty},
                    JsonField{"files", &P::files, FieldRule::OmitEmpty},
                    JsonField{"host", &P::host},
                    JsonField{"os", &P::os},
                    JsonField{"firmware", &P::firmware},
                    JsonField{"vssType", &P::vssType},
                    JsonField{"writers", &P::writers, FieldRule::OmitEmpty},
                    JsonField{"domainController", &P::domainController, FieldRule::OmitEmpty},
                    JsonField{"disks", &P::disks},
                    JsonField{"blockSize", &P::blockSize},
                    JsonField{"plugin", &P::plugin},
                    JsonField{"createdHostTime", &P::createdHostTime}};
}
inline OrderedJson imageInfoJson(const PointDescription& info) { return base::EncodeFields(info); }

}  // namespace quorvane::snapsource
