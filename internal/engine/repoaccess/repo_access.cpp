#include "internal/engine/repoaccess/repo_access.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "imagerepo/wrappers.h"
#include "internal/base/encoding.h"
#include "internal/base/retry.h"
#include "internal/base/winpath.h"
#include "internal/crypto/crypto.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane::protocol;


namespace quorvane::repoaccess {

using imagerepo::Backend;

ResilientBackend::ResilientBackend(OpenFunction open, bool canRemove, base::Clock& clock,
                                   std::chrono::nanoseconds pause, std::chrono::nanoseconds patience)
    : open_(std::move(open)), canRemove_(canRemove), clock_(clock), pause_(pause), patience_(patience) {}

base::Result<std::shared_ptr<ResilientBackend>> ResilientBackend::newResilientWith(
    OpenFunction open, bool canRemove, base::Clock& clock, std::chrono::nanoseconds pause,
    std::chrono::nanoseconds patience) {
  std::shared_ptr<ResilientBackend> r(new ResilientBackend(std::move(open), canRemove, clock, pause, patience));
  QV_TRY(r->reopen(std::nullopt));
  return r;
}

std::pair<std::shared_ptr<Backend>, uint64_t> ResilientBackend::current() {
  std::lock_guard lock(mu_);
  return {b_, gen_};
}

base::Status ResilientBackend::reopen(std::optional<uint64_t> gen) {
  std::lock_guard lock(mu_);
  // Another task reopened since this generation was taken: use its backend.
  if (gen && *gen != gen_) return base::Ok();
  QV_ASSIGN(b_, open_());  // the old backend closes when its last call returns
  gen_++;
  return base::Ok();
}

bool ResilientBackend::ConcurrentCreates() {
  auto b = current().first;
  return b && b->ConcurrentCreates();
}

void ResilientBackend::close() {
  std::lock_guard lock(mu_);
  b_.reset();
}

uint64_t ResilientBackend::generation() {
  std::lock_guard lock(mu_);
  return gen_;
}

namespace {
const base::Error* errorOf(const base::Status& s) { return s ? nullptr : &s.error(); }
template <class T>
const base::Error* errorOf(const base::Result<T>& r) {
  return r ? nullptr : &r.error();
}
const base::Error kClosed = base::Error::New("plugin: the repository is closed");

// Answers about the object itself rather than the way to it: another try
// gives the same, so they are returned at once and the target is not
// reopened for them.
bool isFinal(const base::Error& err) {
  return err.IsExactly(imagerepo::ErrFileNotFound) || err.IsExactly(imagerepo::ErrNotPermitted) ||
         err.IsExactly(imagerepo::ErrFileShort) || err.Is(archive::ErrInvalidPath);
}

// The pause doubles after each failed read up to the first doubling that
// reaches 16 s, and stays there.
base::RetryPlan readPlan(std::chrono::nanoseconds pause) {
  base::RetryPlan plan{.attempts = std::numeric_limits<int>::max(), .pause = pause, .growth = 2, .maxPause = pause};
  if (pause > std::chrono::nanoseconds::zero()) {
    while (plan.maxPause < std::chrono::seconds(16)) plan.maxPause *= 2;
  }
  return plan;
}
}  // namespace

template <class R>
R ResilientBackend::read(const std::function<R(Backend&)>& call) {
  // Failed reads are tried again, over a reopened target, until the
  // patience is used up; the number of attempts is bound by it alone.
  const auto deadline = clock_.Now() + patience_;
  std::optional<uint64_t> failedGen;
  std::optional<R> result;
  (void)base::Retry(
      readPlan(pause_),
      [&] {
        if (failedGen) (void)reopen(*failedGen);  // a failed reopening leaves the old backend in use
        auto [b, gen] = current();
        if (!b) {
          result.emplace(base::Fail(kClosed));
          return true;
        }
        result.emplace(call(*b));
        const base::Error* err = errorOf(*result);
        if (!err || isFinal(*err) || clock_.Now() > deadline) return true;
        failedGen = gen;
        return false;
      },
      clock_);
  return std::move(*result);
}

base::Status ResilientBackend::Create(std::string_view name, std::span<const uint8_t> data) {
  auto b = current().first;
  if (!b) return base::Fail(kClosed);
  return b->Create(name, data);
}

base::Status ResilientBackend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  auto b = current().first;
  if (!b) return base::Fail(kClosed);
  return b->CreateParts(name, parts);
}

