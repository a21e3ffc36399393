/*
 * Coordinates users of one repository through small objects in its storage. A holder writes
 * numbered objects under its own prefix, and their modification times show whether it is still
 * alive; holders gathers them by prefix, and the conflict, pin and exclusive checks all judge that
 * one result. HeldLock renews a Lock from a background thread, with its mutex guarding the lock
 * and the last error. The last part names and reads the prune epochs and their condemned lists.
 */
#include "imagerepo/lock.h"

#include <algorithm>

#include "imagerepo/bigendian.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {
namespace {

// Zero and negative periods both mean the default.
Duration orDefault(Duration stale) { return stale > Duration::zero() ? stale : kStale; }

// The empty text is not a number, so a name ending in a dot has no sequence.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders decimal texts by value without parsing them (sequence numbers may
// have any number of digits).
bool numericLess(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number, and equal lengths compare as text:
  // "000999" becomes "999" and sorts before "1000". All zeros become the empty text, the smallest
  // value.
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Lock objects and condemned lists are JSON objects read strictly by their
// field lists; `what` names the object in the error.
template <class T>
Result<T> decodeObject(std::span<const uint8_t> data, std::string_view what) {
  QV_ASSIGN(base::Json j, base::ParseJson(base::AsText(data)));
  if (!j.is_object()) return base::Failf("repo: " + std::string(what) + " is not an object");
  T out;
  QV_TRY(base::DecodeFields(j, out));
  return out;
}

}  // namespace

// The sign does not count towards the width: pad(42, 6) is "000042" and pad(-5, 6) is "-000005".
// Longer numbers are not cut. Working on the text avoids negating the smallest int64_t, which
// would overflow.
std::string pad(int64_t n, int width) {
  std::string s = std::to_string(n);
  bool neg = !s.empty() && s[0] == '-';
  std::string digits = neg ? s.substr(1) : s;
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return neg ? "-" + digits : digits;
}

std::string encodeLockContent(const LockContent& c) {
  return base::JsonLine(base::EncodeFields(c));
}

Result<LockContent> decodeLockContent(std::span<const uint8_t> data) {
  return decodeObject<LockContent>(data, "lock content");
}

// --- Lock ---

Lock::Lock(std::shared_ptr<Backend> b, std::string dir, std::string prefix, LockContent content)
    : b_(std::move(b)), dir_(std::move(dir)), prefix_(std::move(prefix)), content_(std::move(content)) {}

// Does nothing for a lock that never tried to write an object. An error is lost here, so callers
// who need it call Release themselves.
Lock::~Lock() {
  if (!released_ && seq_ > 0) (void)Release();
}

// Writes the next numbered object before removing the older ones, so the holder does not vanish in
// between. The number grows even when Create fails, so a retry uses a fresh name.
Status Lock::Refresh() {
  ++seq_;
  std::string name = dir_ + "/" + prefix_ + "." + pad(seq_, 6);
  std::string body = encodeLockContent(content_);
  QV_TRY(b_->Create(name, AsBytes(body)));
  // Recorded before anything else can fail, so that a release removes it
  // (or ends the holder) whatever happens next.
  files_.push_back(name);
  QV_ASSIGN(Entry e, b_->Stat(name));
  // The time comes from the storage, the same clock that stamps the other holders' objects, so a
  // wrong local clock does not affect who counts as stale.
  now_ = e.ModTime;
  if (b_->CanRemove()) {
    for (size_t i = 0; i + 1 < files_.size(); ++i) (void)b_->Remove(files_[i]);
    files_.erase(files_.begin(), files_.end() - 1);
  }
  return base::Ok();
}

Status Lock::Release() {
  auto end = [&]() -> Status {
    Status s = b_->Create(dir_ + "/" + prefix_ + ".end", {});
    // A marker that already exists has done its job, so repeating a release is fine.
    if (!s && !s.error().Is(ErrFileExists)) return s;
    return base::Ok();
  };
  if (b_->CanRemove()) {
    std::optional<base::Error> first;
    for (const auto& f : files_) {
      Status s = b_->Remove(f);
      // An object already gone counts as removed. The first real error is kept while the rest are
      // still tried.
      if (!s && !s.error().Is(ErrFileNotFound) && !first) first = s.error();
    }
    files_.clear();
    released_ = true;
    if (!first) return base::Ok();
    // An object left behind would keep the holder active for the whole
    // staleness period; its end marker tells everyone it is over, and
    // prune's housekeeping clears the rest away.
    if (end()) return base::Ok();
    return base::Fail(*first);
  }
  QV_TRY(end());
  // Set only once the marker exists, so after a failure Release can be called again, and the
  // destructor will try too.
  released_ = true;
  return base::Ok();
}

// Judges the other holders at the storage time of the last Refresh, so one must have succeeded
// before. An exclusive lock conflicts with every active holder, a shared one with those not known
// to be shared; a holder whose content could not be read has an empty kind and so blocks both.
Result<bool> Lock::Conflict(Duration stale) {
  stale = orDefault(stale);
  QV_ASSIGN(auto hs, holders(*b_, "locks", JudgedAt{now_, stale}));
  for (const auto& [key, h] : hs) {
    if (key == prefix_ || !h.active(now_, stale)) continue;
    if (content_.kind == kLockExclusive || h.content.kind != kLockShared) return true;
  }
  return false;
}

// Writes its own object first and looks for others afterwards. Looking first would let two callers
// both find the folder free; this way both may be refused, but they do not both miss each other as
// long as the listing shows finished writes.
Result<std::unique_ptr<Lock>> AcquireLock(std::shared_ptr<Backend> b, std::string_view kind,
                                          std::string_view purpose, Duration stale) {
  std::unique_ptr<Lock> l(new Lock(std::move(b), "locks", newName(),
                                   LockContent{std::string(kind), std::string(purpose), ""}));
  if (Status s = l->Refresh(); !s) {
    // Written but not readable back: ended at once, so that it keeps
    // nobody out for the staleness period.
    if (!l->files_.empty()) (void)l->Release();
    // Keeps the destructor from trying the release a second time.
    l->released_ = true;
    return base::Fail(s.error());
  }
  auto conflict = l->Conflict(stale);
  if (!conflict) {
    (void)l->Release();
    return base::Fail(conflict.error());
  }
  if (*conflict) {
    (void)l->Release();
    return base::Fail(ErrLocked);
  }
  return l;
}

// Takes no part in conflicts: pins lie in their own folder and many may hold one point. The point
// comes first in the prefix, where PinnedPoints finds it again.
Result<std::unique_ptr<Lock>> Pin(std::shared_ptr<Backend> b, std::string_view point, std::string_view purpose) {
  if (!validPointName(point)) return base::Failf("repo: invalid point " + std::string(point));
  std::unique_ptr<Lock> l(new Lock(std::move(b), "pins", std::string(point) + "." + newName(),
                                   LockContent{std::string(kLockPin), std::string(purpose), std::string(point)}));
  if (Status s = l->Refresh(); !s) {
    if (!l->files_.empty()) (void)l->Release();
    l->released_ = true;
    return base::Fail(s.error());
  }
  return l;
}

// --- HeldLock ---

HeldLock::HeldLock(std::unique_ptr<Lock> lock, Duration every, base::Clock& clock)
    : lock_(std::move(lock)), every_(every > Duration::zero() ? every : kRefreshEvery), clock_(clock) {
  // Started in the body, after the members that run uses have been set.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

HeldLock::~HeldLock() { (void)Release(); }

// Runs until Sleep reports the stop. The mutex is held during the storage call, so the getters may
// wait for it. A failed refresh does not end the loop; its error stays in lastError_ until a later
// one succeeds.
void HeldLock::run(std::stop_token stop) {
  while (clock_.Sleep(every_, stop)) {
    std::lock_guard g(mu_);
    if (!lock_) return;
    Status s = lock_->Refresh();
    if (s) {
      lastError_.reset();
    } else {
      lastError_ = s.error();
    }
  }
}

// Joins before taking the mutex, because run needs it to finish and would otherwise deadlock. The
// lock is moved out under the mutex, so a second call, such as the destructor's, finds none and
// succeeds.
Status HeldLock::Release() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::unique_ptr<Lock> l;
  {
    std::lock_guard g(mu_);
    l = std::move(lock_);
  }
  if (!l) return base::Ok();
  return l->Release();
}

std::optional<base::Error> HeldLock::LastError() {
  std::lock_guard g(mu_);
  return lastError_;
}

TimePoint HeldLock::Now() {
  // After a release there is no lock to ask, so this gives the zero time point.
  std::lock_guard g(mu_);
  return lock_ ? lock_->Now() : TimePoint{};
}

std::string HeldLock::Prefix() {
  std::lock_guard g(mu_);
  return lock_ ? lock_->Prefix() : std::string{};
}

int64_t HeldLock::Seq() {
  std::lock_guard g(mu_);
  return lock_ ? lock_->Seq() : 0;
}

Result<std::unique_ptr<HeldLock>> HoldPin(std::shared_ptr<Backend> b, std::string_view point,
                                          std::string_view purpose, base::Clock& clock) {
  QV_ASSIGN(auto pin, Pin(std::move(b), point, purpose));
  return std::make_unique<HeldLock>(std::move(pin), kRefreshEvery, clock);
}

// --- holders ---

bool Holder::active(TimePoint now, Duration stale) const {
  // An end marker outweighs any recent object, and a holder with no numbered object is not active.
  // An age equal to stale is already too old.
  return !ended && newest != TimePoint{} && now - newest < stale;
}

// Groups objects by the name up to the last dot: "abc.000002" and "abc.end" both belong to "abc".
// Inactive holders are returned as well, so callers must check active themselves; with `only`
// given, their content is not read, which saves a fetch for each.
Result<std::map<std::string, Holder>> holders(Backend& b, std::string_view folder, std::optional<JudgedAt> only) {
  QV_ASSIGN(std::vector<Entry> entries, b.List(folder));
  std::map<std::string, Holder> out;
  // Numbered objects of each holder with their sequence text.
  std::map<std::string, std::vector<std::pair<std::string, Entry>>> numbered;
  for (const auto& e : entries) {
    std::string_view base = baseName(e.Name);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string key(base.substr(0, dot));
    std::string_view suffix = base.substr(dot + 1);
    Holder& h = out[key];
    h.key = key;
    h.files.push_back(e.Name);
    if (suffix == "end") {
      h.ended = true;
    } else if (allDigits(suffix)) {
      // The latest time counts, not the highest number.
      if (e.ModTime > h.newest) h.newest = e.ModTime;
      numbered[key].emplace_back(std::string(suffix), e);
    }
  }
  for (auto& [key, objs] : numbered) {
    Holder& h = out[key];
    if (only && !h.active(only->now, only->stale)) continue;
    h.contentRead = true;
    // Newest first: on a storage that cannot remove, the older objects are
    // the ones most likely to have gone bad or been cleared away.
    std::sort(objs.begin(), objs.end(), [](const auto& x, const auto& y) { return numericLess(y.first, x.first); });
    for (const auto& [seq, e] : objs) {
      auto data = readCapped(b, e, kMaxLockObject);
      // An object that cannot be read or decoded gives way to the next older one. If none yields a
      // kind, it stays empty, and the lock checks treat that as not shared.
      if (!data) continue;
      auto c = decodeLockContent(*data);
      if (!c) continue;
      h.content = std::move(*c);
      if (!h.content.kind.empty()) break;
    }
  }
  return out;
}

Result<bool> ExclusiveActive(Backend& b, TimePoint now, Duration stale) {
  QV_ASSIGN(auto hs, holders(b, "locks", JudgedAt{now, stale}));
  for (const auto& [key, h] : hs) {
    // Any kind but shared counts, including one that could not be read.
    if (h.active(now, stale) && h.content.kind != kLockShared) return true;
  }
  return false;
}

Result<std::map<std::string, std::vector<std::string>>> PinnedPoints(Backend& b, TimePoint now, Duration stale) {
  stale = orDefault(stale);
  QV_ASSIGN(auto hs, holders(b, "pins", JudgedAt{now, stale}));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, h] : hs) {
    if (!h.active(now, stale)) continue;
    // Cuts the key at its first dot, which ends the point name. Each active pin adds its purpose,
    // so equal purposes may repeat.
    out[key.substr(0, key.find('.'))].push_back(h.content.purpose);
  }
  return out;
}

