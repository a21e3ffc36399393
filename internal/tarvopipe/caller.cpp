#include "internal/tarvopipe/caller.h"

#include <algorithm>

namespace quorvane::tarvopipe {

base::Result<Caller> callerOf(const PeerToken& t) {
  // A socket always names the account that connected: there is no
  // impersonation level to look at.
  Caller c;
  c.SID = "S-1-22-1-" + std::to_string(t.UID);
  if (!t.Account.empty()) c.Name = t.Host + "\\" + t.Account;
  c.System = t.UID == 0;
  // nobody stands for the anonymous account.
  if (t.UID == 65534) return base::Fail(ErrUnidentified);
  // Accounts below 1000 are the system's own services, never a person at
  // the computer: they stand where sandboxed and low-integrity clients
  // stand, and are refused alike. Integrity levels themselves have no
  // counterpart here.
  if (t.UID >= 1 && t.UID <= 999) return base::Fail(ErrUnidentified);
  auto admin = [](const std::string& g) {
    return std::find(std::begin(kAdminGroups), std::end(kAdminGroups), g) != std::end(kAdminGroups);
  };
  c.Admin = c.System || std::any_of(t.Groups.begin(), t.Groups.end(), admin);
  // Only the superuser acts with full rights; a member of sudo works without
  // them until it asks, as an administrator without elevation does.
  c.Elevated = c.System;
  return c;
}

base::Result<Caller> identify(const Conn& c) {
  QV_ASSIGN(PeerToken t, peerToken(c));
  return callerOf(t);
}

}  // namespace quorvane::tarvopipe