base::Status ResilientBackend::Remove(std::string_view name) {
  auto b = current().first;
  if (!b) return base::Fail(kClosed);
  return b->Remove(name);
}

base::Result<int64_t> ResilientBackend::RemoveTemporaries(std::string_view folder, imagerepo::TimePoint before) {
  auto b = current().first;
  if (!b) return base::Fail(kClosed);
  return b->RemoveTemporaries(folder, before);
}

base::Result<std::vector<imagerepo::Entry>> ResilientBackend::List(std::string_view folder) {
  return read<base::Result<std::vector<imagerepo::Entry>>>([&](Backend& b) { return b.List(folder); });
}

base::Status ResilientBackend::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  return read<base::Status>([&](Backend& b) { return b.ReadAt(name, buf, offset); });
}

base::Result<base::Bytes> ResilientBackend::ReadFile(std::string_view name) {
  return read<base::Result<base::Bytes>>([&](Backend& b) { return b.ReadFile(name); });
}

base::Result<imagerepo::Entry> ResilientBackend::Stat(std::string_view name) {
  return read<base::Result<imagerepo::Entry>>([&](Backend& b) { return b.Stat(name); });
}

base::Result<std::shared_ptr<ResilientBackend>> newResilient(bool canRemove, const archive::Target& t) {
  OpenFunction open = [t, canRemove]() -> base::Result<std::shared_ptr<Backend>> {
    // A target problem is a failure as it stands: code, text and flag.
    QV_ASSIGN(auto store, t.Open());
    std::unique_ptr<repobackend::StoreBackend> b = repobackend::NewBackend(std::move(store), canRemove);
    // Closing happens when the last user lets go: its cached readers, then the store.
    return std::shared_ptr<Backend>(b.release(), [](Backend* p) {
      auto* rb = static_cast<repobackend::StoreBackend*>(p);
      (void)rb->Close();
      delete rb;
    });
  };
  return ResilientBackend::newResilientWith(std::move(open), canRemove);
}

base::Result<OpenedRepo> openRepo(const std::string& stateDir, const archive::Target& t) {
  bool canRemove = t.Type == "local";
  auto r = newResilient(canRemove, t);
  if (!r) return std::unexpected(r.error());
  std::shared_ptr<Backend> outer = std::make_shared<imagerepo::PrefixBackend>(*r, "image/");
  if (!stateDir.empty()) {
    // The state folder is a folder of this machine; join it as such.
    std::string dir = base::winpath::LocalOf(stateDir);
    outer = std::make_shared<imagerepo::CachedBackend>(outer, (std::filesystem::path(dir) / ("cache-" + cacheKey(t))).string());
  }
  auto resilient = *r;
  return OpenedRepo{outer, [resilient] { resilient->close(); }};
}

std::string cacheKey(const std::string& type, const std::string& host, const std::string& path,
                     const std::string& username) {
  std::string joined = type;
  for (const std::string* s : {&host, &path, &username}) {
    joined.push_back('\0');
    joined += *s;
  }
  auto digest = crypto::Sha256(base::AsBytes(joined));
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 6));
}

base::Result<std::shared_ptr<const imagerepo::Keys>> keysFor(std::string_view keyText) {
  // A fixed label separates this use of the key text from any other.
  static constexpr char kLabel[] = "moltrask-vepre/4";
  std::string input(kLabel, 16);
  input.push_back('\0');
  input += keyText;
  auto master = crypto::Sha256(base::AsBytes(input));
  return imagerepo::DeriveKeys(master, 1);
}

std::string describeDamage(const imagerepo::VerifyResult& r) {
  std::vector<std::string> parts;
  if (!r.Bad.empty()) parts.push_back(std::to_string(r.Bad.size()) + " damaged blocks");
  if (!r.Missing.empty()) parts.push_back(std::to_string(r.Missing.size()) + " missing blocks");
  if (r.RefsMismatch) parts.push_back("references do not match");
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out;
}

base::Error repoFailure(const base::Error& err) {
  if (err.IsExactly(imagerepo::ErrLocked) || err.IsExactly(imagerepo::ErrChanged)) {
    return failureOf(CodeBusy, err, true);
  }
  if (err.IsExactly(imagerepo::ErrOtherDevice)) return failureOf(CodeInvalidParams, err, false);
  return failureOf(CodeUnreachable, err, true);
}

}  // namespace quorvane::repoaccess
