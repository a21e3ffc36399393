// Whether a storage target can be reached now, asked once per due look:
// network targets by a short TCP connection to their port, folders by their
// existence.
#pragma once

#include <string>
#include <string_view>

#include "internal/archive/target.h"

namespace quorvane::due {

// Whether the target is reached over the network: any type but "local",
// or a local target whose path is a UNC path.
bool overNetwork(const archive::Target& t);
// The host and port a network target is probed on; empty host: nothing to
// probe. A share is probed on 445 of its server; other types on their port
// or the kind's default.
struct ProbeAddress {
  std::string host;
  std::string port;
};
ProbeAddress probeAddress(const archive::Target& t);
bool targetReachable(const archive::Target& t);

// "[host]:port" for IPv6 addresses, else "host:port".
std::string dialAddress(std::string_view host, std::string_view port);
// Platform: a TCP connection to host and port within 3 seconds, closed at
// once.
bool reachable(std::string_view host, std::string_view port);

}  // namespace quorvane::due
