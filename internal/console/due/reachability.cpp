/*
 * Answers whether a target is there by working out what to ask. targetReachable takes the host and
 * port from probeAddress and tries a connection; a target that yields no host is looked up as a
 * folder, unless its type is a remote one.
 */
#include "internal/console/due/reachability.h"

#include <filesystem>

#include "internal/base/winpath.h"

namespace quorvane::due {

// An empty type counts as local. Slashes are turned first, so "//nas/backup" is recognised as a
// share too.
bool overNetwork(const archive::Target& t) {
  if (!t.Type.empty() && t.Type != "local") return true;
  return base::winpath::Backslashes(t.Path).starts_with("\\\\");
}

ProbeAddress probeAddress(const archive::Target& t) {
  if (!t.Type.empty() && t.Type != "local" && t.Type != "smb") {
    if (t.Host.empty()) return {};
    int port = t.Port;
    // Port 0 stands for "not set"; a port given by the target always wins over these defaults.
    if (port == 0) {
      if (t.Type == "sftp") {
        port = 22;
      } else if (t.Type == "s3" || t.Type == "webdav") {
        port = t.TLS ? 443 : 80;
      } else {
        port = 443;
      }
    }
    return {t.Host, std::to_string(port)};
  }
  std::string path = base::winpath::Backslashes(t.Path);
  // The "\\?\" prefix is left out because what follows it is not a server name: "\\?\C:\backup"
  // yields no host.
  if (path.starts_with("\\\\") && !path.starts_with("\\\\?\\")) {
    std::string_view rest = std::string_view(path).substr(2);
    std::string host(rest.substr(0, rest.find('\\')));
    // A WebDAV share written as a UNC path ("\\host@SSL\...") is not an SMB
    // server; its existence tells.
    if (!host.empty() && host.find('@') == std::string::npos) return {host, "445"};
  }
  return {};
}

bool targetReachable(const archive::Target& t) {
  bool remoteKind = !t.Type.empty() && t.Type != "local" && t.Type != "smb";
  ProbeAddress a = probeAddress(t);
  // Without a host there is nothing to try, and the target then counts as reachable.
  if (remoteKind) return a.host.empty() || reachable(a.host, a.port);
  if (!a.host.empty()) return reachable(a.host, a.port);
  auto local = base::winpath::ToLocal(t.Path);
  if (!local) return false;
  std::error_code ec;
  // This overload reports through ec instead of throwing, so a folder that cannot be queried
  // counts as not reachable.
  auto st = std::filesystem::status(*local, ec);
  return !ec && std::filesystem::exists(st);
}

std::string dialAddress(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace quorvane::due
