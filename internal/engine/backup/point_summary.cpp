#include "internal/engine/backup/point_summary.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

namespace {
struct ProviderRef {
  std::string consistency;
  int format = 1;
};
inline auto JsonFieldsOf(const ProviderRef*) {
  using base::JsonField;
  return std::tuple{JsonField{"consistency", &ProviderRef::consistency}, JsonField{"format", &ProviderRef::format}};
}

// The summary of a point whose manifest could be read.
struct PointSummary {
  std::string id;
  std::string kind = "snapshot";
  std::string createdAt;
  std::vector<std::string> sources;
  int64_t sourceBytes = 0;
  int64_t storedBytes = 0;
  bool encrypted = true;
  bool verified = false;
  ProviderRef providerRef;
  std::string content;
  std::optional<OrderedJson> job;  // a job written as null stays null
  std::optional<FolderCount> fileCount;
};
inline auto JsonFieldsOf(const PointSummary*) {
  using base::FieldRule;
  using base::JsonField;
  using S = PointSummary;
  return std::tuple{JsonField{"id", &S::id},
                    JsonField{"kind", &S::kind},
                    JsonField{"created_at", &S::createdAt},
                    JsonField{"sources", &S::sources},
                    JsonField{"source_bytes", &S::sourceBytes},
                    JsonField{"stored_bytes", &S::storedBytes},
                    JsonField{"encrypted", &S::encrypted},
                    JsonField{"verified", &S::verified},
                    JsonField{"provider_ref", &S::providerRef},
                    JsonField{"content", &S::content, FieldRule::OmitEmpty},
                    JsonField{"job", &S::job, FieldRule::OmitEmpty},
                    JsonField{"file_count", &S::fileCount, FieldRule::OmitEmpty}};
}

// The summary of a point listed without its key: what the object's name
// and time tell.
struct PointStub {
  std::string id;
  std::string kind = "snapshot";
  std::string createdAt;
  bool encrypted = true;
};
inline auto JsonFieldsOf(const PointStub*) {
  using base::JsonField;
  using S = PointStub;
  return std::tuple{JsonField{"id", &S::id}, JsonField{"kind", &S::kind}, JsonField{"created_at", &S::createdAt},
                    JsonField{"encrypted", &S::encrypted}};
}
}  // namespace

OrderedJson restorePoint(const imagerepo::Manifest& m) {
  Description read = readDescription(m.Info);
  PointDescription& d = read.info;
  PointSummary s;
  s.id = m.Point;
  s.createdAt = m.Created;
  s.sources = std::move(d.sources);
  s.sourceBytes = d.sourceBytes;
  s.storedBytes = m.Stats.StoredBytes;
  s.providerRef.consistency = d.consistency;
  s.content = d.content;
  s.job = std::move(read.job);
  s.fileCount = d.files;
  return base::EncodeFields(s);
}

OrderedJson restorePointWithoutKey(const imagerepo::PointFile& f) {
  PointStub s;
  s.id = f.Point;
  s.createdAt = base::FormatRFC3339(f.ModTime);
  return base::EncodeFields(s);
}

}  // namespace quorvane::backup
