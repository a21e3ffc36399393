// Operations whose engine is still to come: they read their parameters as
// every operation does, then answer that they cannot be done yet.
#include "cmd/quorvane-plugin-image/operations.h"

namespace quorvane::plugin {

namespace {
answer notYet(const rawParams& p) {
  Json any;
  QV_TRY(decodeParams(p, any));
  return std::unexpected(unsupported("this operation is not available yet"));
}
}  // namespace

answer backup(const rawParams& p, output&) { return notYet(p); }
answer measure(const rawParams& p, output&) { return notYet(p); }
answer browse(const rawParams& p, output&) { return notYet(p); }
answer restoreFiles(const rawParams& p, output&) { return notYet(p); }
answer restore(const rawParams& p, output&) { return notYet(p); }
answer bootTest(const rawParams& p, output&) { return notYet(p); }
answer bootTestEnd(const rawParams& p, output&) { return notYet(p); }
answer instant(const rawParams& p, output&) { return notYet(p); }
answer instantResume(const rawParams& p, output&) { return notYet(p); }
answer instantEnd(const rawParams& p, output&) { return notYet(p); }
answer instantKeep(const rawParams& p, output&) { return notYet(p); }
answer buildMedia(const rawParams& p, output&) { return notYet(p); }
answer mediaTargets() { return std::unexpected(unsupported("this operation is not available yet")); }
answer mediaResults(const rawParams& p, output&) {
  // empty parameters are allowed here
  if (p) {
    Json any;
    QV_TRY(decodeParams(p, any));
  }
  return std::unexpected(unsupported("this operation is not available yet"));
}

void instantDaemonOnWindows(const std::string&) {}

}  // namespace quorvane::plugin
