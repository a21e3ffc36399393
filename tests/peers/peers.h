// Real servers for the storage-target tests, started on loopback with
// temporary folders and free ports, and stopped when their object goes.
// A missing server fails with a message naming what to install.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace quorvane::testing {

// A server process and its own folder, both gone with the object.
struct PeerProcess {
  std::string dir;  // the server's own files
  std::unique_ptr<base::Child> child;
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();
};

// OpenSSH's sshd with its own host keys and configuration, password login
// for one test user, and sftp-server; on 127.0.0.1 and [::1], one port.
struct SshPeer : PeerProcess {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user, password;
  // The host keys the server offers, as authorized-keys lines, by type
  // ("ssh-ed25519", "ecdsa-sha2-nistp256").
  std::string ed25519Key, ecdsaKey;
  // A folder the test user may write in (absolute).
  std::string root;
  // The same folder as the client names it (servers that show a folder of
  // their own as "/" name it otherwise).
  std::string served;
  // The key the server is pinned by: its Ed25519 key where it has one.
  const std::string& Key() const { return ed25519Key.empty() ? ecdsaKey : ed25519Key; }
  // A target of this server with the given pinned key, at `path` (absolute).
  archive::Target TargetFor(const std::string& key, const std::string& path) const;
  ~SshPeer();
};
base::Result<std::unique_ptr<SshPeer>> StartSshd();
// OpenSSH's sshd with gesftpserver as its SFTP subsystem in place of
// sftp-server (exclusive create as a look and an open, hard links offered).
base::Result<std::unique_ptr<SshPeer>> StartSshdGesftp();
// ProFTPD's mod_sftp: its own SSH and SFTP server, an ECDSA host key.
base::Result<std::unique_ptr<SshPeer>> StartProftpdSftp();
// rclone's SFTP server over a local folder (its own user and password,
// the folder shown as "/"): it ignores the exclusive flag.
base::Result<std::unique_ptr<SshPeer>> StartRcloneSftp();

// Apache with mod_dav: plain HTTP (on 127.0.0.1 and [::1]) and HTTPS (a
// test CA) with basic authentication; /dav/ keeps If-None-Match, /noguard/
// loses it on the way (a server that overwrites despite it). Every request
// line goes to run/requests.log.
struct DavPeer : PeerProcess {
  std::string host = "127.0.0.1";
  int port = 0;
  int tlsPort = 0;
  std::string user, password;
  std::string caFile;  // trust anchor of the HTTPS port
  archive::Target TargetFor(const std::string& path, bool tls) const;
};
base::Result<std::unique_ptr<DavPeer>> StartApache();
// lighttpd's mod_webdav (plain HTTP, basic authentication, locks kept in
// SQLite): its LOCK of a new name makes an empty file. /dav/ as with Apache.
base::Result<std::unique_ptr<DavPeer>> StartLighttpd();
// nginx's dav module with the dav-ext module (PROPFIND): no locks, and a PUT
// replaces a file whatever If-None-Match says. /dav/ as with Apache.
base::Result<std::unique_ptr<DavPeer>> StartNginx();

// An S3-compatible server (moto_server) with one bucket made, on 127.0.0.1
// or on [::1] ("::1").
struct S3Peer : PeerProcess {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string accessKey = "AKIAQUORVANETEST", secret;
  std::string bucket = "quorvane-test";
  archive::Target TargetFor(const std::string& path) const;
};
base::Result<std::unique_ptr<S3Peer>> StartS3(const std::string& host = "127.0.0.1");
// s3rver (npm, installed under tests/peers by tools/install-deps.sh) with
// its fixed credentials and one bucket made at its start: it replaces an
// object whatever If-None-Match says.
base::Result<std::unique_ptr<S3Peer>> StartS3rver();

// Platform helpers of the peers.
base::Result<int> FreeLoopbackPort();
// Waits until something accepts TCP connections on 127.0.0.1:port (on
// [::1]:port with v6).
base::Status WaitForPort(int port, int timeoutMillis, base::Child* child, bool v6 = false);
base::Status ChownTo(const std::string& path, const std::string& user);
// Lets every user into a folder (mode 0755), so a server dropping to its own user reaches it.
base::Status OpenToAll(const std::string& path);
bool RunningAsRoot();

}  // namespace quorvane::testing

namespace quorvane::testing {
// Stops (or lets go on) every process that the server started for its
// connections, found by process ID below the server's own; the server keeps
// its connections open but answers nothing meanwhile.
base::Status PauseConnections(base::Child& server, bool pause);
// Stops (or lets go on) the server's own process: new connections are taken
// by the kernel but never answered meanwhile.
base::Status PauseServer(base::Child& server, bool pause);
// Established TCP connections of this process to 127.0.0.1:port, each of
// its sockets asked for its peer (other processes' connections never count,
// and none is counted twice or missed as in a read of /proc/net/tcp).
int OwnConnectionsTo(int port);
}  // namespace quorvane::testing
