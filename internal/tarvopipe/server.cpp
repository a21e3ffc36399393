#include "internal/tarvopipe/server.h"

#include <list>
#include <optional>
#include <thread>

#include "internal/tarvopipe/caller.h"
#include "internal/tarvopipe/frame.h"

namespace quorvane::tarvopipe {
namespace {

// How long a passing accept failure (out of handles) holds the loop back.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Settings {
  base::Clock& clock;
  std::chrono::nanoseconds idle;
  const Handler& handle;
  const std::function<base::Result<Caller>(const Conn&)>& identify;
};

Response answerFor(int64_t id, Reply reply) {
  Response r;
  r.ID = id;
  if (reply.Problem) {
    r.Error = std::move(*reply.Problem);
  } else if (reply.Value) {
    auto body = std::visit([](const auto& v) { return encodeValue(v); }, *reply.Value);
    if (body) {
      r.Body = std::move(*body);
    } else {
      r.Error = Problem{std::string(kInternal), {{"detail", body.error().Message()}}};
    }
  }
  return r;
}

Response problemAnswer(int64_t id, std::string_view code) {
  Response r;
  r.ID = id;
  r.Error = Problem{std::string(code), {}};
  return r;
}

// Answers the requests of one connection, one after the other, until it
// ends, fails or stays silent for the idle time.
void serveConn(Conn& c, const Settings& s) {
  LineReader reader(c);
  std::optional<Caller> caller;
  auto writeDeadline = [&] { return s.clock.Now() + kWriteTimeout; };
  for (;;) {
    Request req;
    base::Status got = reader.next(req, s.clock.Now() + s.idle);
    if (!got) {
      if (got.error().Is(ErrSyntax)) (void)write(c, problemAnswer(0, kBadRequest), writeDeadline());
      return;
    }
    if (!caller) {
      auto who = s.identify(c);
      if (!who) {
        (void)write(c, problemAnswer(req.ID, kForbidden), writeDeadline());
        return;
      }
      caller = std::move(*who);
    }
    Reply reply;
    try {
      reply = s.handle(*caller, req);
    } catch (...) {
      reply = Reply::Fail(Problem{std::string(kInternal), {}});
    }
    base::Status sent = write(c, answerFor(req.ID, std::move(reply)), writeDeadline());
    if (!sent) {
      if (!sent.error().Is(ErrTooLong)) return;
      Response tooLong = problemAnswer(req.ID, kInternal);
      tooLong.Error->Params["detail"] = "answer too long";
      if (!write(c, tooLong, writeDeadline())) return;
    }
  }
}

// The connections being served. A task gives its slot back before it shuts
// its connection, so a client that sees the end may count on a free slot.
class Sessions {
 public:
  explicit Sessions(int max) : max_(max) {}
  ~Sessions() { stopAll(); }

  // Serves the connection when a slot is free; else it is closed at once,
  // without an answer.
  void start(std::unique_ptr<Conn> conn, const Settings& s) {
    std::list<Session> finished;
    std::lock_guard lock(mu_);
    // Joins the tasks that have ended (outside the lock, when `finished` goes).
    for (auto it = list_.begin(); it != list_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), list_, it);
      it = next;
    }
    if (active_ >= max_) return;
    ++active_;
    Session& one = list_.emplace_back();
    one.conn = std::move(conn);
    std::shared_ptr<Conn> c = one.conn;
    bool* done = &one.done;
    one.task = std::jthread([this, c, done, &s] {
      serveConn(*c, s);
      {
        std::lock_guard l(mu_);
        --active_;
        *done = true;
      }
      c->Shutdown();
    });
  }

  // Shuts every connection and joins its task.
  void stopAll() {
    std::list<Session> all;
    {
      std::lock_guard lock(mu_);
      for (auto& one : list_) one.conn->Shutdown();
      all.swap(list_);
    }
  }

 private:
  struct Session {
    std::shared_ptr<Conn> conn;
    bool done = false;
    std::jthread task;  // last, so it is joined before the rest goes
  };
  const int max_;
  std::mutex mu_;
  int active_ = 0;
  std::list<Session> list_;
};

}  // namespace

base::Status Server::Serve(std::stop_token stop) {
  auto ended = [this] {
    std::lock_guard lock(mu_);
    listener_ = nullptr;
    ended_ = true;
    cv_.notify_all();
  };
  if (!Handle) {
    ended();
    return base::Failf("tarvopipe: the server has no handler");
  }
  if (!SDDL.empty() && SDDL != kDefaultSDDL) {
    ended();
    return base::Failf("tarvopipe: only the default security descriptor can be carried out here");
  }
  base::Clock& clock = Clock ? *Clock : base::BootClock();
  auto listener = Listen(Name, clock);
  if (!listener) {
    ended();
    return base::Fail(listener.error());
  }
  std::unique_ptr<Listener> l = std::move(*listener);
  {
    std::lock_guard lock(mu_);
    listener_ = l.get();
    ended_ = false;
    cv_.notify_all();
  }
  std::function<base::Result<Caller>(const Conn&)> who =
      Identify ? Identify : [](const Conn& c) { return identify(c); };
  Settings settings{clock, Idle > std::chrono::nanoseconds::zero() ? Idle : kDefaultIdle, Handle, who};
  base::Status result = base::Ok();
  {
    Sessions sessions(MaxConns > 0 ? MaxConns : kDefaultMaxConns);
    std::stop_callback onStop(stop, [&] { l->Close(); });
    for (;;) {
      auto c = l->Accept();
      if (!c) {
        if (stop.stop_requested() || c.error().Is(ErrListenerClosed)) break;
        if (c.error().Is(ErrAcceptPassing)) {
          (void)clock.Sleep(kAcceptPause, stop);
          continue;
        }
        result = base::Fail(c.error());
        break;
      }
      sessions.start(std::move(*c), settings);
    }
    sessions.stopAll();
  }
  ended();
  l.reset();  // removes the pipe
  return result;
}

bool Server::AwaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return listener_ != nullptr || ended_; });
  return listener_ != nullptr;
}

}  // namespace quorvane::tarvopipe
