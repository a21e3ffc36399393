#include "cmd/quorvane-backup/lock.h"

#include "cmd/quorvane-backup/config.h"
#include "cmd/quorvane-backup/outside_texts.h"
#include "internal/base/file.h"

namespace quorvane::backupcli {

base::Result<std::unique_ptr<NamedMutex>> backupLock() {
  return takeNamedMutex(std::string("Global\\") + std::string(kProgramName) + "-backup");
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

}  // namespace quorvane::backupcli
