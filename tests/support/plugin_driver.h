// Drives the real quorvane-plugin-image binary: writes one request line,
// optionally a later cancel line, and collects every answer line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace quorvane::testing {

struct PluginAnswer {
  std::vector<base::Json> lines;  // every line, the result included
  base::Json result;              // the last line
  int exitCode = -1;
  std::string problem;  // empty when the answer was well formed

  std::vector<base::Json> OfType(const std::string& type) const;
};

struct PluginRunOptions {
  std::map<std::string, std::string> env;
  // Sends {"type":"cancel"} this long after the request; the input stays open until the end.
  std::optional<std::chrono::milliseconds> cancelAfter;
  // Sends {"type":"cancel"} once, right after the first answer line for which
  // this holds; the input stays open until the end.
  std::function<bool(const base::Json&)> cancelOn;
  // Keep standard input open after the request (as the real caller does until it is done).
  bool keepInputOpen = false;
  // Called with each answer line as it arrives (the plugin waits meanwhile).
  std::function<void(const base::Json&)> onLine;
  // After the first answer line for which this holds, reading stops until
  // the pipe of the plugin's output is full (or the plugin has ended), so
  // that the plugin then waits on its writes.
  std::function<bool(const base::Json&)> holdReadingOn;
};

// Path of a program built in this tree, e.g. "bin/quorvane-plugin-image".
std::string BuiltProgram(const std::string& relative);

// Runs the plugin with `input` written as is (a request line, or anything).
// Checks that each answer line is a JSON object and exactly one result line
// ends the answer; what is wrong goes into `problem`.
PluginAnswer RunPluginRaw(const std::string& input, const PluginRunOptions& opts = {});
PluginAnswer RunPlugin(const base::Json& request, const PluginRunOptions& opts = {});

}  // namespace quorvane::testing
