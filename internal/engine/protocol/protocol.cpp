/*
 * Turns one request into answer lines. serve reads and decodes the first line and runs the
 * operation on the calling thread, while a second thread reads later lines and turns a cancel line
 * into a stop request on the Output's token. Each kind of answer is a small record with a field
 * list, encoded to one line and handed to the sink under the Output's lock. The result line closes
 * the Output, and whatever is sent later is dropped. Heartbeats send progress lines through the
 * same Output from a thread of their own, so the Output has to outlive them.
 */
#include "internal/engine/protocol/protocol.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "internal/base/encoding.h"
#include "internal/base/raii.h"
#include "internal/base/random.h"

namespace quorvane::protocol {

namespace {
// The lines the engine writes, each by its field list. The keys of
// progress, log and item lines come sorted, as they always have.
struct FailureRecord {
  std::string code, message;
  bool retryable = false;
};
inline auto JsonFieldsOf(const FailureRecord*) {
  using base::JsonField;
  using F = FailureRecord;
  return std::tuple{JsonField{"code", &F::code}, JsonField{"message", &F::message},
                    JsonField{"retryable", &F::retryable}};
}

struct ProgressLine {
  int64_t bytesDone = 0, bytesTotal = 0;
  std::string message;
  std::optional<int64_t> percent;  // only with a known total
  std::string phase;
  std::string type = "progress";
};
inline auto JsonFieldsOf(const ProgressLine*) {
  using base::FieldRule;
  using base::JsonField;
  using P = ProgressLine;
  // OmitEmpty on percent drops an absent value, not a zero: 0 of 10 bytes still writes
  // "percent":0, while an unknown total writes no percent key.
  return std::tuple{JsonField{"bytes_done", &P::bytesDone},
                    JsonField{"bytes_total", &P::bytesTotal},
                    JsonField{"message", &P::message, FieldRule::OmitEmpty},
                    JsonField{"percent", &P::percent, FieldRule::OmitEmpty},
                    JsonField{"phase", &P::phase},
                    JsonField{"type", &P::type}};
}

struct LogLine {
  std::string level, message;
  std::string type = "log";
};
inline auto JsonFieldsOf(const LogLine*) {
  using base::JsonField;
  return std::tuple{JsonField{"level", &LogLine::level}, JsonField{"message", &LogLine::message},
                    JsonField{"type", &LogLine::type}};
}

struct ItemLine {
  // Ordered, so the keys inside data keep the caller's order; only the line's own keys are sorted.
  OrderedJson data;
  std::string type = "item";
};
inline auto JsonFieldsOf(const ItemLine*) {
  using base::JsonField;
  return std::tuple{JsonField{"data", &ItemLine::data}, JsonField{"type", &ItemLine::type}};
}

// A success fills data or leaves both optionals unset, which gives just type and ok; a failure
// fills error.
struct ResultLine {
  std::string type = "result";
  bool ok = false;
  std::optional<OrderedJson> data;
  std::optional<FailureRecord> error;
};
inline auto JsonFieldsOf(const ResultLine*) {
  using base::FieldRule;
  using base::JsonField;
  using R = ResultLine;
  return std::tuple{JsonField{"type", &R::type}, JsonField{"ok", &R::ok},
                    JsonField{"data", &R::data, FieldRule::OmitEmpty},
                    JsonField{"error", &R::error, FieldRule::OmitEmpty}};
}

FailureRecord failureRecord(const base::Error& f) { return {f.Code(), f.Message(), f.Retryable()}; }
}  // namespace

OrderedJson FailureJson(const base::Error& f) { return base::EncodeFields(failureRecord(f)); }

base::Error invalidParams(std::string message) { return base::Error::Coded(CodeInvalidParams, std::move(message), false); }
base::Error unsupported(std::string message) { return base::Error::Coded(CodeUnsupported, std::move(message), false); }
// Keeps the text of the cause but replaces its code and retryable flag.
base::Error failureOf(std::string_view code, const base::Error& cause, bool retryable) {
  return cause.WrapAs(cause.Message()).WithCode(code, retryable);
}

void Output::write(const std::string& line) {
  // The lock covers the closed_ check as well as the sink call, so a line from another thread
  // cannot slip in behind the result.
  std::lock_guard lock(mu_);
  if (closed_) return;
  sink_(line + "\n");
}

void Output::send(const Json& value) { write(base::JsonLine(value)); }
void Output::send(const OrderedJson& value) { write(base::JsonLine(value)); }

void Output::progress(std::string_view phase, int64_t done, int64_t total, std::string_view message) {
  ProgressLine p;
  p.bytesDone = done;
  p.bytesTotal = total;
  p.message = message;
  p.phase = phase;
  if (total > 0) {
    // done * 100 can pass 2^63 for huge counts; divide in 128 bits.
    __extension__ typedef __int128 wide;
    // Rounds down: 50 of 200 gives 5000 / 200 = 25, and 199 of 200 gives 99. A total of 0 never
    // reaches the division.
    p.percent = static_cast<int64_t>(static_cast<wide>(done) * 100 / total);
  }
  send(base::EncodeFields(p));
}

void Output::log(std::string_view level, std::string_view message) {
  send(base::EncodeFields(LogLine{std::string(level), std::string(message)}));
}

void Output::item(const OrderedJson& data) { send(base::EncodeFields(ItemLine{data})); }

void Output::result(const Answer& a) {
  ResultLine r;
  r.ok = a.has_value();
  if (a) {
    r.data = *a;
  } else {
    r.error = failureRecord(a.error());
  }
  const std::string line = base::JsonLine(base::EncodeFields(r));
  // Writing the line and setting closed_ must happen under one hold of the lock. Calling write()
  // here would lock mu_ a second time, and the mutex is not recursive. A second result finds
  // closed_ set and is dropped.
  std::lock_guard lock(mu_);
  if (closed_) return;
  sink_(line + "\n");
  closed_ = true;
}

void listenForCancel(base::LineReader& in, Output& out, std::stop_token stop) {
  for (;;) {
    const std::string l = in.ReadLine(stop);
    if (!l.empty()) {
      // Blank lines, broken JSON, values that are not objects and objects of another type are
      // skipped without an answer; further keys on a cancel line do not matter.
      auto j = base::ParseJson(l);
      if (j && j->is_object()) {
        auto t = j->find("type");
        if (t != j->end() && t->is_string() && t->get<std::string>() == "cancel") out.cancel();
      }
    }
    // Checked after the line is handled, so a cancel line returned together with the end of the
    // input still counts.
    if (in.AtEnd() || stop.stop_requested()) return;
  }
}

namespace {
// The request line; its params are passed on as their text.
struct Request {
  std::string type;
  int64_t v = 0;
  std::string op;
  RawParams params;
};
inline auto JsonFieldsOf(const Request*) {
  using base::JsonField;
  // params is left out of the field list because its shape depends on the operation; decodeRequest
  // fills it separately.
  return std::tuple{JsonField{"type", &Request::type}, JsonField{"v", &Request::v}, JsonField{"op", &Request::op}};
}

std::optional<Request> decodeRequest(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  Request r;
  if (!base::DecodeFields(*j, r)) return std::nullopt;
  // A params value of null becomes the text "null", while a missing key leaves the optional empty.
  // decodeParams treats the two differently.
  if (auto p = j->find("params"); p != j->end()) r.params = p->dump();
  if (r.type != "request") return std::nullopt;
  return r;
}

}  // namespace

void serve(base::ByteSource& in, Output& out, const RunFunction& runOp) {
  base::LineReader lines(in, 1 << 20);
  const std::string first = lines.ReadLine();
  // A blank first line is answered the same way as an input that ends at once.
  if (first.empty()) {
    out.result(std::unexpected(invalidParams("no request received")));
    return;
  }
  auto req = decodeRequest(first);
  if (!req) {
    out.result(std::unexpected(invalidParams("the request cannot be read")));
    return;
  }
  // Declared after lines and before listener: locals are destroyed in reverse, so the listener is
  // joined while the reader and the stop source it uses still exist.
  std::stop_source stopListener;
  std::jthread listener;
  // With the input already at its end no cancel line can follow, so no thread is started.
  if (!lines.AtEnd()) {
    listener = std::jthread([&lines, &out, tok = stopListener.get_token()] { listenForCancel(lines, out, tok); });
  }
  // Memory that a damaged or hostile input made an operation ask for is
  // answered as a failure: the caller always gets its result line.
  Answer a = [&]() -> Answer {
    try {
      return runOp(req->op, req->params, out);
    } catch (const std::bad_alloc&) {
      return std::unexpected(base::Error::Coded(CodeInternal, "the operation ran out of memory", false));
    }
  }();
  out.result(a);
  // The listener watches this source's token, not the jthread's own. Without this request the join
  // on return would wait for the input to end.
  stopListener.request_stop();
}

std::function<void()> heartbeatWith(Output& out, std::string phase, std::function<std::string()> text,
                                    base::Clock& clock) {
  struct HeartbeatState {
    std::jthread task;
    base::Once once;
  };
  // Shared by all copies of the returned function. If they are dropped without a call, the
  // jthread's destructor requests the stop and joins.
  auto st = std::make_shared<HeartbeatState>();
  auto start = clock.Now();
  st->task = std::jthread([&out, &clock, phase = std::move(phase), text = std::move(text), start](std::stop_token tok) {
    auto next = start;
    for (;;) {
      // Due times are counted from the start, not from the last line, so slow text() calls or late
      // wake-ups do not add up: lines fall due at 20, 40 and 60 s.
      next += std::chrono::seconds(20);
      auto wait = next - clock.Now();
      if (wait > std::chrono::nanoseconds(0) && !clock.Sleep(wait, tok)) return;
      if (tok.stop_requested()) return;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
      // A total of 0 keeps percent out of the line. The seconds are measured after the wait, so a
      // late line shows the real elapsed time.
      out.progress(phase, 0, 0, fmt::format("{} ({}s)", text(), secs));
    }
  });
  return [st] {
    // once makes a repeated call harmless; the join is what guarantees that no line follows the
    // return.
    st->once([&] {
      st->task.request_stop();
      if (st->task.joinable()) st->task.join();
    });
  };
}

std::function<void()> heartbeat(Output& out, std::string phase, std::string text, base::Clock& clock) {
  return heartbeatWith(out, std::move(phase), [text = std::move(text)] { return text; }, clock);
}

std::string randomSuffix() {
  uint8_t b[2];
  base::SecureRandom(b);
  return base::HexEncode(b);
}

}  // namespace quorvane::protocol
