// Manifests of points, block-entry segments, point names and the
// repository configuration.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <tuple>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

inline constexpr size_t kSegmentEntries = 65536;
// A mask covers 256 units of 4096 bytes: blocks of at most 1 MiB.
inline constexpr size_t kMaskUnits = 256;
inline constexpr size_t kMaskMaxBlock = kMaskUnits * 4096;

// 1 to 64 ASCII letters, digits, "_" or "-".
bool validPointName(std::string_view name);

struct BlockEntry {
  bool Data = false;
  imagerepo::ID ID;  // meaningful only with Data
  bool Allocated = false;
  // Bit i (1 << (i % 8) in byte i / 8): 4096-byte unit i holds used clusters.
  std::optional<std::array<uint8_t, 32>> Mask;
  bool operator==(const BlockEntry&) const = default;
};

Bytes encodeBlockEntries(std::span<const BlockEntry> entries);
// Any length or count violation: ErrDamaged.
[[nodiscard]] Result<std::vector<BlockEntry>> decodeBlockEntries(std::span<const uint8_t> data);

struct SegmentInfo {
  std::string ID;  // the segment's meta block ID, 64 lower-case hex digits
  int64_t Count = 0;
  bool operator==(const SegmentInfo&) const = default;
};

struct StreamInfo {
  std::string Name;
  int64_t Size = 0;
  int64_t BlockSize = 0;
  std::vector<SegmentInfo> Segments;
  bool operator==(const StreamInfo&) const = default;
};

struct Stats {
  int64_t Blocks = 0, ZeroBlocks = 0, NewBlocks = 0, NewBytes = 0, DataBytes = 0, DenseBytes = 0, StoredBytes = 0,
          Reused = 0;
  int64_t Packs = 0;
  bool operator==(const Stats&) const = default;
};

// The JSON fields of the records, for writing and strict reading
// (base::EncodeFields, base::DecodeValue).
inline auto JsonFieldsOf(const SegmentInfo*) {
  return std::tuple{base::JsonField{"id", &SegmentInfo::ID}, base::JsonField{"count", &SegmentInfo::Count}};
}
inline auto JsonFieldsOf(const StreamInfo*) {
  return std::tuple{base::JsonField{"name", &StreamInfo::Name}, base::JsonField{"size", &StreamInfo::Size},
                    base::JsonField{"blockSize", &StreamInfo::BlockSize},
                    base::JsonField{"segments", &StreamInfo::Segments, base::FieldRule::NullIfEmpty}};
}
inline auto JsonFieldsOf(const Stats*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"blocks", &Stats::Blocks},
                    JsonField{"zeroBlocks", &Stats::ZeroBlocks},
                    JsonField{"newBlocks", &Stats::NewBlocks},
                    JsonField{"newBytes", &Stats::NewBytes},
                    JsonField{"dataBytes", &Stats::DataBytes, FieldRule::OmitZero},
                    JsonField{"denseBytes", &Stats::DenseBytes, FieldRule::OmitZero},
                    JsonField{"storedBytes", &Stats::StoredBytes},
                    JsonField{"reused", &Stats::Reused},
                    JsonField{"packs", &Stats::Packs}};
}

struct Manifest {
  int Format = 1;  // 1 whole disks, 2 chosen folders
  std::string Point;
  std::string Device;
  uint32_t KeyVersion = 0;
  std::string Created;  // RFC 3339, UTC, whole seconds, "Z"
  std::string RefsName;
  std::string RefsSHA256;
  std::string Info;  // raw JSON of the point description; empty: none
  std::vector<StreamInfo> Streams;
  imagerepo::Stats Stats;
  bool operator==(const Manifest&) const = default;
};

// The compact JSON of a manifest, keys in their order.
std::string manifestJSON(const Manifest& m);
[[nodiscard]] Result<Manifest> parseManifestJSON(std::string_view text);

[[nodiscard]] Result<Bytes> sealManifest(const Keys& k, const Manifest& m);
// At least 40 bytes, the magic and a matching trailing SHA-256; needs no keys.
bool manifestIntact(std::span<const uint8_t> data);
[[nodiscard]] Result<Manifest> openManifest(const KeyRing& ring, std::string_view point, std::string_view device,
                                            std::span<const uint8_t> data);

// The point of a manifest object name ("points/<point>.<8 hex digits>").
std::optional<std::string> parsePointName(std::string_view objectName);
// "points/" + point + "." + 8 fresh hex digits.
std::string newManifestName(std::string_view point);

struct Config {
  int Format = 1;
  std::string Repo;
  std::string Device;
  std::string Created;
  bool operator==(const Config&) const = default;
};
inline auto JsonFieldsOf(const Config*) {
  using base::JsonField;
  return std::tuple{JsonField{"format", &Config::Format}, JsonField{"repo", &Config::Repo},
                    JsonField{"device", &Config::Device}, JsonField{"created", &Config::Created}};
}

std::string configJSON(const Config& c);

// The configuration in force, or none. Of several suitable objects the one
// with the lowest name wins, so every run picks the same.
[[nodiscard]] Result<std::optional<Config>> ReadConfig(Backend& b);
// The configuration in force, made when there is none. One of another
// device fails with ErrOtherDevice; the error carries the found Config as
// its detail (err.Detail<Config>()).
[[nodiscard]] Result<Config> EnsureConfig(Backend& b, std::string_view device, std::string_view created);

}  // namespace quorvane::imagerepo
