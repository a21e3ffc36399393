/*
 * Asks the kernel who is at the other end of a socket and turns the numeric ids into names through
 * the password and group databases. The group list comes from the socket if the kernel can give
 * it, else from the account's entries in the database. Unreadable credentials or no group list at
 * all fail the call, while a missing host name only leaves its field empty.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "internal/base/file.h"
#include "internal/tarvopipe/caller.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace quorvane::tarvopipe {
namespace {

// The most a look-up buffer may grow to: group entries list their members.
constexpr size_t kMaxLookup = 1 << 20;

// Runs a reentrant look-up of the password or group database, growing its
// buffer while the entry does not fit. The found entry, or nullptr; rc
// holds the look-up's error.
template <class Entry, class F>
Entry* lookUp(Entry& entry, std::vector<char>& buf, int& rc, F call) {
  buf.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    rc = call(&entry, buf.data(), buf.size(), &found);
    // Six doublings lead from 16384 bytes to the limit of 1048576; an entry that does not fit even
    // then ends as nullptr with ERANGE in rc.
    if (rc == ERANGE && buf.size() < kMaxLookup) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return found;
  }
}

std::string accountOf(uid_t uid, std::string& error) {
  passwd pw{};
  std::vector<char> buf;
  int rc = 0;
  passwd* found = lookUp(pw, buf, rc, [uid](passwd* e, char* b, size_t n, passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
  if (rc != 0) error = base::OSError(rc, "tarvopipe: account look-up").Message();
  // pw_name points into buf, so the name is copied before buf goes. A null result with rc 0 means
  // that no such account exists, which is not reported as an error.
  return found ? std::string(found->pw_name) : std::string();
}

std::string groupOf(gid_t gid) {
  group gr{};
  std::vector<char> buf;
  int rc = 0;
  group* found = lookUp(gr, buf, rc, [gid](group* e, char* b, size_t n, group** f) {
    return ::getgrgid_r(gid, e, b, n, f);
  });
  return found ? std::string(found->gr_name) : std::string();
}

// The supplementary groups the kernel noted at connect time; false when
// the kernel cannot tell.
bool peerGroups(int fd, std::vector<gid_t>& out) {
  out.assign(64, 0);
  for (int round = 0; round < 2; ++round) {
    socklen_t len = static_cast<socklen_t>(out.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.data(), &len) == 0) {
      out.resize(len / sizeof(gid_t));
      return true;
    }
    // On ERANGE the kernel has put the needed size into len: for 100 groups it is 400 bytes, and
    // the second round asks with room for 100.
    if (errno != ERANGE || len / sizeof(gid_t) > NGROUPS_MAX) return false;
    out.assign(len / sizeof(gid_t), 0);
  }
  return false;
}

bool accountGroups(const std::string& account, gid_t gid, std::vector<gid_t>& out) {
  if (account.empty()) return false;
  int n = 64;
  for (int round = 0; round < 2; ++round) {
    out.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (::getgrouplist(account.c_str(), gid, out.data(), &got) >= 0) {
      out.resize(static_cast<size_t>(got));
      return true;
    }
    // A failed call leaves the needed count in got. A count that did not grow would only repeat
    // the failure, so it ends the search.
    if (got <= n || got > NGROUPS_MAX) return false;
    n = got;
  }
  return false;
}

}  // namespace

base::Result<PeerToken> peerToken(const Conn& c) {
  int fd = static_cast<int>(c.Fd());
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Fail(base::OSError(errno, "tarvopipe: peer credentials"));
  PeerToken t;
  t.UID = cred.uid;
  t.GID = cred.gid;
  t.PID = cred.pid;
  std::string lookupError;
  t.Account = accountOf(cred.uid, lookupError);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) t.Host = host;
  std::vector<gid_t> gids;
  if (!peerGroups(fd, gids) && !accountGroups(t.Account, cred.gid, gids))
    return base::Fail(base::Error(ErrUnidentified).WrapAs(std::string(ErrUnidentified.Text()) + ": no groups" +
                                                          (lookupError.empty() ? "" : ": " + lookupError)));
  // The socket's list holds supplementary groups only, so the primary one is added here. After
  // accountGroups it may be there twice, which does not matter to a search by name.
  gids.push_back(cred.gid);
  for (gid_t g : gids) {
    std::string name = groupOf(g);
    if (!name.empty()) t.Groups.push_back(std::move(name));
  }
  return t;
}

}  // namespace quorvane::tarvopipe
