// The machine-wide backup lock and the class of errors that may pass on a
// later try.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::engineclient {

// A machine-wide named mutex held by this process; released when destroyed.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
};

// Takes the mutex of that name without waiting. nullptr: another process
// holds it. An error: it could not be had for another reason.
[[nodiscard]] base::Result<std::unique_ptr<NamedMutex>> takeNamedMutex(std::string_view name);

// The same, waiting up to `limit` for another holder to let go; nullptr
// when it still holds the mutex then.
[[nodiscard]] base::Result<std::unique_ptr<NamedMutex>> waitNamedMutex(std::string_view name,
                                                                       std::chrono::milliseconds limit,
                                                                       base::Clock& clock = base::RealClock());

// The mutex "Global\quorvane-backup-qov-backup", held around every backup,
// prune and deletion of points. nullptr: another process runs one. The lock
// fails closed: when it cannot be had for another reason, that is the error
// and the caller must not go on.
[[nodiscard]] base::Result<std::unique_ptr<NamedMutex>> backupLock();

// The exit code of a command that found the backup lock held by another
// process and so did nothing: apart from a failure (1), so that the
// service's scheduler counts such a child as not started.
inline constexpr int kExitBusy = 4;

// The error of a target that cannot be reached; its text is the message.
inline constexpr base::Sentinel ErrUnreachable{"engineclient: the target is not reachable"};
base::Error unreachable(std::string message);

// Whether an error may pass on a later try (exit code 3). The mark of the
// nearest error with a code decides (target problems, plugin failures such
// as a busy repository); without one, an unreachable target, a missing
// file, or a first cause whose outside text names a network failure. The
// language of the program's own texts changes nothing.
bool retryable(const base::Error* err);
inline bool retryable(const base::Error& err) { return retryable(&err); }

// Platform: the file whose exclusive lock stands for the named mutex.
std::string mutexFile(std::string_view name);

}  // namespace quorvane::engineclient
