/*
 * Builds the JSON record that describes one restore point. With a key, restorePoint combines the
 * manifest's own fields with details that readDescription takes from its Info text; without one,
 * restorePointWithoutKey uses just the point's file. Both give the same id, kind and encrypted
 * fields, so a reader can treat the short record as a subset.
 */
#include "cmd/quorvane-plugin-image/point_summary.h"

#include "cmd/quorvane-plugin-image/folder_choice.h"
#include "internal/base/timeutil.h"

namespace quorvane::pluginimage {

namespace {
// The keys of the point description that a summary needs.
struct description {
  std::vector<std::string> sources;
  int64_t sourceBytes = 0;
  std::string consistency;
  std::string content;
  std::optional<OrderedJson> job;  // passed on as written, keys in their order
  std::optional<FolderCount> files;
};

// Gives all details or none: if one key has the wrong shape, Done fails and an empty description
// is returned. The record then still appears, with no sources, 0 source bytes and without content,
// job or file_count.
description readDescription(std::string_view info) {
  description d;
  auto j = base::ParseJson(info);
  if (!j || !j->is_object()) return {};
  base::ObjectReader r(*j);
  r.Get("sources", d.sources).Get("sourceBytes", d.sourceBytes).Get("consistency", d.consistency).Get("content", d.content);
  if (r.Has("job") != base::Presence::Absent) {
    // The text is parsed again because OrderedJson keeps the order of the keys. The false turns
    // exceptions off, so a failure shows up as a discarded value.
    auto ordered = OrderedJson::parse(info, nullptr, false);
    if (!ordered.is_discarded()) d.job = ordered["job"];
  }
  if (r.Has("files") == base::Presence::Present) {
    FolderCount f;
    r.Get("files", f);
    d.files = f;
  }
  if (!r.Done()) return {};
  return d;
}
}  // namespace

OrderedJson restorePoint(const imagerepo::Manifest& m) {
  description d = readDescription(m.Info);
  OrderedJson s;
  s["id"] = m.Point;
  s["kind"] = "snapshot";
  s["created_at"] = m.Created;
  s["sources"] = d.sources;
  s["source_bytes"] = d.sourceBytes;
  s["stored_bytes"] = m.Stats.StoredBytes;
  s["encrypted"] = true;
  s["verified"] = false;
  s["provider_ref"] = OrderedJson{{"consistency", d.consistency}, {"format", 1}};
  if (!d.content.empty()) s["content"] = d.content;
  if (d.job) s["job"] = *d.job;
  if (d.files) s["file_count"] = base::EncodeFields(*d.files);
  return s;
}

OrderedJson restorePointWithoutKey(const imagerepo::PointFile& f) {
  OrderedJson s;
  s["id"] = f.Point;
  s["kind"] = "snapshot";
  // The creation time stands in the manifest, which is not read here, so the file's modification
  // time takes its place.
  s["created_at"] = base::FormatRFC3339(f.ModTime);
  s["encrypted"] = true;
  return s;
}

}  // namespace quorvane::pluginimage
