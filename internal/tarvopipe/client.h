// One client connection to the pipe: writes a request line and reads the
// answer to it, in the framing of the server. No pooling and no check of
// the serving process: the desktop program's client builds on this.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/tarvopipe/conn.h"
#include "internal/tarvopipe/frame.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::tarvopipe {

inline constexpr base::Sentinel ErrOutOfOrder{"tarvopipe: answer out of order"};

class ClientConn {
 public:
  explicit ClientConn(std::unique_ptr<Conn> c, base::Clock& clock = base::BootClock())
      : conn_(std::move(c)), reader_(std::make_unique<LineReader>(*conn_)), clock_(&clock) {}
  // Sends the request and reads its answer, both within the timeout. An
  // answer with another id is ErrOutOfOrder; the connection is then of no
  // further use, as after any failure.
  [[nodiscard]] base::Result<Response> Call(const Request& r, std::chrono::nanoseconds timeout = kDefaultTimeout);
  Conn& conn() { return *conn_; }

  static constexpr std::chrono::seconds kDefaultTimeout{600};

 private:
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<LineReader> reader_;
  base::Clock* clock_;
};

// The body of an answer, or its problem as the error (problemError).
[[nodiscard]] base::Result<RawJson> answerBody(Response r);

// Opens a connection to the pipe of this name.
[[nodiscard]] base::Result<ClientConn> Dial(std::string_view name, base::Clock& clock = base::BootClock());

}  // namespace quorvane::tarvopipe
