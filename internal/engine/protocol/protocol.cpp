#include "internal/engine/protocol/protocol.h"

#include <fmt/format.h>

#include <map>
#include <new>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/raii.h"
#include "internal/base/random.h"

namespace quorvane::protocol {

OrderedJson FailureJson(const base::Error& f) {
  OrderedJson j;
  j["code"] = f.Code();
  j["message"] = f.Message();
  j["retryable"] = f.Retryable();
  return j;
}

base::Error invalidParams(std::string message) { return base::Error::Coded(CodeInvalidParams, std::move(message), false); }
base::Error unsupported(std::string message) { return base::Error::Coded(CodeUnsupported, std::move(message), false); }
base::Error failureOf(std::string_view code, const base::Error& cause, bool retryable) {
  return cause.WrapAs(cause.Message()).WithCode(code, retryable);
}

void Output::write(const std::string& line) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  sink_(line + "\n");
}

void Output::send(const Json& value) { write(base::JsonLine(value)); }
void Output::send(const OrderedJson& value) { write(base::JsonLine(value)); }

void Output::progress(std::string_view phase, int64_t done, int64_t total, std::string_view message) {
  Json j;
  j["type"] = "progress";
  j["phase"] = phase;
  j["bytes_done"] = done;
  j["bytes_total"] = total;
  if (total > 0) {
    // done * 100 can pass 2^63 for huge counts; divide in 128 bits.
    __extension__ typedef __int128 wide;
    j["percent"] = static_cast<int64_t>(static_cast<wide>(done) * 100 / total);
  }
  if (!message.empty()) j["message"] = message;
  send(j);
}

void Output::log(std::string_view level, std::string_view message) {
  send(Json{{"type", "log"}, {"level", level}, {"message", message}});
}

void Output::item(const OrderedJson& data) {
  // The line's own keys are written sorted, as every map line is.
  OrderedJson j;
  j["data"] = data;
  j["type"] = "item";
  send(j);
}

void Output::result(const Answer& a) {
  OrderedJson j;
  j["type"] = "result";
  j["ok"] = a.has_value();
  if (a) {
    if (*a) j["data"] = **a;
  } else {
    j["error"] = FailureJson(a.error());
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  sink_(base::JsonLine(j) + "\n");
  closed_ = true;
}

void listenForCancel(base::LineReader& in, Output& out, std::stop_token stop) {
  for (;;) {
    const std::string l = in.ReadLine(stop);
    if (!l.empty()) {
      auto j = base::ParseJson(l);
      if (j && j->is_object()) {
        auto t = j->find("type");
        if (t != j->end() && t->is_string() && t->get<std::string>() == "cancel") out.cancel();
      }
    }
    if (in.AtEnd() || stop.stop_requested()) return;
  }
}

namespace {
struct Request {
  std::string type;
  int64_t v = 0;
  std::string op;
  RawParams params;
};

std::optional<Request> decodeRequest(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  Request r;
  if (!base::ObjectReader(*j).Get("type", r.type).Get("v", r.v).Get("op", r.op).Done()) return std::nullopt;
  if (auto p = j->find("params"); p != j->end()) r.params = p->dump();
  if (r.type != "request") return std::nullopt;
  return r;
}

}  // namespace

void serve(base::ByteSource& in, Output& out, const RunFunction& runOp) {
  base::LineReader lines(in, 1 << 20);
  const std::string first = lines.ReadLine();
  if (first.empty()) {
    out.result(std::unexpected(invalidParams("no request received")));
    return;
  }
  auto req = decodeRequest(first);
  if (!req) {
    out.result(std::unexpected(invalidParams("the request cannot be read")));
    return;
  }
  std::stop_source stopListener;
  std::jthread listener;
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
  stopListener.request_stop();
}

std::function<void()> heartbeatWith(Output& out, std::string phase, std::function<std::string()> text,
                                    base::Clock& clock) {
  struct HeartbeatState {
    std::jthread task;
    base::Once once;
  };
  auto st = std::make_shared<HeartbeatState>();
  auto start = clock.Now();
  st->task = std::jthread([&out, &clock, phase = std::move(phase), text = std::move(text), start](std::stop_token tok) {
    auto next = start;
    for (;;) {
      next += std::chrono::seconds(20);
      auto wait = next - clock.Now();
      if (wait > std::chrono::nanoseconds(0) && !clock.Sleep(wait, tok)) return;
      if (tok.stop_requested()) return;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
      out.progress(phase, 0, 0, fmt::format("{} ({}s)", text(), secs));
    }
  });
  return [st] {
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
