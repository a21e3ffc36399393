// The one way the repository commands reach the image plugin: each
// operation in a fresh plugin process, with the parameters every one of
// them shares.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/archive/target.h"
#include "internal/base/json.h"
#include "internal/console/engineclient/plugin.h"

namespace quorvane::engineclient {

// Runs one operation; with progress, the console progress line is shown
// and ended by an empty line whatever the outcome.
using OpRunner = std::function<PluginAnswer(std::string_view op, const base::OrderedJson& params, bool progress)>;

[[nodiscard]] PluginAnswer runOp(std::string_view op, const base::OrderedJson& params, bool progress);

// Puts another runner in place of the plugin beside the program (tests:
// a scripted plugin, or the real one of the build tree); an empty runner
// restores the default. Gives the runner that was in place.
OpRunner replaceOpRunner(OpRunner r);

// `target` (with its password), `encryption` {`key`} and `state_dir`.
base::OrderedJson repoParams(std::string_view backupKey, const archive::Target& target);

// The repository's rule for point names (base::IsPlainName), checked
// before a name from the command line is sent.
[[nodiscard]] base::Status checkPointName(std::string_view name);

}  // namespace quorvane::engineclient
