// The operations on the points already in a repository: list, verify,
// delete and prune.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "imagerepo/prune.h"
#include "imagerepo/refs.h"
#include "imagerepo/verify.h"
#include "internal/base/raii.h"
#include "internal/engine/backup/point_summary.h"
#include "internal/engine/points/points.h"
#include "internal/engine/repoaccess/params.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using namespace quorvane::backup;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::points {

namespace {

// Serves four requests that share one course: decode the parameters, open the repository with a
// guard that closes it on every return, read its configuration where needed, then do the work and
// report through Output. Items are sent as they are found, so a caller may hold some of them when
// an error follows. List and prune treat a target without a repository as empty, while verify
// fails on it. Marks kept beside the points, for damage or for points that differ, are read by
// list and verify, added by verify and cleared by removal and prune.
struct ListParams {
  archive::Target target;
  EncryptionParam encryption;
  std::string state_dir;
};
inline auto JsonFieldsOf(const ListParams*) {
  return std::tuple{base::JsonField{"target", &ListParams::target},
                    base::JsonField{"encryption", &ListParams::encryption},
                    base::JsonField{"state_dir", &ListParams::state_dir}};
}

struct VerifyParams {
  archive::Target target;
  EncryptionParam encryption;
  std::vector<PointRef> restore_points;
  std::string state_dir;
};
inline auto JsonFieldsOf(const VerifyParams*) {
  return std::tuple{base::JsonField{"target", &VerifyParams::target},
                    base::JsonField{"encryption", &VerifyParams::encryption},
                    base::JsonField{"restore_points", &VerifyParams::restore_points},
                    base::JsonField{"state_dir", &VerifyParams::state_dir}};
}

// Holds no key, because removal reads no manifest content here, and no state folder; remove opens
// the repository with an empty one.
struct DeleteParams {
  archive::Target target;
  std::vector<PointRef> restore_points;
};
inline auto JsonFieldsOf(const DeleteParams*) {
  return std::tuple{base::JsonField{"target", &DeleteParams::target},
                    base::JsonField{"restore_points", &DeleteParams::restore_points}};
}

// Gives failures to reach or read the repository one code, so that they differ from bad parameters
// and from damage found in a point.
base::Error unreachable(const base::Error& e) { return failureOf(CodeUnreachable, e, false); }

// The records of verify, delete and prune.
struct VerifyItem {
  std::string id;
  bool ok = false;
  // Set only when ok is false, as bytes is set only when ok is true; the field that is not set is
  // left out of the item.
  std::optional<std::string> problem;
  std::optional<int64_t> bytes;  // of a sound point
};
inline auto JsonFieldsOf(const VerifyItem*) {
  using base::FieldRule;
  using base::JsonField;
  using I = VerifyItem;
  return std::tuple{JsonField{"id", &I::id}, JsonField{"ok", &I::ok},
                    JsonField{"problem", &I::problem, FieldRule::OmitEmpty},
                    JsonField{"bytes", &I::bytes, FieldRule::OmitEmpty}};
}

struct VerifyAnswer {
  bool ok = true;
};
inline auto JsonFieldsOf(const VerifyAnswer*) { return std::tuple{base::JsonField{"ok", &VerifyAnswer::ok}}; }

struct DeletedItem {
  std::string id;
  bool deleted = true;
};
inline auto JsonFieldsOf(const DeletedItem*) {
  using base::JsonField;
  return std::tuple{JsonField{"id", &DeletedItem::id}, JsonField{"deleted", &DeletedItem::deleted}};
}

struct DeleteAnswer {
  std::vector<std::string> deleted;  // null when none was removed
};
inline auto JsonFieldsOf(const DeleteAnswer*) {
  return std::tuple{base::JsonField{"deleted", &DeleteAnswer::deleted, base::FieldRule::NullIfEmpty}};
}

struct PruneAnswer {
  int64_t beforeBytes = 0, afterBytes = 0;
  std::optional<uint64_t> removed;  // none when the target holds no repository
};
inline auto JsonFieldsOf(const PruneAnswer*) {
  using base::JsonField;
  using P = PruneAnswer;
  return std::tuple{JsonField{"before_bytes", &P::beforeBytes}, JsonField{"after_bytes", &P::afterBytes},
                    JsonField{"removed", &P::removed, base::FieldRule::OmitEmpty}};
}

}  // namespace

