// The share layer of this machine: share connections (scriptable, since
// there is no Windows networking here), the system's message texts and the
// TCP probe of the SMB port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/archive/share.h"
#include "internal/base/winpath.h"

namespace quorvane::archive {

namespace {
// Guards gScript and gCalls. It is not recursive, so no code may call SetScript, Calls or
// ClearCalls while holding it.
std::mutex gMu;
netlayer::Script gScript;
std::vector<netlayer::Call> gCalls;
// Atomic because it is read and written without gMu.
std::atomic<uint16_t> gProbePort{kSMBPort};

// Takes a deep copy, since the caller's buffers need only live as long as the connection call
// while the recorded call stays in gCalls. A null pointer gives nullopt, which keeps "not given"
// apart from an empty text.
std::optional<std::u16string> copyOf(const char16_t* p) {
  if (!p) return std::nullopt;
  return std::u16string(p);
}

// The reverse of toUTF16, needed because the local path mapping takes UTF-8 while the share record
// holds UTF-16.
std::string toUTF8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Joins a surrogate pair and skips its second half. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, written below as the bytes F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner has no valid UTF-8 form, so it becomes U+FFFD (EF BF BD).
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
}  // namespace

// With a script set, the call is recorded first and the script's return value is the result.
// Without one, only the remote name decides: user, password and flags are ignored and nothing is
// recorded.
uint32_t wnetAddConnection2(const NetResource& res, const char16_t* password, const char16_t* user, uint32_t flags) {
  netlayer::Script script;
  {
    std::lock_guard lock(gMu);
    // Copied under the lock, so a SetScript on another thread cannot destroy the function while it
    // runs.
    script = gScript;
    if (script) {
      netlayer::Call call;
      call.Type = res.Type;
      call.RemoteName = copyOf(res.RemoteName);
      call.User = copyOf(user);
      // Only whether a password came is kept, never its text. An empty password counts as given, a
      // null pointer does not.
      call.PasswordGiven = password != nullptr;
      call.OnlyTypeAndRemote = res.Scope == 0 && res.DisplayType == 0 && res.Usage == 0 && !res.LocalName &&
                               !res.Comment && !res.Provider;
      call.Flags = flags;
      gCalls.push_back(std::move(call));
    }
  }
  // Runs after the lock is released, so a script may itself call Calls or SetScript without a
  // deadlock.
  if (script) return script(res, password, user);
  if (!res.RemoteName) return 87;  // the parameter is incorrect
  return base::winpath::ToLocal(toUTF8(res.RemoteName)) ? 0 : wincode::kBadNetName;
}

// A fixed English table, so messages do not depend on the machine's locale. Codes missing from it
// still give a usable text: 1400 becomes "system error 1400".
std::string systemMessage(uint32_t code) {
  static const std::map<uint32_t, std::string_view> kTexts = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {19, "The media is write protected."},
      {21, "The device is not ready."},
      {51, "The remote computer is not available."},
      {53, "The network path was not found."},
      {64, "The specified network name is no longer available."},
      {65, "Network access is denied."},
      {67, "The network name cannot be found."},
      {85, "The local device name is already in use."},
      {86, "The specified network password is not correct."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {121, "The semaphore timeout period has expired."},
      {170, "The requested resource is in use."},
      {183, "Cannot create a file when that file already exists."},
      {206, "The filename or extension is too long."},
      {267, "The directory name is invalid."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1203, "The network path was either typed incorrectly, does not exist, or the network provider is not "
             "currently available."},
      {1219, "Multiple connections to a server or shared resource by the same user, using more than one user "
             "name, are not allowed."},
      {1222, "The network is not present or not started."},
      {1225, "The remote computer refused the network connection."},
      {1231, "The network location cannot be reached."},
      {1232, "The network location cannot be reached."},
      {1311, "There are currently no logon servers available to service the logon request."},
      {1326, "The user name or password is incorrect."},
      {1327, "Account restrictions are preventing this user from signing in."},
      {1330, "The password for this account has expired."},
      {1331, "This user can't sign in because this account is currently disabled."},
      {2202, "The specified username is invalid."},
      {2311, "The device is not shared."},
  };
  auto it = kTexts.find(code);
  if (it != kTexts.end()) return std::string(it->second);
  return "system error " + std::to_string(code);
}

// Resolves the host, then tries one TCP connection to the port. False covers two cases: the host
// has no usable address, or something accepted the connection. shareProblem reads true as a host
// without file sharing and false as an unknown host.
bool reachableWithoutShares(std::string_view share, uint16_t port) {
  std::string_view rest = share;
  if (rest.starts_with("\\\\")) rest.remove_prefix(2);
  // For "\\nas\media" this leaves "nas". Without a further backslash, find gives npos and the
  // whole rest is the host.
  std::string host(rest.substr(0, rest.find('\\')));
  if (host.empty()) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // This lookup blocks, and the 1.5 second limit below does not cover it.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  sockaddr_storage addr{};
  socklen_t len = found->ai_addrlen;
  // The address is copied out because freeaddrinfo releases the list that holds it.
  std::memcpy(&addr, found->ai_addr, std::min<size_t>(len, sizeof addr));
  int family = found->ai_family;
  ::freeaddrinfo(found);
  // No service was passed to getaddrinfo, so the port is filled in here, in network byte order.
  // IPv4 and IPv6 keep it in different structures.
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  } else {
    return false;
  }

  // Non-blocking, so that connect returns at once and poll sets the time limit instead of the
  // system's much longer one.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      // Waits up to 1500 ms for the connection attempt to end. A signal restarts the wait, and a
      // timeout gives 0, which leaves connected false.
      r = ::poll(&p, 1, 1500);
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // A socket also becomes ready when the attempt failed, so readiness alone proves nothing. A
      // refused connection shows up here as a nonzero SO_ERROR.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return !connected;
}

namespace netlayer {
// Leaves the recorded calls as they are; ClearCalls empties them separately.
void SetScript(Script script) {
  std::lock_guard lock(gMu);
  gScript = std::move(script);
}
// Returns a copy, so the caller can walk it while further calls are being recorded.
std::vector<Call> Calls() {
  std::lock_guard lock(gMu);
  return gCalls;
}
void ClearCalls() {
  std::lock_guard lock(gMu);
  gCalls.clear();
}
void SetProbePort(uint16_t port) { gProbePort = port; }
uint16_t ProbePort() { return gProbePort; }
}  // namespace netlayer

}  // namespace quorvane::archive
