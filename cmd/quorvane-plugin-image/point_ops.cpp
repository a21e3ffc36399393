// The operations on the points already in a repository: list, verify,
// delete and prune.
#include <fmt/format.h>

#include <set>

#include "cmd/quorvane-plugin-image/operations.h"
#include "cmd/quorvane-plugin-image/point_summary.h"
#include "cmd/quorvane-plugin-image/repo_access.h"
#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "internal/base/raii.h"

namespace quorvane::plugin {

namespace {
struct encryptionParam {
  std::string key;
};
base::Status DecodeJson(const Json& j, encryptionParam& e) { return base::ObjectReader(j).Get("key", e.key).Done(); }

struct pointRef {
  std::string id;
};
base::Status DecodeJson(const Json& j, pointRef& p) { return base::ObjectReader(j).Get("id", p.id).Done(); }

struct listParams {
  archive::Target target;
  encryptionParam encryption;
  std::string state_dir;
};
base::Status DecodeJson(const Json& j, listParams& p) {
  return base::ObjectReader(j)
      .Get("target", p.target)
      .Get("encryption", p.encryption)
      .Get("state_dir", p.state_dir)
      .Done();
}

// Keeps the message of the storage error but gives it the code that callers get for a target that
// cannot be used.
failure unreachable(const base::Error& e) { return failure{"target_unreachable", e.Message(), false}; }
}  // namespace

// Sends each point as an item while it goes, so the final result is an empty object. With a key
// the points are opened and described from their manifests; without one, only what their files
// show is reported.
answer list(const rawParams& raw, output& out) {
  listParams p;
  if (auto f = decodeParams(raw, p)) return std::unexpected(*f);
  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  // Set up right after opening, so each return below closes the repository. The ring and index
  // handles are declared later and are therefore released before this runs.
  base::ScopeExit closeRepo([&] { repo->close(); });
  auto& b = *repo->backend;

  auto cfg = imagerepo::ReadConfig(b);
  if (!cfg) return std::unexpected(unreachable(cfg.error()));
  // No config means no repository yet, which is an empty list and not an error.
  if (!*cfg) return OrderedJson::object();
  auto points = imagerepo::ListPoints(b);
  if (!points) return std::unexpected(unreachable(points.error()));

  std::shared_ptr<const imagerepo::KeyRing> ring;
  std::shared_ptr<imagerepo::Index> index;
  // The ring stays null without a key, and the loop below uses that to choose the short record.
  if (!p.encryption.key.empty()) {
    auto keys = keysFor(p.encryption.key);
    if (!keys) return std::unexpected(invalidParams(keys.error().Message()));
    ring = std::make_shared<imagerepo::Ring>(*keys);
    auto idx = imagerepo::LoadIndexLean(b);
    if (!idx) return std::unexpected(unreachable(idx.error()));
    index = std::move(*idx);
  }

  std::set<std::string> seen;
  for (const auto& pf : *points) {
    // A point that is listed more than once is reported the first time only.
    if (!seen.insert(pf.Point).second) continue;
    if (!ring) {
      out.item(restorePointWithoutKey(pf));
      continue;
    }
    auto pt = imagerepo::OpenPoint(repo->backend, ring, index, (*cfg)->Device, pf.Point);
    if (!pt) {
      // One unreadable point costs a warning and its own item; the others are still listed.
      out.log("warn", "point " + pf.Point + " cannot be read: " + pt.error().Message());
      continue;
    }
    out.item(restorePoint((*pt)->Manifest));
  }
  return OrderedJson::object();
}

}  // namespace quorvane::plugin
