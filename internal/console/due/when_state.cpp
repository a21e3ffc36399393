/*
 * Turns one plan's schedule state into JSON and back, and loads or saves it at the path
 * whenStateFile gives for the plan. ToJson and whenStateFromJson name the same keys, so a new
 * field needs a line in both or it is lost at the next save. Reading is lenient member by member,
 * and a file that cannot be used as a whole gives a default WhenState.
 */
#include "internal/console/due/when_state.h"

#include "internal/base/file.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"

namespace quorvane::due {

using settings::whenStateFile;
using settings::writeFileAtomic;

namespace {
// A state file is a few hundred bytes; a larger one is damage.
constexpr size_t kMaxStateFile = 1 << 20;

// Leaves `out` untouched when the key is absent, no string or no readable time, so one bad member
// does not cost the others.
void readTime(const base::Json& j, const char* key, std::optional<base::TimePoint>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto t = base::ParseTimeOrZero(it->get<std::string>())) out = *t;
}
void readString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
}  // namespace

base::OrderedJson ToJson(const WhenState& w) {
  base::OrderedJson o = base::OrderedJson::object();
  trigger::PutState(o, w.state);
  o["boot"] = trigger::formatStateTime(w.boot);
  // Tests the optional, not the bool in it: a target seen as absent is written as false, while
  // "not known" leaves the key out.
  if (w.targetSeen) o["targetSeen"] = *w.targetSeen;
  o["targetGone"] = trigger::formatStateTime(w.targetGone);
  if (!w.waiting.empty()) o["waiting"] = w.waiting;
  o["lookedAt"] = trigger::formatStateTime(w.lookedAt);
  if (!w.lastEvent.empty()) o["lastEvent"] = w.lastEvent;
  if (!w.skipped.empty()) o["skipped"] = w.skipped;
  o["skippedAt"] = trigger::formatStateTime(w.skippedAt);
  o["skippedUntil"] = trigger::formatStateTime(w.skippedUntil);
  return o;
}

WhenState whenStateFromJson(const base::Json& j) {
  WhenState w;
  if (!j.is_object()) return w;
  trigger::ReadState(j, w.state);
  readTime(j, "boot", w.boot);
  if (auto it = j.find("targetSeen"); it != j.end() && it->is_boolean()) w.targetSeen = it->get<bool>();
  readTime(j, "targetGone", w.targetGone);
  readString(j, "waiting", w.waiting);
  readTime(j, "lookedAt", w.lookedAt);
  readString(j, "lastEvent", w.lastEvent);
  readString(j, "skipped", w.skipped);
  readTime(j, "skippedAt", w.skippedAt);
  readTime(j, "skippedUntil", w.skippedUntil);
  return w;
}

WhenState loadWhenStateOf(std::string_view planId) {
  std::string path = whenStateFile(planId);
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text || text->size() > kMaxStateFile) return {};
  auto j = base::ParseJson(*text);
  if (!j) return {};
  return whenStateFromJson(*j);
}

void saveWhenStateOf(std::string_view planId, const WhenState& w) {
  std::string path = whenStateFile(planId);
  // An empty path means there is nowhere to keep the state; loadWhenStateOf answers the same case
  // with the default state.
  if (path.empty()) return;
  (void)writeFileAtomic(path, ToJson(w).dump(2));
}

}  // namespace quorvane::due
