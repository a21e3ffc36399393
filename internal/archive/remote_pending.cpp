// The SFTP, S3 and WebDAV stores are not part of this build yet; until they
// are, their targets are refused as a kind this program cannot write to.
// Each store replaces its function here with its own file.
#include "internal/archive/target.h"

namespace quorvane::archive {

namespace {
OpenResult notBuilt(const Target& t) {
  return std::unexpected(makeProblem(problem::kUnsupported, "this plugin cannot write to targets of type " + t.Type));
}
}  // namespace

OpenResult openSFTP(const Target& t) { return notBuilt(t); }
OpenResult openS3(const Target& t) { return notBuilt(t); }
OpenResult openWebDAV(const Target& t) { return notBuilt(t); }

}  // namespace quorvane::archive
