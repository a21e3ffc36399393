// The stand-ins: a point run at once as a virtual machine under a detached
// daemon, and the operations that start, resume and end one.
#include <fmt/format.h>

#include "cmd/quorvane-plugin-image/boot_test.h"
#include "cmd/quorvane-plugin-image/instant.h"
#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"

namespace quorvane::pluginimage {

namespace {
// A path that cannot be converted is used as it stands.
std::string localOf(const std::string& path) {
  auto l = base::winpath::ToLocal(path);
  return l ? *l : path;
}
}  // namespace

bool isInstantDir(const std::string& dir) {
  if (dir.empty()) return false;
  std::string last = base::winpath::Base(dir);
  if (last.size() <= 16 || !last.starts_with("quorvane-instant-")) return false;
  return base::PathExists(localOf(base::winpath::Join(dir, "quorvane-instant")));
}

base::Status endInstantOnWindows(const std::string&, bool) { return base::Failf("the stand-in cannot be ended yet"); }

Answer keepRunning(Output& out, const bootParams& p) {
  if (p.state_dir.empty()) return base::Fail(invalidParams("the folder of the plugin is missing"));
  Json j;
  try {
    j = Json::object();
    j["target"] = p.target;
    j["encryption"] = {{"key", p.encryption.key}};
    j["restore_point"] = {{"id", p.restore_point.id}};
    j["source"] = p.source;
    j["state_dir"] = p.state_dir;
    j["vm"] = {{"wait_minutes", p.vm.wait_minutes},
               {"controller", p.vm.controller},
               {"dir", base::winpath::Join(p.state_dir, "boot")},
               {"network", "none"},
               {"name", "start-test-" + p.restore_point.id},
               {"no_mirror", true}};
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Coded(CodeInternal, e.what(), false));
  }
  return instant(j.dump(), out);
}

Answer bootTestEnd(const RawParams& raw, Output& out) {
  instantEndParams p;
  QV_TRY(decodeParams(raw, p));
  if (isInstantDir(p.dir)) {
    auto stop = heartbeat(out, "boot_test_end", "shutdown");
    auto s = endInstantOnWindows(p.dir, true);
    // Stopped before the result is looked at, so the heartbeat ends on failure as well.
    stop();
    if (!s) return base::Fail(base::Error::Coded(CodeProviderError, s.error().Message(), false));
    return std::optional<OrderedJson>(OrderedJson{{"ended", true}, {"removed", true}});
  }
  if (!base::PathExists(localOf(p.dir))) {
    return std::optional<OrderedJson>(OrderedJson{{"ended", true}, {"already_gone", true}});
  }
  return base::Fail(invalidParams("this is no folder of a start test that kept running"));
}

}  // namespace quorvane::pluginimage
