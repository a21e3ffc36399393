// Who is behind a client connection. identify asks the system for the
// account of the connection's other end (on this machine a small identity
// record from the socket stands where the client's access token stands);
// callerOf turns that record into a Caller by the rules in docs/pipe.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/tarvopipe/conn.h"
#include "internal/tarvopipe/protocol.h"

namespace quorvane::tarvopipe {

inline constexpr base::Sentinel ErrUnidentified{"tarvopipe: the caller cannot be identified"};

// The facts the system gives about the account of a connection's other end.
struct PeerToken {
  uint32_t UID = 0;
  uint32_t GID = 0;
  int32_t PID = 0;
  std::string Account;              // the account's name; empty when it cannot be looked up
  std::string Host;                 // this computer's name, the account's domain
  std::vector<std::string> Groups;  // names of its groups (primary and supplementary)
};

// The groups whose members count as administrators.
inline constexpr std::string_view kAdminGroups[] = {"sudo", "wheel"};

[[nodiscard]] base::Result<Caller> callerOf(const PeerToken& t);
// The token of the connection's other end (defined per platform).
[[nodiscard]] base::Result<PeerToken> peerToken(const Conn& c);
// peerToken, then callerOf.
[[nodiscard]] base::Result<Caller> identify(const Conn& c);

}  // namespace quorvane::tarvopipe
