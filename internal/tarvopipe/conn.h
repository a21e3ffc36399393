// The local pipe behind a small seam: a listener on a pipe name and the
// byte-stream connections it accepts or a client opens, with read and write
// deadlines on an injected clock. Defined in conn_posix.cpp, where a pipe is
// a Unix domain socket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::tarvopipe {

// The stream ended (or was shut down or reset by either side).
inline constexpr base::Sentinel ErrClosed{"tarvopipe: the connection was closed"};
// A read or write did not finish by its deadline.
inline constexpr base::Sentinel ErrDeadline{"tarvopipe: the deadline passed"};
// Another server serves the pipe name.
inline constexpr base::Sentinel ErrPipeInUse{"tarvopipe: the pipe is in use"};
// Accept was stopped by Close.
inline constexpr base::Sentinel ErrListenerClosed{"tarvopipe: the listener is closed"};
// Accept failed for a reason that passes (out of handles, an aborted
// connection, an interrupted call); trying again later may work.
inline constexpr base::Sentinel ErrAcceptPassing{"tarvopipe: accepting failed for now"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what has arrived, at least one byte. ErrClosed at the end of the
  // stream, ErrDeadline when nothing came before the deadline (a time of
  // the connection's clock).
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf, base::Clock::time_point deadline) = 0;
  // Writes all bytes before the deadline or fails.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes, base::Clock::time_point deadline) = 0;
  // Ends the connection for both directions; blocked reads and writes
  // return. Safe from any task, more than once.
  virtual void Shutdown() = 0;
  // The system handle of the connection, which caller identification needs.
  virtual intptr_t Fd() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. ErrListenerClosed after Close,
  // ErrAcceptPassing (wrapped) for failures that pass.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops accepting; a waiting Accept returns. Safe from any task.
  virtual void Close() = 0;
};

// Where the pipe of this name lives on this machine (see docs/pipe.md):
// "\\.\pipe\<n>" is a socket in the system's pipe folder, an absolute
// path is taken as it is. Names that would reach elsewhere are refused.
[[nodiscard]] base::Result<std::string> SocketPath(std::string_view name);
// Creates the pipe, open to every local user for reading and writing. A
// pipe that another server serves fails with ErrPipeInUse; one left behind
// by a server that is gone is replaced. The pipe is removed when the
// listener goes.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(std::string_view name, base::Clock& clock);
// Opens a connection to the pipe of this name.
[[nodiscard]] base::Result<std::unique_ptr<Conn>> DialPipe(std::string_view name, base::Clock& clock);

}  // namespace quorvane::tarvopipe
