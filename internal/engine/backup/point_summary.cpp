#include "internal/engine/backup/point_summary.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "internal/base/timeutil.h"
#include "internal/engine/snapsource/folder_choice.h"
#include "internal/engine/snapsource/point_description.h"

using namespace quorvane::snapsource;
using quorvane::base::OrderedJson;


namespace quorvane::backup {

namespace {
// The keys of the point description that a summary needs. They are read
// through the description's one field list; the rest (the disks above all)
// stays unread, so that no summary fails on it.
constexpr std::array<std::string_view, 6> kSummaryKeys = {"sources", "sourceBytes", "consistency",
                                                          "content", "job",         "files"};

struct Description {
  PointDescription info;
  std::optional<OrderedJson> job;  // passed on as written, keys in their order
};

Description readDescription(std::string_view info) {
  Description d;
  auto j = base::ParseJson(info);
  if (!j || !j->is_object()) return {};
  base::ObjectReader r(*j);
  std::apply(
      [&](const auto&... f) {
        ((std::find(kSummaryKeys.begin(), kSummaryKeys.end(), f.key) != kSummaryKeys.end()
              ? (void)r.Get(f.key, d.info.*f.member)
              : void()),
         ...);
      },
      JsonFieldsOf(&d.info));
  if (!r.Done()) return {};
  if (r.Has("job") != base::Presence::Absent) {
    auto ordered = OrderedJson::parse(info, nullptr, false);
    if (!ordered.is_discarded()) d.job = ordered["job"];
  }
  return d;
}
}  // namespace

OrderedJson restorePoint(const imagerepo::Manifest& m) {
  const Description read = readDescription(m.Info);
  const PointDescription& d = read.info;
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
  if (read.job) s["job"] = *read.job;
  if (d.files) s["file_count"] = base::EncodeFields(*d.files);
  return s;
}

OrderedJson restorePointWithoutKey(const imagerepo::PointFile& f) {
  OrderedJson s;
  s["id"] = f.Point;
  s["kind"] = "snapshot";
  s["created_at"] = base::FormatRFC3339(f.ModTime);
  s["encrypted"] = true;
  return s;
}

}  // namespace quorvane::backup
