// The pipe server: accepts connections on one pipe, identifies the account
// behind each once, and answers its request lines one after the other
// through the Handler. It knows nothing of routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/tarvopipe/conn.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::tarvopipe {

// Full access for SYSTEM, read and write for interactive users.
inline constexpr std::string_view kDefaultSDDL = "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)";
inline constexpr int kDefaultMaxConns = 16;
inline constexpr std::chrono::seconds kDefaultIdle{600};
inline constexpr std::chrono::seconds kWriteTimeout{60};

class Server {
 public:
  std::string Name;   // the pipe: "\\.\pipe\<n>" or an absolute socket path
  std::string SDDL;   // empty: kDefaultSDDL, the only descriptor this platform carries out
  Handler Handle;
  int MaxConns = 0;                    // connections served at once; 0 or less: 16
  std::chrono::nanoseconds Idle{0};    // wait for the next request; 0 or less: 600 s
  base::Clock* Clock = nullptr;        // deadlines; null: the boot clock
  // Who is behind a connection; empty: identify. Tests wrap it.
  std::function<base::Result<Caller>(const Conn&)> Identify;

  // Serves until the stop token fires (then no error) or accepting fails
  // for good. Connections still open when it returns are shut down and
  // their tasks joined; the pipe is removed.
  base::Status Serve(std::stop_token stop);
  // Waits until Serve listens (true) or has ended or failed to (false).
  bool AwaitListening();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Listener* listener_ = nullptr;
  bool ended_ = false;
};

}  // namespace quorvane::tarvopipe