// Sends one item per point. Without a key the items are made from the listing of the manifest
// files alone; with a key each manifest is opened and its content used. The answer itself is an
// empty object either way.
Answer list(const RawParams& raw, Output& out) {
  ListParams p;
  QV_TRY(decodeParams(raw, p));
  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  auto& b = *repo->backend;

  auto cfg = imagerepo::ReadConfig(b);
  if (!cfg) return std::unexpected(unreachable(cfg.error()));
  // No configuration means no repository yet, which is an empty list and not a failure.
  if (!*cfg) return OrderedJson::object();
  const std::set<std::string> differing = differingPoints(b);
  auto warnIfDiffers = [&](std::string_view point) {
    if (differing.contains(std::string(point))) {
      out.log("warn", "point " + std::string(point) + ": " + std::string(kDiffersText));
    }
  };
  if (p.encryption.key.empty()) {
    auto points = imagerepo::ListPoints(b);
    if (!points) return std::unexpected(unreachable(points.error()));
    std::set<std::string> seen;
    for (const auto& pf : *points) {
      // The listing can name a point more than once. Only its first entry counts: p1, p1, p2 gives
      // two items and at most one warning for p1.
      if (!seen.insert(pf.Point).second) continue;
      warnIfDiffers(pf.Point);
      out.item(restorePointWithoutKey(pf));
    }
    return OrderedJson::object();
  }

  auto keys = keysFor(p.encryption.key);
  if (!keys) return std::unexpected(invalidParams(keys.error().Message()));
  auto ring = std::make_shared<imagerepo::Ring>(*keys);
  // A list reads the manifests only, never a block: no index is loaded, and
  // each manifest object is read once.
  auto index = std::make_shared<imagerepo::Index>();
  auto each = imagerepo::OpenEachPoint(
      repo->backend, ring, index, (*cfg)->Device,
      [&](std::string_view point, base::Result<std::shared_ptr<imagerepo::Point>> pt) {
        warnIfDiffers(point);
        // One unreadable point costs a warning and its item, and the walk goes on with the next.
        // Only a failure of the walk itself, checked below, ends the request with an error.
        if (!pt) {
          out.log("warn", "point " + std::string(point) + " cannot be read: " + pt.error().Message());
          return;
        }
        out.item(restorePoint((*pt)->Manifest));
      });
  if (!each) return std::unexpected(unreachable(each.error()));
  return OrderedJson::object();
}

// Checks the points in the order asked and sends a verdict for each. Damage is a result, not an
// error: with one sound and one damaged point the request succeeds, and its answer has ok false.
// An error return means the check could not be carried out or was cancelled.
Answer verify(const RawParams& raw, Output& out) {
  VerifyParams p;
  QV_TRY(decodeParams(raw, p));
  if (p.encryption.key.empty()) return std::unexpected(invalidParams("the key is needed to check a point"));
  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  auto& b = *repo->backend;

  auto cfg = imagerepo::ReadConfig(b);
  if (!cfg || !*cfg) return std::unexpected(base::Error::Coded(CodeUnreachable, "no repository at the target", false));
  auto keys = keysFor(p.encryption.key);
  if (!keys) return std::unexpected(invalidParams(keys.error().Message()));
  auto ring = std::make_shared<imagerepo::Ring>(*keys);
  // Loaded once and shared by the checks of all points, after the key has been accepted, so a bad
  // key fails before this work.
  auto idx = imagerepo::LoadIndexLean(b);
  if (!idx) return std::unexpected(unreachable(idx.error()));
  std::shared_ptr<imagerepo::Index> index = std::move(*idx);
  // One listing of the manifests and of the marks serves every point.
  auto listed = imagerepo::ListPoints(b);
  if (!listed) return std::unexpected(unreachable(listed.error()));
  const std::set<std::string> differing = differingPoints(b);

  bool allOK = true;
  const int64_t count = static_cast<int64_t>(p.restore_points.size());
  for (int64_t i = 0; i < count; i++) {
    const std::string& id = p.restore_points[static_cast<size_t>(i)].id;
    if (out.cancelToken().stop_requested()) return std::unexpected(cancelledFailure());
    out.progress("verify", i, count, id);
    imagerepo::VerifyOptions vo;
    vo.Workers = 8;
    vo.Stop = out.cancelToken();
    // Points into the local listing, as the progress callback refers to out and id; all three must
    // stay in place while VerifyPointWith runs.
    vo.Listed = &*listed;
    // Progress first counts points, then blocks within the current one. The megabytes in the text
    // are whole units of 1,048,576 bytes, rounded down, so 5,000,000 bytes show as 4 MB.
    vo.Progress = [&out, &id](int64_t blocks, int64_t bytes, int64_t total) {
      out.progress("verify", blocks, total, fmt::format("{}: {} MB", id, bytes / 1048576));
    };
    auto r = imagerepo::VerifyPointWith(repo->backend, ring, index, id, (*cfg)->Device, vo);
    VerifyItem item;
    item.id = id;
    if (!r) {
      // A cancelled check proves nothing about the point.
      if (out.cancelToken().stop_requested()) return std::unexpected(cancelledFailure());
      // A target that vanished ends the whole request. Taken as an ordinary problem, it would
      // report this point, and those after it, as bad for a reason that does not lie in them.
      if (r.error().Is(imagerepo::ErrGone)) {
        return std::unexpected(
            r.error().WrapAs("the target went away during the check").WithCode(CodeUnreachable, false));
      }
      item.problem = r.error().Message();
    } else if (!r->OK()) {
      item.problem = describeDamage(*r);
      // Records the damaged blocks in the repository. If that fails, only a warning is sent, and
      // the verdict on the point stays as it is.
      if (!r->Bad.empty()) {
        if (auto m = imagerepo::MarkBad(b, *index, r->Bad); !m) {
          out.log("warn", "damaged blocks could not be marked: " + m.error().Message());
        }
      }
    } else if (differing.contains(id)) {
      item.problem = kDiffersText;
    } else {
      item.ok = true;
      item.bytes = r->Bytes;
    }
    allOK = allOK && item.ok;
    out.item(base::EncodeFields(item));
  }
  return base::EncodeFields(VerifyAnswer{allOK});
}

