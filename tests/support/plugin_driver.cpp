/*
 * Runs the image plugin as a child process, writes the request to its input and reads answer lines
 * until its output ends. Each parsed line passes through the option callbacks, which can trigger a
 * cancel line or hold up reading, before it is stored in the answer. The first thing found wrong
 * is kept as the problem, and reading goes on after it, so the exit code is still collected.
 */
#include "tests/support/plugin_driver.h"

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "tests/support/plugin_driver_internal.h"
#include "tests/support/test_helpers.h"

namespace quorvane::testing {

std::vector<base::Json> PluginAnswer::OfType(const std::string& type) const {
  std::vector<base::Json> out;
  for (auto& l : lines) {
    if (l.is_object() && l.value("type", "") == type) out.push_back(l);
  }
  return out;
}

std::string BuiltProgram(const std::string& relative) {
  std::string dir = base::GetEnv("QUORVANE_BINARY_DIR").value_or(QUORVANE_TEST_BINARY_DIR);
  return dir + "/" + relative;
}

PluginAnswer RunPluginRaw(const std::string& input, const PluginRunOptions& opts) {
  PluginAnswer a;
  base::ProcessOptions po;
  po.env = opts.env;
  auto child = base::Child::Start({BuiltProgram("bin/quorvane-plugin-image")}, po);
  if (!child) {
    a.problem = child.error().Message();
    return a;
  }
  auto& c = **child;
  (void)c.Write(input);
  std::jthread canceller;
  // A timed or conditional cancel needs the input open later, so end of input is signalled at once
  // only when neither is set and the caller did not ask to keep it open.
  if (opts.cancelAfter) {
    canceller = std::jthread([&c, d = *opts.cancelAfter](std::stop_token stop) {
      if (base::RealClock().Sleep(d, stop)) (void)c.Write("{\"type\":\"cancel\"}\n");
    });
  } else if (!opts.keepInputOpen && !opts.cancelOn) {
    c.CloseStdin();
  }
  int results = 0;
  bool cancelSent = false, held = false;
  for (;;) {
    auto line = c.ReadLine();
    if (!line || !*line) break;
    if (results > 0 && a.problem.empty()) a.problem = "a line follows the result line: " + **line;
    if ((*line)->empty() || (*line)->back() != '\n') {
      if (a.problem.empty()) a.problem = "answer line without a line feed: " + **line;
    }
    auto j = base::ParseJson(**line);
    if (!j || !j->is_object()) {
      // A line that does not parse is recorded here and left out of `lines`.
      if (a.problem.empty()) a.problem = "answer line is no JSON object: " + **line;
      continue;
    }
    if (opts.onLine) opts.onLine(*j);
    if (opts.holdReadingOn && !held && opts.holdReadingOn(*j)) {
      held = true;
      // A pipe's fill gives no event to the reader: it is looked at. Full
      // means no room for another line on any of its pages.
      auto full = WaitUntil(
          [&] {
            auto f = detail::OutputPipeFill(c.Pid());
            // One eighth of the capacity is left as slack: a 65536 byte pipe counts as full from
            // 57344 queued bytes. A child that has ended will write no more, so that ends the wait
            // too.
            return (f && f->queued >= f->capacity - f->capacity / 8) || detail::ChildEnded(c.Pid());
          },
          std::chrono::minutes(2), "the plugin's output to fill its pipe");
      if (!full && a.problem.empty()) a.problem = full.message();
    }
    if (opts.cancelOn && !cancelSent && opts.cancelOn(*j)) {
      (void)c.Write("{\"type\":\"cancel\"}\n");
      cancelSent = true;
    }
    if (j->value("type", "") == "result") {
      results++;
      a.result = *j;
      // The real caller closes its end once the result is there.
      if (canceller.joinable()) canceller.join();
      c.CloseStdin();
    }
    a.lines.push_back(*j);
  }
  // Still joinable only if no result line came. No stop is requested, so the join waits for the
  // delay to run out and the thread's write to finish before the input is closed.
  if (canceller.joinable()) canceller.join();
  c.CloseStdin();
  auto code = c.Wait();
  a.exitCode = code ? *code : -1;
  if (results != 1 && a.problem.empty()) a.problem = "answer has " + std::to_string(results) + " result lines";
  return a;
}

PluginAnswer RunPlugin(const base::Json& request, const PluginRunOptions& opts) {
  return RunPluginRaw(base::JsonLine(request) + "\n", opts);
}

}  // namespace quorvane::testing
