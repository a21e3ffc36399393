// The stand-ins' folder, its status record and the functions around their
// daemon.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::starttest {

using base::Json;
using base::OrderedJson;

// The content of status.json.
struct InstantStatus {
  int64_t daemon = 0;
  std::string unit;
  int64_t qemu = 0;
  int64_t vnc_port = 0;
  std::string qmp;
  std::string tap, bridge;
  std::string state = "starting";
  std::string error;
  std::string mirror = "waiting";
  int64_t mirror_done = 0, mirror_total = 0;
  std::string mirror_error;
  std::string disk, vmx, iqn;
  int64_t port = 0;
  std::string updated;
};
// Other processes read the file: the keys keep this order, and the empty
// ones marked so stay out.
inline auto JsonFieldsOf(const InstantStatus*) {
  using base::FieldRule;
  using base::JsonField;
  using S = InstantStatus;
  return std::tuple{JsonField{"daemon", &S::daemon},
                    JsonField{"unit", &S::unit, FieldRule::OmitEmpty},
                    JsonField{"qemu", &S::qemu},
                    JsonField{"vnc_port", &S::vnc_port},
                    JsonField{"qmp", &S::qmp},
                    JsonField{"tap", &S::tap, FieldRule::OmitEmpty},
                    JsonField{"bridge", &S::bridge, FieldRule::OmitEmpty},
                    JsonField{"state", &S::state},
                    JsonField{"error", &S::error, FieldRule::OmitEmpty},
                    JsonField{"mirror", &S::mirror},
                    JsonField{"mirror_done", &S::mirror_done},
                    JsonField{"mirror_total", &S::mirror_total},
                    JsonField{"mirror_error", &S::mirror_error, FieldRule::OmitEmpty},
                    JsonField{"disk", &S::disk, FieldRule::OmitEmpty},
                    JsonField{"vmx", &S::vmx, FieldRule::OmitEmpty},
                    JsonField{"iqn", &S::iqn, FieldRule::OmitEmpty},
                    JsonField{"port", &S::port, FieldRule::OmitZero},
                    JsonField{"updated", &S::updated}};
}

// A folder named "quorvane-instant-..." (longer than 16 characters), a
// folder itself (no link), that holds the marker file.
bool isInstantDir(const std::string& dir);
// Writes the record whole (status.json.tmp, then a rename), the time set.
void writeInstantStatus(const std::string& dir, InstantStatus& s);
[[nodiscard]] base::Result<InstantStatus> readInstantStatus(const std::string& dir);
[[nodiscard]] base::Status writeAtomicFile(const std::string& path, std::string_view data);
[[nodiscard]] base::Status rememberMachine(const std::string& dir, const std::string& firmware, const std::string& os);
// Stops a stand-in and its daemon, detaches its disk and, with `remove`,
// removes the folder.
[[nodiscard]] base::Status endInstantOnWindows(const std::string& dir, bool remove);

}  // namespace quorvane::starttest
