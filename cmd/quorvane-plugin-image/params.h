// Parameter records that several of the plugin's operations share.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace quorvane::plugin {

// `encryption`: the repository's key text.
struct encryptionParam {
  std::string key;
};
inline base::Status DecodeJson(const base::Json& j, encryptionParam& e) {
  return base::ObjectReader(j).Get("key", e.key).Done();
}

// `restore_point` and the entries of `restore_points`: a point's name.
struct pointRef {
  std::string id;
};
inline base::Status DecodeJson(const base::Json& j, pointRef& p) {
  return base::ObjectReader(j).Get("id", p.id).Done();
}

}  // namespace quorvane::plugin
