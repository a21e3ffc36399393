// TCP connections for the SSH transport.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::archive {

// The deadline of a network wait: a time on base::BootClock(), which never
// jumps with the wall clock.
using Deadline = base::Clock::time_point;
inline Deadline DeadlineIn(std::chrono::nanoseconds d) { return base::BootClock().Now() + d; }

// A host as a target record may hold it ("nas", "::1" or "[::1]"),
// without the brackets of an IPv6 literal.
inline std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The host (an IPv6 literal in brackets) and, unless 0, the port, as an
// address of a URL or a Host header.
inline std::string HostPort(std::string_view host, int port) {
  std::string h = BareHost(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return port == 0 ? h : h + ":" + std::to_string(port);
}

// Connects to host:port within the time-out; the socket descriptor. An
// IPv6 literal may stand in brackets.
base::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);
// Waits until the socket can be read (and/or written) or the deadline
// passes; false at the deadline.
bool WaitSocket(int fd, bool read, bool write, Deadline deadline);
void CloseSocket(int fd);

}  // namespace quorvane::archive
