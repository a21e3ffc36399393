#include "internal/engine/toolrun/tool_run.h"

#include <fmt/format.h>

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

ToolRun runWithTimeout(base::Clock::duration limit, const std::string& program, const std::vector<std::string>& args,
                       base::Clock& clock) {
  ToolRun r;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.in = base::Stdio::Null;
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::ToOut;
  opts.newProcessGroup = true;  // a kill at the limit takes its children along
  // Only a full path is run: a bare name would be looked up on PATH.
  if (program.empty() || program.front() != '/') {
    r.error = base::Error::New("the program is not given by its full path: " + program);
    return r;
  }
  auto child = base::Child::Start(argv, opts);
  if (!child) {
    r.error = child.error();
    return r;
  }
  std::atomic<bool> timedOut = false;
  std::jthread watcher([&](std::stop_token stop) {
    if (clock.Sleep(limit, stop) && !stop.stop_requested()) {
      timedOut = true;
      (*child)->Kill();
    }
  });
  char buf[4096];
  for (;;) {
    auto n = (*child)->Read(buf);
    if (!n || *n == 0) break;
    // Read on past the limit, so the program never blocks on a full pipe.
    size_t keep = std::min(*n, kToolOutputLimit - std::min(kToolOutputLimit, r.output.size()));
    r.output.append(buf, keep);
  }
  watcher.request_stop();
  watcher.join();
  auto code = (*child)->Wait();
  if (timedOut) {
    r.error = base::Error::New(fmt::format("still running after {}, stopped", durationText(limit)));
  } else if (!code) {
    r.error = code.error();
  } else if (r.exitCode = *code; *code != 0) {
    r.error = base::Error::New(fmt::format("exit status {}", *code));
  }
  return r;
}

ToolRun runTool(const std::vector<std::string>& argv, std::string_view input, const base::ProcessOptions& opts) {
  ToolRun r;
  auto p = base::RunProcess(argv, input, opts);
  if (!p) {
    r.error = p.error();
    return r;
  }
  r.output = p->out + p->err;
  r.exitCode = p->exitCode;
  if (p->exitCode != 0) r.error = base::Error::New(fmt::format("exit status {}", p->exitCode));
  return r;
}

}  // namespace quorvane::toolrun
