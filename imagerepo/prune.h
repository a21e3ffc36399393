// Prune, the repository's garbage collection, and the deletion of points.
//
// Deleting a point removes only its manifest and reference objects; Prune
// then finds what no point needs any more. Packs and segment-ID objects go
// in two runs: one run condemns them, a later run removes what the previous
// run condemned and is still unreachable, once that run's list is old enough
// by the storage clock. Sparse packs are repacked on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/lock.h"
#include "imagerepo/refs.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

// Zero fields take their defaults (Defaults()).
struct PruneOptions {
  std::string Device;      // required: every reference object must carry it
  PublicKeyFunc PublicKey;  // required: checks reference signatures
  Duration MinAge{};        // 24 hours: grace of condemned lists, damaged and orphaned objects
  Duration PartialMaxAge{};  // 14 days: how long an unfinished point's newest partial list keeps its data
  Duration Stale{};          // 2 hours: staleness period of locks and pins
  double MaxDelete = 0;      // 0.3: largest share of the pack bytes one run may remove
  double RepackBelow = 0;    // 0.5: packs with less live data are repacked; negative: never
  int64_t PackSize = 0;      // 64 MiB: size at which a repacked pack is closed
  bool Force = false;        // go on past the safety stops
  bool DryRun = false;       // decide everything, write and remove nothing
  // The computer's clock, used only to keep the run's lock refreshed every
  // 5 minutes; ages are always taken from the storage. When none, the boot
  // clock, which counts suspend time and never jumps.
  base::Clock* Clock = nullptr;

  PruneOptions Defaults() const;
};

struct PruneResult {
  int64_t Epoch = 0;
  int64_t Points = 0;  // points with an intact manifest object
  int64_t PacksBefore = 0, PacksAfter = 0;
  int64_t BytesBefore = 0, BytesAfter = 0;
  std::vector<std::string> Removed;  // in a dry run: what would be removed
  int64_t Condemned = 0;             // packs and segment-ID objects condemned by this run
  int64_t Repacked = 0;              // sparse packs whose live blocks were copied
  int64_t MissingBlocks = 0;         // needed blocks without a usable copy
  std::vector<std::string> DamagedPoints;   // with Force only
  std::vector<std::string> KeptUnverified;  // packs kept because a needed block could not be confirmed elsewhere
};
inline auto JsonFieldsOf(const PruneResult*) {
  using base::FieldRule;
  using base::JsonField;
  using P = PruneResult;
  return std::tuple{JsonField{"epoch", &P::Epoch},
                    JsonField{"points", &P::Points},
                    JsonField{"packsBefore", &P::PacksBefore},
                    JsonField{"packsAfter", &P::PacksAfter},
                    JsonField{"bytesBefore", &P::BytesBefore},
                    JsonField{"bytesAfter", &P::BytesAfter},
                    JsonField{"removed", &P::Removed, FieldRule::NullIfEmpty},
                    JsonField{"condemned", &P::Condemned},
                    JsonField{"repacked", &P::Repacked},
                    JsonField{"missingBlocks", &P::MissingBlocks},
                    JsonField{"damagedPoints", &P::DamagedPoints, FieldRule::OmitEmpty},
                    JsonField{"keptUnverified", &P::KeptUnverified, FieldRule::OmitEmpty}};
}

base::OrderedJson ToJson(const PruneResult& r);

// Runs one prune under the exclusive lock. A safety stop is an error with
// an ErrPruneStopped detail; nothing has been removed then.
[[nodiscard]] Result<PruneResult> Prune(std::shared_ptr<Backend> b, PruneOptions opts);

struct DeletedPoints {
  std::vector<std::string> Points;  // points whose manifest objects went, in listing order
  Status status;                    // on an error, Points holds those removed so far
};

// Removes the manifest and reference objects of the named points that no
// active pin holds. `stale` of 0 or less means 2 hours.
[[nodiscard]] DeletedPoints DeletePoints(Backend& b, const std::vector<std::string>& points, Duration stale);

}  // namespace quorvane::imagerepo
