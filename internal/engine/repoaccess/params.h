// Parameter records that several of the plugin's operations share.
#pragma once

#include <string>

#include "internal/archive/target.h"
#include "internal/base/json.h"

namespace quorvane::repoaccess {

// `encryption`: the repository's key text.
struct EncryptionParam {
  std::string key;
};
inline auto JsonFieldsOf(const EncryptionParam*) {
  return std::tuple{base::JsonField{"key", &EncryptionParam::key}};
}

// `restore_point` and the entries of `restore_points`: a point's name.
struct PointRef {
  std::string id;
};
inline auto JsonFieldsOf(const PointRef*) {
  return std::tuple{base::JsonField{"id", &PointRef::id}};
}

// The keys every operation on one point of a repository reads.
struct OnePointParams {
  archive::Target target;
  EncryptionParam encryption;
  PointRef restore_point;
  std::string source, state_dir;
};
// The earlier name, kept while other layers still use it.
using onePointParams = OnePointParams;

inline base::ObjectReader readOnePoint(const base::Json& j, OnePointParams& p) {
  base::ObjectReader r(j);
  r.Get("target", p.target)
      .Get("encryption", p.encryption)
      .Get("restore_point", p.restore_point)
      .Get("source", p.source)
      .Get("state_dir", p.state_dir);
  return r;
}

}  // namespace quorvane::repoaccess
