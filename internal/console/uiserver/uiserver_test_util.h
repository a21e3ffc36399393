// What the UI server's tests share: a data folder of their own, a server
// whose children are shell scripts, and the wait for a job's end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/uiserver/uiserver.h"
#include "tests/support/env_guard.h"

namespace quorvane::uiserver::testutil {

// The end of one job as its callback reports it.
struct Ended {
  std::promise<int> code;
  std::atomic<int> calls{0};
  UiJob::OnDone callback() {
    return [this](int exitCode) {
      if (calls.fetch_add(1) == 0) code.set_value(exitCode);
    };
  }
  // The exit code once the job has ended; -1000 when it does not end in time.
  int wait() {
    auto f = code.get_future();
    if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return -1000;
    return f.get();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("uiserver-test-");
    ASSERT_TRUE(d);
    home_ = *d;
    env_.Put("QUORVANE_TARVO_HOME", home_);
    server_ = UiServer::ForLocal(base::RealClock(), "token", "127.0.0.1:1", "/bin/sh");
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveAll(home_);
  }
  // Starts `sh -c script` (the further words are $1, $2, ...) as a job.
  base::Status start(const std::string& kind, const std::string& script, Ended* ended,
                     std::vector<std::string> words = {}) {
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), words.begin(), words.end());
    return server_->startChild(kind, std::move(args), ended ? ended->callback() : UiJob::OnDone{});
  }
  // A named pipe in the data folder: a child blocks on it until the test
  // opens its other end, so a job runs exactly as long as a test needs.
  std::string fifo(const std::string& name) {
    std::string p = home_ + "/" + name;
    auto r = base::RunProcess({"mkfifo", p});
    EXPECT_TRUE(r && r->exitCode == 0);
    return p;
  }
  static void release(const std::string& fifo) { std::ofstream(fifo) << "go\n"; }
  static std::string readWord(const std::string& fifo) {
    std::ifstream in(fifo);
    std::string w;
    in >> w;
    return w;
  }

  testing::EnvGuard env_;
  std::string home_;
  std::unique_ptr<UiServer> server_;
};

}  // namespace quorvane::uiserver::testutil
