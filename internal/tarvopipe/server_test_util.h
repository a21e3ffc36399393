// A real server on a socket in a temporary folder, and raw clients of it,
// for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "internal/base/file.h"
#include "internal/tarvopipe/client.h"
#include "internal/tarvopipe/server.h"

namespace quorvane::tarvopipe {

// A bound on every wait of a test, far above what any step takes: it keeps
// a broken server from hanging the test, it measures nothing.
inline constexpr std::chrono::seconds kPatience{60};

inline base::Clock::time_point patience() { return base::BootClock().Now() + kPatience; }

// One raw connection: bytes out, lines in.
struct RawClient {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<LineReader> reader;

  explicit RawClient(const std::string& path) {
    auto c = DialPipe(path, base::BootClock());
    if (!c) ADD_FAILURE() << c.error().Message();
    conn = c ? std::move(*c) : nullptr;
    if (conn) reader = std::make_unique<LineReader>(*conn);
  }
  base::Status send(std::string_view bytes) { return conn->Write(bytes, patience()); }
  base::Result<std::string> line() { return reader->nextLine(patience()); }
  // Whether the server closed the connection without (another) answer.
  bool closedWithoutAnswer() {
    auto got = line();
    if (got) ADD_FAILURE() << "an answer came: " << got->substr(0, 200);
    return !got && got.error().Is(ErrClosed);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("qv-pipe-test-");
    ASSERT_TRUE(d);
    dir = *d;
    path = dir + "/pipe";
    server.Name = path;
  }
  void TearDown() override {
    if (task.joinable()) (void)stop();
    (void)base::RemoveAll(dir);
  }
  // Starts serving with the handler and waits until the pipe listens.
  void start(Handler h) {
    server.Handle = std::move(h);
    std::promise<base::Status> p;
    served = p.get_future();
    task = std::jthread([this, p = std::move(p)]() mutable { p.set_value(server.Serve(stopper.get_token())); });
    ASSERT_TRUE(server.AwaitListening());
  }
  // Stops the server and gives what Serve returned.
  base::Status stop() {
    stopper.request_stop();
    base::Status st = served.get();
    task.join();
    return st;
  }

  std::string dir, path;
  Server server;
  std::stop_source stopper;
  std::future<base::Status> served;
  std::jthread task;
};

}  // namespace quorvane::tarvopipe
