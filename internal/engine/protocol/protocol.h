// The image plugin's protocol: one request line on standard input, JSON
// answer lines on standard output, exactly one result line at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/lines.h"
#include "internal/engine/protocol/codes.h"

namespace quorvane::protocol {

using base::Json;
using base::OrderedJson;

// A failure of the plugin as its result line's "error" object: code,
// message and retryable flag of the error.
OrderedJson FailureJson(const base::Error& f);
base::Error invalidParams(std::string message = "the parameters cannot be read");
base::Error unsupported(std::string message);
// A failure with the text of `cause`, which stays reachable through it.
base::Error failureOf(std::string_view code, const base::Error& cause, bool retryable);

// What an operation answers: a result value (possibly none) or a failure,
// an error with one of the codes of codes.h.
using Answer = base::Result<std::optional<OrderedJson>>;

// Writes answer lines. One lock makes every line whole.
class Output {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Output(Sink sink) : sink_(std::move(sink)) {}

  // Encodes the value as one line. A failed write is ignored.
  void send(const Json& value);
  void send(const OrderedJson& value);
  void progress(std::string_view phase, int64_t done, int64_t total, std::string_view message = {});
  void log(std::string_view level, std::string_view message);
  void item(const OrderedJson& data);
  // The final line; nothing is written after it.
  void result(const Answer& a);
  // Fires once a cancel line of the request has been read.
  std::stop_token cancelToken() const { return cancel_.get_token(); }
  void cancel() { cancel_.request_stop(); }

 private:
  void write(const std::string& line);
  std::mutex mu_;
  Sink sink_;
  bool closed_ = false;
  std::stop_source cancel_;
};

// Standard input read without ever blocking inside a read while the other
// end is open: it waits in steps of 100 ms until bytes are there, so a stop
// request is seen between steps.
std::unique_ptr<base::ByteSource> pollingStdin();

// Raw parameters as sent: absent, or the JSON text of `params`.
using RawParams = std::optional<std::string>;

// Decodes the raw parameters into a record. Absent parameters or a wrong
// shape give "invalid_params" / "the parameters cannot be read"; null gives
// an empty record.
template <class T>
base::Status decodeParams(const RawParams& raw, T& out) {
  if (!raw) return base::Fail(invalidParams());
  auto j = base::ParseJson(*raw);
  if (!j) return base::Fail(invalidParams());
  if (auto s = base::DecodeValue(*j, out); !s) return base::Fail(invalidParams());
  return base::Ok();
}

using Handler = std::function<Answer(const RawParams&, Output&)>;

// Serves one request: reads the request line, listens for a cancel line,
// runs the operation through `runOp` (the program's table of operations,
// or a table of the tests' own), writes the result line.
using RunFunction = std::function<Answer(std::string_view op, const RawParams&, Output&)>;
void serve(base::ByteSource& in, Output& out, const RunFunction& runOp);

// Reads later lines until the input ends or `stop` fires, and cancels the
// request (output::cancel) on a cancel line.
void listenForCancel(base::LineReader& in, Output& out, std::stop_token stop);

// Starts a heartbeat for one long step: every 20 s a progress line of the
// phase with the message "<text> (<n>s)". The returned stop function stops
// it and waits for its task, so no heartbeat line can follow the caller's
// next line; calling it twice is harmless.
std::function<void()> heartbeatWith(Output& out, std::string phase, std::function<std::string()> text,
                                    base::Clock& clock = base::RealClock());
std::function<void()> heartbeat(Output& out, std::string phase, std::string text,
                                base::Clock& clock = base::RealClock());

// Four lower-case hexadecimal digits from 2 secure random bytes.
std::string randomSuffix();

}  // namespace quorvane::protocol
