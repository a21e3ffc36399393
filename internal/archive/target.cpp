/*
 * Turns a Target record into an open Store by its exact type name, or into a coded problem. The
 * local kind is handled here: the path is checked, the share connected, the folder made, and then
 * a DirStore is built on it.
 */
#include "internal/archive/target.h"

#include "internal/archive/dir_store.h"
#include "internal/archive/share.h"

namespace quorvane::archive {

OpenResult Target::Open() const {
  if (Type.empty()) return std::unexpected(base::Error::Coded(CodeInvalidParams, "no target given", false));
  if (Type == "local") return openLocal(*this);
  if (Type == "s3") return openS3(*this);
  if (Type == "sftp") return openSFTP(*this);
  if (Type == "webdav") return openWebDAV(*this);
  return std::unexpected(base::Error::Coded(CodeUnsupported, "this plugin cannot write to targets of type " + Type, false));
}

namespace {
bool isSep(char c) { return c == '\\' || c == '/'; }

// Absolute by Windows rules: a drive and a separator, or two separators.
bool isAbsolute(std::string_view p) {
  // Three characters are needed, so "C:" and "C:backup", which depend on a current folder, do not
  // count as absolute.
  bool letter = p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  if (letter && p[1] == ':' && isSep(p[2])) return true;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) return true;
  // A folder of this machine given by its own absolute path.
  return isMachinePath(p);
}
}  // namespace

OpenResult openLocal(const Target& t) {
  if (t.Path.empty() || !isAbsolute(t.Path)) {
    return std::unexpected(base::Error::Coded(CodeInvalidParams, "the target needs an absolute path", false));
  }
  // The share has to be connected before makeFolder can reach a folder on it.
  if (auto p = connectShare(t)) return std::unexpected(std::move(*p));
  if (auto made = makeFolder(t.Path); !made) return std::unexpected(localProblem(t.Path, made.error()));
  return std::make_unique<DirStore>(t.Path);
}

}  // namespace quorvane::archive
