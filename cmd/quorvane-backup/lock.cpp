#include "cmd/quorvane-backup/lock.h"

#include <array>

#include "cmd/quorvane-backup/config.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace quorvane::backupcli {

base::Result<std::unique_ptr<namedMutex>> backupLock() {
  return takeNamedMutex(std::string("Global\\") + std::string(kProgramName) + "-backup");
}

base::Error unreachable(std::string message) { return base::Error(ErrUnreachable).WrapAs(std::move(message)); }

bool retryable(const base::Error* err) {
  if (!err) return false;
  // Marked retryable (a plugin failure such as "target_busy", a target
  // problem) or unreachable, at any depth.
  if (err->Retryable() || err->Is(ErrUnreachable)) return true;
  // A missing file, itself or as the cause of an operating-system error;
  // other wrapping is not looked through, so "not set up" stays a failure.
  if (err->IsExactly(base::ErrNotExist) || (err->Cause() && err->Cause()->IsExactly(base::ErrNotExist))) return true;
  static constexpr std::array<std::string_view, 7> kWords = {
      "connection", "verbindung", "timeout", "not reachable", "nicht erreichbar", "no such host", "network"};
  std::string text = base::AsciiLower(err->Message());
  for (auto w : kWords) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvane::backupcli
