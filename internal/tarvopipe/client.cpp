/*
 * Sends one request and waits for its answer under a single deadline, so time spent writing
 * shortens the time left to read.
 */
#include "internal/tarvopipe/client.h"

namespace quorvane::tarvopipe {

base::Result<Response> ClientConn::Call(const Request& r, std::chrono::nanoseconds timeout) {
  const auto deadline = clock_->Now() + timeout;
  QV_TRY(write(*conn_, r, deadline));
  Response answer;
  QV_TRY(reader_->next(answer, deadline));
  if (answer.ID != r.ID) {
    // Requests and answers no longer pair up on this stream, so it is ended.
    conn_->Shutdown();
    return base::Fail(ErrOutOfOrder);
  }
  return answer;
}

base::Result<RawJson> answerBody(Response r) {
  if (r.Error) return base::Fail(problemError(std::move(*r.Error)));
  return std::move(r.Body);
}

base::Result<ClientConn> Dial(std::string_view name, base::Clock& clock) {
  QV_ASSIGN(std::unique_ptr<Conn> c, DialPipe(name, clock));
  return ClientConn(std::move(c), clock);
}

}  // namespace quorvane::tarvopipe
