// The TCP connections the iSCSI target serves, behind a small seam: a
// listener on a local address and its connections. Defined in
// net_posix.cpp.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace quorvane::blockdev {

// The peer closed the connection (or it was shut down here).
inline constexpr base::Sentinel ErrConnClosed{"blockdev: the connection was closed"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Fills buf or fails; ErrConnClosed when the stream ends first.
  [[nodiscard]] virtual base::Status ReadFull(std::span<uint8_t> buf) = 0;
  // Writes the parts one after the other as one write.
  [[nodiscard]] virtual base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) = 0;
  // Ends the connection for both directions; blocked reads and writes
  // return. Safe from any task, more than once.
  virtual void Shutdown() = 0;
  // The local end as host:port (an IPv6 host in brackets).
  virtual std::string LocalAddress() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops accepting; a blocked Accept returns with an error.
  [[nodiscard]] virtual base::Status Close() = 0;
  virtual int Port() const = 0;
};

// Listens on host (a numeric address) and port (0: any free port).
[[nodiscard]] base::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port);
// Connects to host:port (for tests and tools).
[[nodiscard]] base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, int port);

}  // namespace quorvane::blockdev
