// Coordination between processes that share one repository: locks held by
// backups (shared) and prunes (exclusive), pins that keep a point from being
// deleted, and the prune epochs with their condemned lists.
//
// Nothing here reads the computer's clock. A holder's clock is the storage's
// modification time of the object it has just written; the age of another
// holder is that time minus the modification time of the other holder's
// newest object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "imagerepo/backend.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

using Duration = std::chrono::nanoseconds;

// Holders not refreshed for this long count as gone.
inline constexpr Duration kStale = std::chrono::hours(2);
// How often a running holder writes its next object.
inline constexpr Duration kRefreshEvery = std::chrono::minutes(5);

inline constexpr std::string_view kLockShared = "shared";
inline constexpr std::string_view kLockExclusive = "exclusive";
inline constexpr std::string_view kLockPin = "pin";

// Decimal digits of n, left-padded with "0" to at least `width` (never cut).
std::string pad(int64_t n, int width);

// What every numbered lock and pin object holds.
struct LockContent {
  std::string kind;
  std::string purpose;  // omitted when empty
  std::string point;    // pins only; omitted when empty
};
inline auto JsonFieldsOf(const LockContent*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"kind", &LockContent::kind},
                    JsonField{"purpose", &LockContent::purpose, FieldRule::OmitEmpty},
                    JsonField{"point", &LockContent::point, FieldRule::OmitEmpty}};
}
std::string encodeLockContent(const LockContent& c);
Result<LockContent> decodeLockContent(std::span<const uint8_t> data);

// One lock or pin taken by this process. It belongs to the task that took
// it; the destructor releases a holder that was not released (errors are
// ignored there).
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Writes the next numbered object and moves the holder's clock to its
  // storage time; where the storage can remove, older objects go.
  [[nodiscard]] Status Refresh();
  // Ends the holder: removes its objects, or writes its end marker where
  // the storage cannot remove.
  [[nodiscard]] Status Release();
  // Whether another active holder in "locks" conflicts with this lock.
  [[nodiscard]] Result<bool> Conflict(Duration stale);

  // The storage time of the object written last.
  TimePoint Now() const { return now_; }
  const std::string& Folder() const { return dir_; }  // "locks" or "pins"
  // The holder key: 32 hex digits for a lock, "<point>.<32 hex>" for a pin.
  const std::string& Prefix() const { return prefix_; }
  const LockContent& Content() const { return content_; }
  int64_t Seq() const { return seq_; }
  // Objects of this holder written and not yet removed.
  const std::vector<std::string>& Files() const { return files_; }

 private:
  friend Result<std::unique_ptr<Lock>> AcquireLock(std::shared_ptr<Backend>, std::string_view, std::string_view,
                                                   Duration);
  friend Result<std::unique_ptr<Lock>> Pin(std::shared_ptr<Backend>, std::string_view, std::string_view);
  Lock(std::shared_ptr<Backend> b, std::string dir, std::string prefix, LockContent content);

  std::shared_ptr<Backend> b_;
  std::string dir_;
  std::string prefix_;
  LockContent content_;
  int64_t seq_ = 0;
  std::vector<std::string> files_;
  TimePoint now_{};
  bool released_ = false;
};

// Takes a lock of `kind` in "locks". `stale` of 0 or less means 2 hours.
// A conflict with another active holder gives ErrLocked, and this lock's
// object is removed (or ended) again.
[[nodiscard]] Result<std::unique_ptr<Lock>> AcquireLock(std::shared_ptr<Backend> b, std::string_view kind,
                                                        std::string_view purpose, Duration stale);

// Takes a pin of `point` in "pins"; no other holder is consulted.
[[nodiscard]] Result<std::unique_ptr<Lock>> Pin(std::shared_ptr<Backend> b, std::string_view point,
                                                std::string_view purpose);

// A lock or pin kept fresh while its owner runs: its own thread refreshes
// it every `every` on `clock`, so a restore or start test that runs longer
// than the staleness period keeps its point. The destructor stops the
// thread and releases the holder.
class HeldLock {
 public:
  HeldLock(std::unique_ptr<Lock> lock, Duration every = kRefreshEvery, base::Clock& clock = base::BootClock());
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Stops refreshing and ends the holder; later calls return success.
  [[nodiscard]] Status Release();
  // The error of the latest refresh, if it failed (the next one tries again).
  std::optional<base::Error> LastError();
  // The holder's clock and key, read under the refresher's mutex.
  TimePoint Now();
  std::string Prefix();
  int64_t Seq();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::unique_ptr<Lock> lock_;
  Duration every_;
  base::Clock& clock_;
  std::optional<base::Error> lastError_;
  std::jthread thread_;
};

// Pins a point and keeps the pin fresh every 5 minutes until released.
[[nodiscard]] Result<std::unique_ptr<HeldLock>> HoldPin(std::shared_ptr<Backend> b, std::string_view point,
                                                        std::string_view purpose,
                                                        base::Clock& clock = base::BootClock());

// One holder as found by listing a folder.
struct Holder {
  std::string key;
  TimePoint newest{};  // latest time among its numbered objects; zero when none
  bool ended = false;
  std::vector<std::string> files;  // all its objects, in listing order
  LockContent content;             // kind empty when not read or unreadable
  bool contentRead = false;        // whether its numbered objects were consulted

  bool active(TimePoint now, Duration stale) const;
};

// The moment and staleness period at which holders are judged.
struct JudgedAt {
  TimePoint now;
  Duration stale;
};

// Groups the objects of `folder` into holders. With `only`, holders are
// first judged from the listing alone, and contents are read only of those
// active at that moment: ended and stale holders cost no reads, however many
// objects they left behind on a storage that cannot remove. Without it,
// every holder's content is read.
[[nodiscard]] Result<std::map<std::string, Holder>> holders(Backend& b, std::string_view folder,
                                                            std::optional<JudgedAt> only = std::nullopt);

// Whether any holder in "locks" active at `now` has another kind than
// "shared" (an unreadable content counts).
[[nodiscard]] Result<bool> ExclusiveActive(Backend& b, TimePoint now, Duration stale);

// Point name to the purposes of its active pins. `stale` of 0 or less means 2 hours.
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> PinnedPoints(Backend& b, TimePoint now,
                                                                                   Duration stale);

// The highest prune epoch in "prune", 0 when there is none.
[[nodiscard]] Result<int64_t> currentEpoch(Backend& b);
// The name of the marker of an epoch ("prune/0000000007") and of its condemned list.
std::string epochName(int64_t epoch);
std::string condemnedName(int64_t epoch);

// The objects one prune run condemned; all four lists are read alike.
struct Condemned {
  std::vector<std::string> packs;
  std::vector<std::string> segments;
  std::vector<std::string> index;
  std::vector<std::string> other;
};
inline auto JsonFieldsOf(const Condemned*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"packs", &Condemned::packs, FieldRule::NullIfEmpty},
                    JsonField{"segments", &Condemned::segments, FieldRule::NullIfEmpty},
                    JsonField{"index", &Condemned::index, FieldRule::NullIfEmpty},
                    JsonField{"other", &Condemned::other, FieldRule::NullIfEmpty}};
}
std::string encodeCondemned(const Condemned& c);
Result<Condemned> decodeCondemned(std::span<const uint8_t> data);

struct LastCondemnedResult {
  Condemned lists;
  TimePoint modTime{};
  bool found = false;
};
// The newest readable condemned list in "prune".
[[nodiscard]] Result<LastCondemnedResult> lastCondemned(Backend& b);

}  // namespace quorvane::imagerepo
