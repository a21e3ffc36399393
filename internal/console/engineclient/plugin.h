// Library `engineclient`: how the console reaches the engine: the plugin
// runner, the repository operations over it, the machine-wide backup lock
// and the rule which errors may pass on a later try.
//
// The plugin runner: every repository operation runs in a fresh
// quorvane-plugin-image process that gets one request line and answers with
// JSON lines until it exits.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::engineclient {

// Progress of an operation: phase, percent (-1 when unknown), detail.
using ProgressFunc = std::function<void(std::string_view phase, int percent, std::string_view detail)>;

// The plugin's failure as an error: its text is the message and the code in
// parentheses; Code() and Retryable() carry the failure's code and flag.
base::Error pluginError(std::string code, std::string message, bool retryable);

struct PluginAnswer {
  // The result's data as JSON text; empty when there is none.
  std::string data;
  // Each item's data as JSON text (the whole line when it had none), in order.
  std::vector<std::string> items;
  // Set when the operation failed; items are kept even then.
  std::optional<base::Error> err;
};

struct PluginOptions {
  std::string path;  // the plugin program; empty: pluginPath()
  std::ostream* out = nullptr;  // progress lines (standard output when null)
  std::ostream* err = nullptr;  // notes of warn and error log lines (standard error when null)
  // The longest answer line read; a longer one ends the answer. A single
  // item or result can carry a large listing.
  size_t maxLine = 64u << 20;
};

// The plugin beside the running program.
std::string pluginPath();

// Runs one operation. `params` absent is sent as null.
[[nodiscard]] PluginAnswer runPlugin(std::string_view op, const std::optional<base::OrderedJson>& params,
                                     const ProgressFunc& progress = nullptr, const PluginOptions& opts = {});

// Whether this process is a child job whose progress goes to the service as
// "@progress " lines (QUORVANE_TARVO_PROGRESS is exactly "1").
bool childJobMode();

// The console progress line for a person: overwrites itself in place.
void showProgress(std::string_view phase, int percent, std::string_view detail);
void showProgressTo(std::ostream& out, std::string_view phase, int percent, std::string_view detail);
// The same where the output is no terminal (a file, a pipe): a carriage
// return does not overwrite there, so each step would be kept. Only a new
// phase gets a line of its own, without the padding.
ProgressFunc plainProgressTo(std::ostream& out);
// The progress display of one operation watched by a person: showProgress
// when standard output is a terminal, else plainProgressTo(std::cout).
ProgressFunc consoleProgress();
// Platform: whether standard output is a terminal.
bool stdoutIsTerminal();

// Announces a phase to the service, in child-job mode only.
void stepForService(std::string_view phase, std::ostream* out = nullptr);

// The first `max` bytes of a UTF-8 text, cut back so that no character is split.
std::string_view cutUTF8(std::string_view s, size_t max);

// Platform: the program file name of a program of this system.
std::string programFile(std::string_view name);

}  // namespace quorvane::engineclient
