// Copying restore points from one repository to another of the same
// device, with everything they need. Objects travel byte for byte, so no
// key is needed; a public key, when given, checks the reference lists.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/refs.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

struct CopyOptions {
  std::string Device;  // the device both repositories belong to
  // Checks reference signatures. Callers that hold the repository's keys
  // pass them: an unsigned list is then never copied. Empty: not checked.
  PublicKeyFunc PublicKey;
  std::vector<std::string> Points;  // empty: every point
  bool DryRun = false;              // count only, write nothing
  // Bytes done and bytes in total, after each pack.
  std::function<void(int64_t done, int64_t total)> Progress;
  // Asked before each pack; a stop request cancels the copy.
  std::stop_token Stop;
};

struct CopyResult {
  std::vector<std::string> Points;  // copied (or that would be), sorted by name
  int64_t Packs = 0;                // packs written (dry run: that the destination lacks)
  int64_t Bytes = 0;                // their total size
  int64_t Files = 0;                // other objects written
};
inline auto JsonFieldsOf(const CopyResult*) {
  using base::JsonField;
  return std::tuple{JsonField{"points", &CopyResult::Points, base::FieldRule::NullIfEmpty},
                    JsonField{"packs", &CopyResult::Packs}, JsonField{"bytes", &CopyResult::Bytes},
                    JsonField{"files", &CopyResult::Files}};
}

base::OrderedJson ToJson(const CopyResult& r);

// Writes packs first, then their index object, segment-ID objects,
// reference lists and manifests, so the destination never holds a manifest
// whose data is not all there. A copy cut short leaves only objects that no
// manifest needs yet; repeating it goes on where it stopped.
[[nodiscard]] Result<CopyResult> Copy(Backend& source, Backend& destination, const CopyOptions& opts);

}  // namespace quorvane::imagerepo
