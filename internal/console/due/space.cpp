/*
 * Keeps the last measured room at the target and renews it on a background thread. spaceOf returns
 * the stored value and starts the refresh, whose result a later call sees. mu_ guards the path,
 * the measurement and the refreshing flag; the measuring itself runs outside it, so a slow share
 * does not hold up callers.
 */
#include "internal/console/due/space.h"

#include "internal/console/keys/keys.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/localtime.h"

namespace quorvane::due {

using keys::targetOfConfig;
using settings::Config;
using shell::localRFC3339;

base::OrderedJson ToJson(const TargetSpace& s) {
  return base::OrderedJson{{"free", s.free}, {"total", s.total}, {"at", localRFC3339(s.at)}};
}

SpaceCache::SpaceCache(Measure measure, base::Clock& clock) : measure_(std::move(measure)), clock_(clock) {}

SpaceCache::~SpaceCache() { Settle(); }

void SpaceCache::Settle() {
  std::jthread done;
  {
    std::lock_guard l(mu_);
    // The handle is moved out so that the join happens without mu_; the task needs that lock to
    // finish.
    done = std::move(task_);
  }
  if (done.joinable()) done.join();
}

std::optional<TargetSpace> SpaceCache::spaceOf(const Config& c) {
  auto t = targetOfConfig(c);
  if (!t || (t->Type != "local" && t->Type != "smb")) return std::nullopt;
  std::lock_guard l(mu_);
  // A refresh of the old path may still run; refreshing_ then holds the new path's refresh back
  // until a later call.
  if (t->Path != path_) {
    path_ = t->Path;
    measured_.reset();
  }
  bool stale = !measured_ || clock_.Now() - measured_->at > std::chrono::seconds(300);
  if (!refreshing_ && stale) {
    refreshing_ = true;
    // The task before has ended (refreshing_ was clear), so this join is
    // immediate.
    if (task_.joinable()) task_.join();
    task_ = std::jthread([this, target = *t] {
      auto r = measure_(target);
      std::lock_guard inner(mu_);
      refreshing_ = false;
      // A failed measurement, or one of a path replaced meanwhile, is
      // dropped; the older one stays.
      if (r && target.Path == path_) measured_ = TargetSpace{r->free, r->total, clock_.Now()};
    });
  }
  return measured_;
}

std::optional<TargetSpace> spaceOf(const Config& c) {
  static SpaceCache cache;
  return cache.spaceOf(c);
}

}  // namespace quorvane::due
