/*
 * Checks the protocol from the outside: exact bytes of the answer lines, decoding of raw
 * parameters, cancelling during an operation, and heartbeat timing. Captured stands in for
 * standard output and keeps each line the Output hands to its sink. FeedReader stands in for
 * standard input and lets a test decide when bytes arrive. The heartbeat tests run on a fake
 * clock, so they do not wait for real seconds.
 */
#include "internal/engine/protocol/protocol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <new>
#include <thread>


namespace quorvane::protocol {
namespace {

// Collects answer lines.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink runs on whichever thread sends, including heartbeat threads, hence the lock. Lines
  // are stored with their newline, which the exact comparisons below include.
  Output out{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
  std::vector<Json> json() {
    std::lock_guard lock(mu);
    std::vector<Json> v;
    for (auto& l : lines) v.push_back(*base::ParseJson(l));
    return v;
  }
};

// An input that hands out chunks as a test feeds them; empty chunk = end.
class FeedReader : public base::ByteSource {
 public:
  void feed(std::string s) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(s));
    cv_.notify_all();
  }
  base::Result<size_t> Read(std::span<char> buf, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    // A stop request ends the wait while the queue is empty and reads as 0 bytes, so a listener
    // blocked here can be joined.
    if (!cv_.wait(lock, stop, [&] { return !chunks_.empty(); })) return size_t{0};
    std::string& c = chunks_.front();
    // The empty chunk stays in the queue, so every later read reports the end again.
    if (c.empty()) return size_t{0};
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    // A chunk larger than the buffer is handed out in pieces; what is left stays at the front for
    // the next read.
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> chunks_;
};

TEST(Protocol, NullParamsDecodeAsEmptyRecordAbsentParamsDoNot) {
  Json empty;
  // The text "null" is a value that was sent; an empty RawParams means the key was missing.
  EXPECT_TRUE(decodeParams(RawParams("null"), empty));
  auto absent = decodeParams(RawParams(), empty);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Code(), "invalid_params");
  struct Rec {
    std::string id;
  };
  auto garbled = decodeParams(RawParams("not json"), empty);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Code(), "invalid_params");
}

TEST(Output, LinesAndKeyOrder) {
  Captured c;
  c.out.progress("backup", 50, 200);
  // A total of 0 drops percent, and an empty message drops its key.
  c.out.progress("snapshot", 0, 0, "");
  c.out.log("warn", "a <b> & c");
  c.out.result(std::unexpected(base::Error::Coded(CodeBusy, "busy", true)));
  // Sent after the result, so it must vanish: five calls, four lines.
  c.out.log("info", "after the result");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], R"({"bytes_done":50,"bytes_total":200,"percent":25,"phase":"backup","type":"progress"})" "\n");
  EXPECT_EQ(c.lines[1], R"({"bytes_done":0,"bytes_total":0,"phase":"snapshot","type":"progress"})" "\n");
  EXPECT_EQ(c.lines[2], R"({"level":"warn","message":"a \u003cb\u003e \u0026 c","type":"log"})" "\n");
  EXPECT_EQ(c.lines[3], R"({"type":"result","ok":false,"error":{"code":"target_busy","message":"busy","retryable":true}})" "\n");
}

TEST(Output, ItemLinesAndProgressWithAMessage) {
  Captured c;
  // z stays before a inside data, which shows that the caller's key order survives.
  c.out.item(OrderedJson{{"z", 1}, {"a", OrderedJson::array({"x"})}});
  c.out.progress("restore", 0, 10, "Platte 1");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], R"({"data":{"z":1,"a":["x"]},"type":"item"})" "\n");
  EXPECT_EQ(c.lines[1],
            R"({"bytes_done":0,"bytes_total":10,"message":"Platte 1","percent":0,"phase":"restore","type":"progress"})"
            "\n");
}

TEST(Output, PercentOfHugeCountsDoesNotOverflow) {
  Captured c;
  // 2^61 * 100 does not fit into 64 signed bits, so this fails if the product is formed in
  // int64_t.
  int64_t big = int64_t{1} << 61;
  c.out.progress("backup", big, big);
  EXPECT_EQ(c.json()[0]["percent"], 100);
}

