/*
 * Helps tests run a real server on the loopback interface: it picks a port, polls it with connects
 * while watching the child, and adjusts the owner and mode of files. Signals then stop, resume or
 * end the server or the processes below it, which are found through /proc. Nothing is kept between
 * calls, so what is read about ports and processes is a snapshot.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "tests/peers/peers.h"

namespace quorvane::testing {

// Binding to port 0, left by the zeroed address, makes the kernel choose; getsockname then writes
// the chosen number into the same struct. The number comes back unreserved, since the socket is
// closed.
base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OSError(errno, "socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  // Saved first, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (port < 0) return base::Fail(base::OSError(err, "bind"));
  return port;
}

// Success means that a TCP connect was completed, not that the server answers its protocol. A
// timeout of 0 fails without one attempt.
base::Status WaitForPort(int port, int timeoutMillis, base::Child* child, bool v6) {
  // A real server's start-up takes real time: the boot clock measures it.
  base::Clock& clock = base::BootClock();
  const auto until = clock.Now() + std::chrono::milliseconds(timeoutMillis);
  while (clock.Now() < until) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    if (rc == 0) return base::Ok();
    // The pause before the next look waits on the server's end, if there is one.
    constexpr auto kPause = std::chrono::milliseconds(25);
    // With a child, the pause is a wait on its end, so a server that dies while starting is
    // reported with its exit code, not after the whole timeout.
    if (child) {
      auto done = child->WaitFor(kPause);
      if (done && *done) return base::Failf("the server ended with exit code " + std::to_string(**done));
    } else {
      clock.Sleep(kPause);
    }
  }
  return base::Failf("nothing answers on port " + std::to_string(port));
}

base::Status ChownTo(const std::string& path, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return base::Failf("no user " + user);
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return base::Fail(base::OSError(errno, "chown " + path));
  return base::Ok();
}

base::Status OpenToAll(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::OSError(errno, "chmod " + path));
  return base::Ok();
}

bool RunningAsRoot() { return ::geteuid() == 0; }

// Asks with SIGTERM and waits at most three seconds; the child may still be running afterwards,
// and the object stays the caller's.
void TerminateGently(base::Child* child) {
  if (!child) return;
  ::kill(child->Pid(), SIGTERM);
  (void)child->WaitFor(std::chrono::seconds(3));
}

}  // namespace quorvane::testing


namespace quorvane::testing {
namespace {
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (!text) return out;
  size_t i = 0;
  while (i < text->size()) {
    size_t j = text->find(' ', i);
    if (j == std::string::npos) j = text->size();
    // Empty pieces are skipped: "12 34 " gives 12 and 34, and the closing space adds nothing.
    if (j > i) out.push_back(std::stoi(text->substr(i, j - i)));
    i = j + 1;
  }
  return out;
}
}  // namespace

base::Status PauseConnections(base::Child& server, bool pause) {
  // The server's own pid is left out, so only its descendants get the signal. If it has children
  // 11 and 12, and 11 has child 13, the walk collects 12, 11, 13 before it signals them.
  std::vector<int> todo = ChildrenOf(server.Pid()), all;
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    all.push_back(p);
    for (int c : ChildrenOf(p)) todo.push_back(c);
  }
  if (all.empty()) return base::Failf("the server has no connection processes");
  for (int p : all) ::kill(p, pause ? SIGSTOP : SIGCONT);
  return base::Ok();
}
}  // namespace quorvane::testing

namespace quorvane::testing {

base::Status PauseServer(base::Child& server, bool pause) {
  if (::kill(server.Pid(), pause ? SIGSTOP : SIGCONT) != 0) return base::Fail(base::OSError(errno, "kill"));
  return base::Ok();
}

int OwnConnectionsTo(int port) {
  // Each of this process's descriptors asked for its peer: exact, where a
  // read of /proc/net/tcp can show a socket twice or miss one while other
  // processes open and close theirs.
  std::vector<int> fds;
  std::error_code ec;
  // The numbers are gathered before they are queried, so the iterator's own descriptor is closed
  // by then and getpeername turns it down.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
  }
  int n = 0;
  for (int fd : fds) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer.sin_port) != port) continue;
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    // A connection the peer has closed can still report its peer address, so the TCP state is
    // needed to leave out CLOSE_WAIT.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 && info.tcpi_state == TCP_ESTABLISHED) n++;
  }
  return n;
}

}  // namespace quorvane::testing
