#include "internal/engine/toolrun/tool_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/process.h"

namespace quorvane::toolrun {

std::string durationText(base::Clock::duration d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  auto s = duration_cast<seconds>(d).count();
  auto h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

namespace {

void appendCapped(std::string& to, std::string_view from, size_t limit) {
  to.append(from.substr(0, limit - std::min(limit, to.size())));
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv, const RunOptions& o) {
  ToolRun r;
  // Only a full path is run: a bare name would be looked up on PATH.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    r.error = base::Error::New("the program is not given by its full path: " + (argv.empty() ? "" : argv.front()));
    return r;
  }
  base::ProcessOptions po;
  po.in = o.input.empty() ? base::Stdio::Null : base::Stdio::Pipe;
  po.out = base::Stdio::Pipe;
  using Errors = RunOptions::Errors;
  po.err = o.errors == Errors::InOrder ? base::Stdio::ToOut : o.errors == Errors::Dropped ? base::Stdio::Null : base::Stdio::Pipe;
  po.newProcessGroup = o.timeout.has_value();  // a kill at the limit takes its children along
  auto started = base::Child::Start(argv, po);
  if (!started) {
    r.error = started.error();
    return r;
  }
  base::Child& child = **started;
  // Input, standard error and the limit each have a task of their own, so
  // a tool that writes before it reads, or fills one pipe while we wait on
  // the other, cannot stall the run.
  std::jthread feeder;
  if (!o.input.empty()) {
    feeder = std::jthread([&] {
      (void)child.Write(o.input);
      child.CloseStdin();
    });
  }
  std::string errText;
  std::jthread errReader;
  if (o.errors == Errors::After) {
    errReader = std::jthread([&] {
      if (auto e = child.ReadAllErr()) errText = std::move(*e);
    });
  }
  std::atomic<bool> timedOut = false;
  std::jthread watcher;
  if (o.timeout) {
    base::Clock& clock = o.clock ? *o.clock : base::RealClock();
    watcher = std::jthread([&, limit = *o.timeout](std::stop_token stop) {
      if (clock.Sleep(limit, stop) && !stop.stop_requested()) {
        timedOut = true;
        child.Kill();
      }
    });
  }
  char buf[4096];
  for (;;) {
    auto n = child.Read(buf);
    if (!n || *n == 0) break;
    // Read on past the cap, so the program never blocks on a full pipe.
    appendCapped(r.output, std::string_view(buf, *n), o.outputLimit);
  }
  if (feeder.joinable()) feeder.join();
  if (errReader.joinable()) errReader.join();
  appendCapped(r.output, errText, o.outputLimit);
  // The limit stays armed until the end, for a tool that closed its
  // pipes and runs on.
  auto code = child.Wait();
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  r.timedOut = timedOut;
  if (r.timedOut) {
    r.error = base::Error::New(fmt::format("still running after {}, stopped", durationText(*o.timeout)));
  } else if (!code) {
    r.error = code.error();
  } else if (r.exitCode = *code; *code != 0) {
    r.error = base::Error::New(fmt::format("exit status {}", *code));
  }
  return r;
}

}  // namespace quorvane::toolrun
