// A program a test talks to over the network (a server, a machine) runs
// with standard input, output and error on /dev/null, so that it neither
// waits on the test's terminal nor fills a pipe no one reads; ending it
// kills and reaps it before the test removes its files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace quorvane::testing {

// Starts argv with null stdio; the other options stay as given.
inline base::Result<std::unique_ptr<base::Child>> StartQuiet(const std::vector<std::string>& argv,
                                                             base::ProcessOptions o = {}) {
  o.in = base::Stdio::Null;
  o.out = base::Stdio::Null;
  o.err = base::Stdio::Null;
  return base::Child::Start(argv, o);
}

// Kills the child and waits for its end; nothing when there is none.
inline void EndChild(std::unique_ptr<base::Child>& child) {
  if (!child) return;
  child->Kill();
  (void)child->Wait();
  child.reset();
}

}  // namespace quorvane::testing