// --- prune epochs ---

std::string epochName(int64_t epoch) { return "prune/" + pad(epoch, 10); }
std::string condemnedName(int64_t epoch) { return epochName(epoch) + ".condemned"; }

// Gives 0 when no epoch exists. Exactly ten digits are required, which passes over the condemned
// lists beside the epochs and keeps stoll far from overflow.
Result<int64_t> currentEpoch(Backend& b) {
  QV_ASSIGN(std::vector<Entry> entries, b.List("prune"));
  int64_t best = 0;
  for (const auto& e : entries) {
    std::string_view base = baseName(e.Name);
    if (base.size() != 10 || !allDigits(base)) continue;
    best = std::max<int64_t>(best, std::stoll(std::string(base)));
  }
  return best;
}

std::string encodeCondemned(const Condemned& c) {
  return base::JsonLine(base::EncodeFields(c));
}

Result<Condemned> decodeCondemned(std::span<const uint8_t> data) {
  return decodeObject<Condemned>(data, "condemned list");
}

Result<LastCondemnedResult> lastCondemned(Backend& b) {
  QV_ASSIGN(std::vector<Entry> entries, b.List("prune"));
  std::vector<Entry> lists;
  for (auto& e : entries) {
    if (e.Name.ends_with(".condemned")) lists.push_back(std::move(e));
  }
  // Padded numbers make name order epoch order, so the newest list comes first.
  std::sort(lists.begin(), lists.end(), [](const Entry& x, const Entry& y) { return x.Name > y.Name; });
  for (const auto& e : lists) {
    auto data = readCapped(b, e, kMaxCondemnedObject);
    // A list that cannot be read or decoded is passed over for the one before it.
    if (!data) continue;
    auto c = decodeCondemned(*data);
    if (!c) continue;
    return LastCondemnedResult{std::move(*c), e.ModTime, true};
  }
  return LastCondemnedResult{};
}

}  // namespace quorvane::imagerepo
