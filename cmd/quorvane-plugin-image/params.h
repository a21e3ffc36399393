// Parameter records that several of the plugin's operations share.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace quorvane::pluginimage {

// `encryption`: the repository's key text.
struct EncryptionParam {
  std::string key;
};
inline base::Status DecodeJson(const base::Json& j, EncryptionParam& e) {
  return base::ObjectReader(j).Get("key", e.key).Done();
}

// `restore_point` and the entries of `restore_points`: a point's name.
struct PointRef {
  std::string id;
};
inline base::Status DecodeJson(const base::Json& j, PointRef& p) {
  return base::ObjectReader(j).Get("id", p.id).Done();
}

}  // namespace quorvane::pluginimage
