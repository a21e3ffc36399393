/*
 * Passes each repository operation to the runner in place or, while that is empty, to the plugin,
 * and builds the parameters these operations share.
 */
#include "internal/console/engineclient/repo_ops.h"

#include <iostream>

#include "internal/base/strings.h"
#include "internal/console/settings/config.h"
#include "internal/lang/lang.h"

namespace quorvane::engineclient {

using settings::kProgramName;
using settings::stateDir;

namespace {
// One runner serves the whole process and has no lock, so replace it only while no operation runs.
OpRunner& current() {
  static OpRunner r;
  return r;
}
}  // namespace

PluginAnswer runOp(std::string_view op, const base::OrderedJson& params, bool progress) {
  PluginAnswer a;
  if (current()) {
    a = current()(op, params, progress);
  } else {
    a = runPlugin(op, params, progress ? consoleProgress() : ProgressFunc());
  }
  if (progress) std::cout << "\n" << std::flush;
  return a;
}

OpRunner replaceOpRunner(OpRunner r) {
  // A moved-from std::function has an unspecified content, so the next line must assign the slot
  // before anything calls it.
  OpRunner old = std::move(current());
  current() = std::move(r);
  return old;
}

base::OrderedJson repoParams(std::string_view backupKey, const archive::Target& target) {
  base::OrderedJson p;
  p["target"] = target;
  p["encryption"] = {{"key", std::string(backupKey)}};
  p["state_dir"] = stateDir();
  return p;
}

base::Status checkPointName(std::string_view name) {
  if (base::IsPlainName(name)) return base::Ok();
  return base::Failf(lang::F("„{}“ ist kein Name eines Punkts (siehe „{} points“)", std::string(name), kProgramName));
}

}  // namespace quorvane::engineclient
