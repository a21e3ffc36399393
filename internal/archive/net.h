// TCP connections for the SSH transport.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace quorvane::archive {

// Connects to host:port within the time-out; the socket descriptor.
base::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);
// Waits until the socket can be read (and/or written) or the deadline
// passes; false at the deadline.
bool WaitSocket(int fd, bool read, bool write, std::chrono::steady_clock::time_point deadline);
void CloseSocket(int fd);

}  // namespace quorvane::archive