Answer remove(const RawParams& raw, Output& out) {
  DeleteParams p;
  QV_TRY(decodeParams(raw, p));
  auto repo = openRepo("", p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  // Asked before anything is deleted, so a target that does not allow removal is left untouched.
  if (!repo->backend->CanRemove()) {
    return std::unexpected(unsupported("points at this target are removed by the backup server"));
  }
  std::vector<std::string> ids;
  for (auto& r : p.restore_points) ids.push_back(r.id);
  return removePoints(*repo->backend, ids, out);
}

// Works on a backend the caller has opened and will close. Deletion may stop midway, so the result
// carries both the points removed and a status, and both are used.
Answer removePoints(imagerepo::Backend& b, const std::vector<std::string>& ids, Output& out) {
  auto d = imagerepo::DeletePoints(b, ids, {});
  if (!d.Points.empty()) {
    // Runs after the deletion, since the marks to drop are those whose points are gone. A failure
    // here is only a warning, because the points have already been removed.
    if (auto st = dropMarksOfGonePoints(b); !st) {
      out.log("warn", "the marks of removed points could not be removed: " + st.error().Message());
    }
  }
  // Points removed before a failure are gone all the same: their items come
  // first, so the caller knows what is left.
  DeleteAnswer answer;
  for (auto& id : d.Points) {
    out.item(base::EncodeFields(DeletedItem{id}));
    answer.deleted.push_back(id);
  }
  // The status is looked at last. If p1 is removed and p2 fails, the caller gets the item for p1
  // and then the error, without the summary answer.
  if (!d.status) return std::unexpected(unreachable(d.status.error()));
  return base::EncodeFields(answer);
}

// Frees what no point needs, after checking that a key was given, that the target allows removal
// and that a repository exists. It reports sizes before and after and the number of files removed.
Answer prune(const RawParams& raw, Output& out) {
  ListParams p;  // the same keys: target, encryption, state_dir
  QV_TRY(decodeParams(raw, p));
  if (p.encryption.key.empty()) return std::unexpected(invalidParams("the key is missing"));
  auto repo = openRepo(p.state_dir, p.target);
  if (!repo) return std::unexpected(repo.error());
  base::ScopeExit closeRepo([&] { repo->close(); });
  if (!repo->backend->CanRemove()) return std::unexpected(unsupported("at this target the backup server prunes"));
  auto cfg = imagerepo::ReadConfig(*repo->backend);
  if (!cfg) return std::unexpected(unreachable(cfg.error()));
  // With nothing to prune both sizes are 0 and removed stays unset.
  if (!*cfg) return base::EncodeFields(PruneAnswer{});
  auto keys = keysFor(p.encryption.key);
  if (!keys) return std::unexpected(invalidParams(keys.error().Message()));

  out.progress("prune", 0, 0);
  imagerepo::PruneOptions po;
  po.Device = (*cfg)->Device;
  po.PublicKey = imagerepo::publicKeyOf(*keys);
  auto r = imagerepo::Prune(repo->backend, po);
  if (!r) {
    // A prune that stopped itself carries a reason, which becomes the message. Reaching the
    // deletion limit is reported as not ready, the other kinds of stop as a failed verification;
    // errors without this detail go through repoFailure.
    if (auto* stop = r.error().Detail<imagerepo::ErrPruneStopped>()) {
      // The deletion limit is a safety stop, not damage: it keeps its own code.
      bool limit = stop->Kind == imagerepo::ErrPruneStopped::StopKind::DeletionLimit;
      return std::unexpected(r.error().WrapAs(stop->Reason).WithCode(limit ? CodeNotReady : CodeVerifyFailed, false));
    }
    return std::unexpected(repoFailure(r.error()));
  }
  // Marks left by points removed earlier go with the rest of what no
  // point needs.
  if (auto st = dropMarksOfGonePoints(*repo->backend); !st) {
    out.log("warn", "the marks of removed points could not be removed: " + st.error().Message());
  }
  out.log("info", fmt::format("pruned: {} files removed, {} condemned, {} packs repacked", r->Removed.size(),
                              r->Condemned, r->Repacked));
  return base::EncodeFields(PruneAnswer{r->BytesBefore, r->BytesAfter, r->Removed.size()});
}

}  // namespace quorvane::points
