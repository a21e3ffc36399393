/*
 * Maps operation names to handlers and passes a request's parameters and output on to the one that
 * matches. The table is built on first use and not changed afterwards. Most entries point straight
 * at a handler; restore first peeks at its parameters to pick between two.
 */
#include "cmd/quorvane-plugin-image/operations.h"

#include <map>

#include "internal/engine/backup/backup.h"
#include "internal/engine/diskrestore/disk_restore.h"
#include "internal/engine/filerestore/file_restore.h"
#include "internal/engine/media/media.h"
#include "internal/engine/points/points.h"
#include "internal/engine/snapsource/snapsource.h"
#include "internal/engine/starttest/starttest.h"

namespace quorvane::pluginimage {

using base::Json;
using protocol::Handler;
using protocol::unsupported;
using namespace quorvane::media;
using namespace quorvane::points;
using namespace quorvane::snapsource;
using namespace quorvane::starttest;
using backup::backup;
using diskrestore::restore;
using filerestore::restoreFiles;

namespace {

// Records with the one key `what`, to choose between file and disk restore.
struct RestoreChoice {
  std::string what;
};
base::Status DecodeJson(const Json& j, RestoreChoice& r) { return base::ObjectReader(j).Get("what", r.what).Done(); }

// The transparent comparison std::less<> lets `run` search with a string_view without building a
// string.
const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> ops = {
      {"describe", describe},
      {"check", check},
      {"list", list},
      {"verify", verify},
      {"delete", remove},
      {"prune", prune},
      {"backup", backup},
      {"measure", measure},
      {"browse", browse},
      {"restore",
       [](const RawParams& p, Output& out) {
         // Missing or unreadable parameters, and any `what` other than "files", go to the disk
         // restore. The peek reports no error of its own; the chosen handler receives the raw
         // parameters and decodes them again.
         RestoreChoice c;
         bool files = false;
         if (p) {
           auto j = base::ParseJson(*p);
           files = j && base::DecodeValue(*j, c) && c.what == "files";
         }
         return files ? restoreFiles(p, out) : restore(p, out);
       }},
      {"boot_test", bootTest},
      {"boot_test_end", bootTestEnd},
      {"instant", instant},
      {"instant_resume", instantResume},
      {"instant_end", instantEnd},
      {"instant_keep", instantKeep},
      {"build_media", buildMedia},
      {"media_targets", [](const RawParams&, Output&) { return mediaTargets(); }},
      {"media_results", mediaResults},
  };
  return ops;
}
}  // namespace

// Names must match exactly, including case. The handler's answer is returned unchanged.
Answer run(std::string_view op, const RawParams& params, Output& out) {
  auto it = table().find(op);
  if (it == table().end()) return std::unexpected(unsupported("this operation is not supported"));
  return it->second(params, out);
}


}  // namespace quorvane::pluginimage
