#include "internal/console/engineclient/lock.h"

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/retry.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/outside_texts.h"

namespace quorvane::engineclient {

using settings::kProgramName;
using shell::transientText;

base::Result<std::unique_ptr<NamedMutex>> backupLock() {
  return takeNamedMutex(std::string("Global\\") + std::string(kProgramName) + "-backup");
}

base::Result<std::unique_ptr<NamedMutex>> waitNamedMutex(std::string_view name, std::chrono::milliseconds limit,
                                                          base::Clock& clock) {
  // flock has no timed wait; a short poll keeps the wait bounded, with a
  // last try once the limit has passed.
  constexpr auto kStep = std::chrono::milliseconds(20);
  int64_t steps = limit > std::chrono::milliseconds(0) ? (limit.count() + kStep.count() - 1) / kStep.count() : 0;
  base::Result<std::unique_ptr<NamedMutex>> got = std::unique_ptr<NamedMutex>();
  base::Retry(
      base::RetryPlan{.attempts = static_cast<int>(steps + 1), .pause = kStep},
      [&] {
        got = takeNamedMutex(name);
        return !got || *got;
      },
      clock);
  return got;
}

base::Error unreachable(std::string message) { return base::Error(ErrUnreachable).WrapAs(std::move(message)); }

bool retryable(const base::Error* err) {
  if (!err) return false;
  // The mark set where the error arose decides, at any depth: a plugin
  // failure or a target problem says itself whether it may pass later.
  if (err->Retryable()) return true;
  if (!err->Code().empty()) return false;
  if (err->Is(ErrUnreachable)) return true;
  // A missing file, itself or as the cause of an operating-system error;
  // other wrapping is not looked through, so "not set up" stays a failure.
  if (err->IsExactly(base::ErrNotExist) || (err->Cause() && err->Cause()->IsExactly(base::ErrNotExist))) return true;
  // Without a mark, only the text the chain started from may tell: that is
  // the system's or a server's own, while every text of this program,
  // translated or not, stands around it and is not read.
  const base::Error* first = err;
  while (first->Cause()) first = first->Cause();
  return first->SentinelOf() == nullptr && transientText(first->Message());
}

}  // namespace quorvane::engineclient
