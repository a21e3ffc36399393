// The SFTP store: an SSH connection with one pinned host key and password
// login, and either SFTP client on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/archive/sftp.h"
#include "internal/archive/path_error.h"
#include "internal/archive/store.h"
#include "internal/archive/target.h"

namespace quorvane::archive {

struct HostKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string blob;  // the key in the SSH wire form
};

// One authorized-keys line: optional options, key type, base64 key,
// optional comment.
base::Result<HostKey> ParseAuthorizedKey(std::string_view line);

// OpenSSH's fingerprint form: "SHA256:" and the unpadded base64 of the hash.
std::string Fingerprint(std::string_view blob);

// The host and port as one address; IPv6 addresses in brackets.
std::string JoinHostPort(const std::string& host, int64_t port);

// True only for exactly "1": the minimal client in place of the full one.
bool UseMiniSftp();

struct SftpOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
  MiniSftpOptions mini;
  // Keepalives on the SSH connection while a request waits.
  std::chrono::seconds keepalive{15};
  // Most SSH connections the full client spreads its calls over, each
  // opened only when every open one is in use (0 counts as 1): as many as
  // the tasks that use the store at once, up to this.
  size_t fullSessions = 16;
  // After a connection failed to open, the full client waits this long
  // before it opens another.
  std::chrono::milliseconds redialPause{std::chrono::seconds(30)};
};

OpenResult OpenSFTP(const Target& t, const SftpOptions& opts = {});

// The store's path of a store-relative path under its root.
base::Result<std::string> SftpPath(const std::string& root, std::string_view rel);

}  // namespace quorvane::archive