TEST(Output, SuccessWithAndWithoutData) {
  Captured c;
  c.out.result(Answer(std::nullopt));
  EXPECT_EQ(c.lines[0], "{\"type\":\"result\",\"ok\":true}\n");
  Captured d;
  d.out.result(Answer(OrderedJson{{"n", 1}}));
  EXPECT_EQ(d.lines[0], "{\"type\":\"result\",\"ok\":true,\"data\":{\"n\":1}}\n");
}

TEST(Protocol, CancelLineIsSeenWhileTheOperationRuns) {
  FeedReader in;
  // The two lines after the request are not cancel lines and must be skipped without ending the
  // listener.
  in.feed("{\"type\":\"request\",\"v\":1,\"op\":\"long\",\"params\":{}}\n{\"other\":1}\nnot json\n");
  Captured c;
  std::atomic<bool> started{false};
  // Holds the cancel line back until the operation is running, so the operation's first check of
  // the token cannot see it.
  std::jthread feeder([&] {
    while (!started) std::this_thread::yield();
    in.feed("{\"type\":\"cancel\",\"why\":\"user\"}\n");
  });
  serve(in, c.out, [&](std::string_view op, const RawParams& p, Output& out) -> Answer {
    EXPECT_EQ(op, "long");
    EXPECT_EQ(p, "{}");
    std::stop_token cancel = out.cancelToken();
    EXPECT_FALSE(cancel.stop_requested());  // the ignored lines did not count
    started = true;
    std::mutex waitMu;
    std::unique_lock waiting(waitMu);
    // The predicate never holds, so only the stop request or the 5 s limit ends the wait. The
    // limit turns a lost cancel into a failed test instead of a hang.
    std::condition_variable_any().wait_for(waiting, cancel, std::chrono::seconds(5), [] { return false; });
    if (cancel.stop_requested()) return std::unexpected(base::Error::Coded(CodeCancelled, "cancelled", false));
    return std::nullopt;
  });
  in.feed("");
  EXPECT_EQ(c.json().back()["error"]["code"], "cancelled");
}

TEST(Protocol, AnOperationOutOfMemoryStillAnswersAFailure) {
  FeedReader in;
  in.feed("{\"type\":\"request\",\"v\":1,\"op\":\"verify\",\"params\":{}}\n");
  in.feed("");
  Captured c;
  // The exception must not leave serve; it has to come out as the one result line with code
  // "internal".
  serve(in, c.out, [](std::string_view, const RawParams&, Output&) -> Answer { throw std::bad_alloc(); });
  auto lines = c.json();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.back()["type"], "result");
  EXPECT_EQ(lines.back()["ok"], false);
  EXPECT_EQ(lines.back()["error"]["code"], "internal");
}

TEST(Heartbeat, TicksEveryTwentySecondsOfTheClockAndStopsBeforeReturning) {
  base::FakeClock clock;
  Captured c;
  int calls = 0;
  auto stop = heartbeatWith(c.out, "snapshot", [&] { return "VSS " + std::to_string(++calls); }, clock);
  // Thirteen steps of 5 s make 65 s, which passes the due times 20, 40 and 60 but not 80. Waiting
  // for the sleeper before each step keeps the clock from running ahead of the task.
  for (int s = 0; s < 65; s += 5) {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(5));
  }
  clock.WaitForSleepers(1);  // the task is back asleep: every due line is out
  stop();
  stop();  // harmless twice
  c.out.result(Answer(std::nullopt));
  auto lines = c.json();
  // Three heartbeats and the result; a tick after stop() would change the count or the order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["message"], "VSS 1 (20s)");
  EXPECT_EQ(lines[1]["message"], "VSS 2 (40s)");
  EXPECT_EQ(lines[2]["message"], "VSS 3 (60s)");
  EXPECT_EQ(lines[0]["phase"], "snapshot");
  EXPECT_FALSE(lines[0].contains("percent"));
  EXPECT_EQ(lines[3]["type"], "result");
}

TEST(Heartbeat, DroppedWithoutStopEndsCleanly) {
  base::FakeClock clock;
  Captured c;
  { auto stop = heartbeat(c.out, "boot", "VMware", clock); }
  EXPECT_TRUE(c.lines.empty());
}

TEST(Protocol, RandomSuffix) {
  auto s = randomSuffix();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::protocol
