/*
 * Takes a file's modification time and length as its identity and compares a later reading with
 * it. Both readings go through watchFile, which reports failure as a record with an empty path.
 */
#include "internal/update/self.h"

#include "internal/base/process.h"
#include "internal/update/self_internal.h"

namespace quorvane::update {

namespace {
// Read while the program starts, before any update could replace the file.
const std::string& startPath() {
  static const std::string path = base::ExecutablePath();
  return path;
}
[[maybe_unused]] const std::string& kTakenAtStart = startPath();
}  // namespace

const std::string& programPath() { return startPath(); }

Self WatchSelf() {
  const std::string& path = programPath();
  if (path.empty()) return {};
  return watchFile(path);
}

Self watchFile(const std::string& path) {
  Self s;
  if (!detail::fileFacts(path, s.mod, s.size)) return {};
  // Set only after the facts were read, so a non-empty path marks a complete record.
  s.path = path;
  return s;
}

bool Replaced(const Self& self) {
  if (self.path.empty()) return false;
  Self now = watchFile(self.path);
  if (now.path.empty()) return false;
  return now.mod != self.mod || now.size != self.size;
}

}  // namespace quorvane::update
