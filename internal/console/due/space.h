// How much room is left at the target, for the state answer: a cache that a
// background task refreshes at most every 300 seconds, so building the
// answer never waits for the target.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/archive/target.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace quorvane::settings {
struct Config;
}  // namespace quorvane::settings

namespace quorvane::due {

struct TargetSpace {
  uint64_t free = 0;
  uint64_t total = 0;
  base::TimePoint at{};
  bool operator==(const TargetSpace&) const = default;
};
base::OrderedJson ToJson(const TargetSpace& s);

struct FreeBytes {
  uint64_t free = 0;   // for the account that asks
  uint64_t total = 0;  // of the volume
};
// Platform: the free and total bytes of the volume that holds a local or
// share target's path; any other type has none.
[[nodiscard]] base::Result<FreeBytes> freeSpace(const archive::Target& t);

class SpaceCache {
 public:
  using Measure = std::function<base::Result<FreeBytes>(const archive::Target&)>;
  explicit SpaceCache(Measure measure = freeSpace, base::Clock& clock = base::RealClock());
  ~SpaceCache();
  SpaceCache(const SpaceCache&) = delete;
  SpaceCache& operator=(const SpaceCache&) = delete;

  // The measurement as it stands (none before the first refresh ended);
  // starts a refresh when there is none or it is older than 300 seconds.
  std::optional<TargetSpace> spaceOf(const settings::Config& c);
  // Waits until no refresh runs (tests).
  void Settle();

 private:
  Measure measure_;
  base::Clock& clock_;
  std::mutex mu_;
  std::string path_;
  std::optional<TargetSpace> measured_;
  bool refreshing_ = false;
  std::jthread task_;
};

// The process's cache.
std::optional<TargetSpace> spaceOf(const settings::Config& c);

}  // namespace quorvane::due
