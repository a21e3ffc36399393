#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/version.h"

namespace quorvane::plugin {

// Until the disk layer is in place the computer shows no disks.
answer check(const rawParams&, output&) {
  OrderedJson d;
  d["provider"] = OrderedJson{{"found", true}, {"version", base::kVersion}};
  d["problems"] = OrderedJson::array();
  d["sources"] = OrderedJson::array();
  return d;
}

}  // namespace quorvane::plugin
