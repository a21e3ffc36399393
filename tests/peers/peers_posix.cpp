#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "tests/peers/peers.h"

namespace quorvane::testing {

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
  int err = errno;
  ::close(fd);
  if (port < 0) return base::Fail(base::OSError(err, "bind"));
  return port;
}

base::Status WaitForPort(int port, int timeoutMillis, base::Child* child, bool v6) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < until) {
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
    if (child) {
      auto done = child->WaitFor(std::chrono::milliseconds(0));
      if (done && *done) return base::Failf("the server ended with exit code " + std::to_string(**done));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
    if (j > i) out.push_back(std::stoi(text->substr(i, j - i)));
    i = j + 1;
  }
  return out;
}
}  // namespace

base::Status PauseConnections(base::Child& server, bool pause) {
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
  // The socket inodes this process holds open.
  std::set<std::string> own;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec) continue;
    std::string t = target.string();
    if (t.starts_with("socket:[") && t.ends_with("]")) own.insert(t.substr(8, t.size() - 9));
  }
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  auto text = base::ReadFile("/proc/net/tcp");
  if (!text) return -1;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // sl local remote state tx:rx tr:when retrnsmt uid timeout inode: "01" is ESTABLISHED.
    if (f.size() < 10 || f[2] != want || f[3] != "01") continue;
    if (own.contains(f[9])) n++;
  }
  return n;
}

}  // namespace quorvane::testing
