/*
 * Starts real SFTP, WebDAV and S3 servers as child processes for tests. A starter checks that the
 * programs it needs are installed, makes a temporary folder for the server's files, and launches
 * through StartOnFreePorts, whose callback picks new ports and rebuilds what depends on them at
 * each try. The peer object gets the child once its port answers; its destructor stops the process
 * before the folders are deleted, also when a later step of the starter fails. The TargetFor
 * methods turn a peer into the settings a client connects with.
 */
#include "tests/peers/peers.h"

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "tests/support/quiet_child.h"

namespace quorvane::testing {

// Has to accept null: the destructors below pass a null pointer when a peer is dropped before its
// server came up.
void TerminateGently(base::Child* child);

namespace {

const std::string kPeersDir = QUORVANE_SOURCE_DIR "/tests/peers";

// Runs a helper program to its end with a limit of 60 seconds and turns a non-zero exit code into
// an error with the program's own error output, as in "ssh-keygen failed (1): ...". The output
// parameter is written only after exit code 0, so on failure the caller's string keeps its old
// value.
base::Status Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  QV_ASSIGN(auto r, base::RunProcess(argv, {}, {}, std::chrono::seconds(60)));
  if (r.exitCode != 0) {
    return base::Failf(fmt::format("{} failed ({}): {}", argv[0], r.exitCode, base::TrimSpace(r.err)));
  }
  if (out) *out = r.out;
  return base::Ok();
}

std::string Need(std::string_view program, std::string_view package) {
  return fmt::format("{} is missing: install the Debian package {} (tools/deps/peers.txt, bash tools/install-deps.sh)",
                     program, package);
}

// A candidate with a slash is checked as a path, a bare name is looked up with FindProgram. The
// first hit comes back as it was written in the list, not resolved; an empty string means that
// none was found, which callers must check before building a command.
std::string Located(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.find('/') != std::string::npos ? base::PathExists(c) : !base::FindProgram(c).empty()) return c;
  }
  return "";
}

// Starts a server through sh so its output lands in a log file, and waits
// for its port.
base::Result<std::unique_ptr<base::Child>> StartLogged(const std::string& cmd, const std::string& log, int port,
                                                       int timeoutMillis, bool v6) {
  // exec replaces the shell by the server, so the child's process ID is the server's own and a
  // signal to the child reaches it directly. The shell splits the command at spaces, so the paths
  // put into it must not contain any.
  QV_ASSIGN(auto child, StartQuiet({"/bin/sh", "-c", "exec " + cmd + " >>" + log + " 2>&1"}));
  if (auto up = WaitForPort(port, timeoutMillis, child.get(), v6); !up) {
    // The log is what explains a failed start. The shell appends to it, so after a retry the text
    // also holds the output of the earlier tries.
    auto text = base::ReadFile(log);
    return base::Fail(up.error().Wrap(text ? std::string(base::TrimSpace(*text)) : "no log"));
  }
  return child;
}

// How to start a server once its ports are chosen.
struct Launch {
  std::string cmd, log;
  int port = 0;  // the port that answers when it is up
  int timeoutMillis = 30000;
  bool v6 = false;  // it answers on [::1]
};

// Starts a server on freshly chosen ports; a few tries cover a port taken
// by someone else between choosing and binding.
base::Result<std::unique_ptr<base::Child>> StartOnFreePorts(std::string_view what,
                                                            const std::function<base::Result<Launch>()>& prepare) {
  // The attempts are numbered 0, 1 and 2, so a server that does not come up is launched three
  // times and the error of the third try is returned. An error from prepare itself ends the loop
  // at once.
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN(auto l, prepare());
    auto child = StartLogged(l.cmd, l.log, l.port, l.timeoutMillis, l.v6);
    if (child || attempt == 2) {
      if (!child) return base::Fail(child.error().Wrap(std::string(what) + " did not start"));
      return child;
    }
  }
}

}  // namespace

archive::Target SshPeer::TargetFor(const std::string& key, const std::string& path) const {
  archive::Target t;
  t.Type = "sftp";
  t.Host = host;
  t.Port = port;
  t.Username = user;
  t.Auth.Password = password;
  // The key is the caller's choice instead of Key(), so a test can pin either host key or one that
  // this server does not have.
  t.HostKey = key;
  t.Path = path;
  return t;
}

archive::Target DavPeer::TargetFor(const std::string& path, bool tls) const {
  archive::Target t;
  t.Type = "webdav";
  // The certificate names localhost and 127.0.0.1; the name is checked.
  t.Host = tls ? "localhost" : host;
  t.Port = tls ? tlsPort : port;
  t.TLS = tls;
  t.Username = user;
  t.Auth.Password = password;
  t.Path = path;
  return t;
}

archive::Target S3Peer::TargetFor(const std::string& path) const {
  archive::Target t;
  t.Type = "s3";
  t.Host = host;
  t.Port = port;
  // The target has no S3 fields of its own here: the access key goes in as the user name and the
  // secret as the password.
  t.Username = accessKey;
  t.Auth.Password = secret;
  t.Path = path;
  return t;
}

// The process goes first because a running server could still write into its folder during the
// removal. An empty dir means the peer was dropped before its folder was made, and nothing is
// removed.
PeerProcess::~PeerProcess() {
  TerminateGently(child.get());
  child.reset();
  if (!dir.empty()) (void)base::RemoveAll(dir);
}

// Stops the server before the test user's folder goes; the base then
// removes the server's own files.
SshPeer::~SshPeer() {
  TerminateGently(child.get());
  // Leaves a null child for the base destructor, which then has no process to stop and goes on to
  // remove dir.
  child.reset();
  if (!root.empty()) (void)base::RemoveAll(root);
}

// The system account of the SFTP tests, and a peer with its own folder and
// the test user's writable root.
base::Result<std::unique_ptr<SshPeer>> SshPeerForAccount(std::string_view what) {
  if (base::FindProgram("ssh-keygen").empty()) return base::Failf(Need("ssh-keygen", "openssh-client"));
  std::string account;
  QV_TRY(Run({kPeersDir + "/sftp-user.sh"}, &account));
  // The script has to print exactly two words, the user and the password, separated by one space;
  // other output is refused here instead of failing later as a puzzling login error.
  auto parts = base::Split(base::TrimSpace(account), " ");
  if (parts.size() != 2) return base::Failf("sftp-user.sh printed no account");
  // Made before the folders, so that p owns each one as soon as it exists and an early return
  // below removes them.
  auto p = std::make_unique<SshPeer>();
  p->user = parts[0];
  p->password = parts[1];
  QV_ASSIGN(p->dir, base::MakeTempDir(fmt::format("qv-{}-", what)));
  QV_ASSIGN(p->root, base::MakeTempDir("qv-sftp-root-"));
  p->served = p->root;
  // After login the server works with the rights of the test user, who could not store files in a
  // folder still owned by the account running the tests.
  QV_TRY(ChownTo(p->root, p->user));
  return p;
}

// Trimming drops the line break that ssh-keygen puts at the end of the file, which would otherwise
// become part of the key that clients pin.
base::Result<std::string> KeyLine(const std::string& pubFile) {
  QV_ASSIGN(auto text, base::ReadFile(pubFile));
  return std::string(base::TrimSpace(text));
}

// Serves both OpenSSH peers, which differ only in the program named on the Subsystem line.
base::Result<std::unique_ptr<SshPeer>> StartSshdWith(const std::string& sftpServer) {
  // sshd executes itself again and refuses to run unless it was called by an absolute path, so a
  // bare name would not do here.
  std::string sshd = Located({"/usr/sbin/sshd"});
  if (sshd.empty()) return base::Failf(Need("sshd", "openssh-server"));
  QV_ASSIGN(auto p, SshPeerForAccount("sshd"));
  QV_TRY(base::MkdirAll("/run/sshd", 0755));  // sshd's privilege separation folder
  for (auto [type, file] : {std::pair{"ed25519", "host_ed25519"}, std::pair{"ecdsa", "host_ecdsa"}}) {
    QV_TRY(Run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", p->dir + "/" + file}));
  }
  QV_ASSIGN(p->ed25519Key, KeyLine(p->dir + "/host_ed25519.pub"));
  QV_ASSIGN(p->ecdsaKey, KeyLine(p->dir + "/host_ecdsa.pub"));
  auto child = StartOnFreePorts("sshd", [&]() -> base::Result<Launch> {
    // Stored in the peer at each try, so after a retry p->port is the port of the server that
    // finally answered.
    QV_ASSIGN(p->port, FreeLoopbackPort());
    // AllowUsers and the disabled key and keyboard methods leave password login of the one test
    // user as the way in. MaxStartups 64 lifts sshd's default, which starts dropping connections
    // that have not logged in yet at 10, so tests may open many at once.
    std::string conf = fmt::format(
        "ListenAddress 127.0.0.1:{port}\n"
        "ListenAddress [::1]:{port}\n"
        "HostKey {dir}/host_ed25519\n"
        "HostKey {dir}/host_ecdsa\n"
        "PidFile {dir}/sshd.pid\n"
        "UsePAM no\n"
        "PasswordAuthentication yes\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication no\n"
        "AuthorizedKeysFile none\n"
        "PermitRootLogin no\n"
        "AllowUsers {user}\n"
        "StrictModes no\n"
        "MaxStartups 64\n"
        "MaxSessions 64\n"
        "LogLevel ERROR\n"
        "Subsystem sftp {sftp}\n",
        fmt::arg("port", p->port), fmt::arg("dir", p->dir), fmt::arg("user", p->user), fmt::arg("sftp", sftpServer));
    QV_TRY(base::WriteFileAtomic(p->dir + "/sshd_config", conf, 0600));
    // -D keeps sshd in the foreground, so it stays the process that was started; -e sends its
    // messages to standard error, which StartLogged collects in the log file.
    return Launch{sshd + " -D -e -f " + p->dir + "/sshd_config", p->dir + "/sshd.log", p->port};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

base::Result<std::unique_ptr<SshPeer>> StartSshd() {
  std::string sftpServer = Located({"/usr/lib/openssh/sftp-server", "/usr/libexec/sftp-server"});
  if (sftpServer.empty()) return base::Failf(Need("sftp-server", "openssh-sftp-server"));
  return StartSshdWith(sftpServer);
}

base::Result<std::unique_ptr<SshPeer>> StartSshdGesftp() {
  std::string gesftp = Located({"/usr/libexec/gesftpserver", "/usr/lib/gesftpserver"});
  if (gesftp.empty()) return base::Failf(Need("gesftpserver", "gesftpserver"));
  return StartSshdWith(gesftp);
}

base::Result<std::unique_ptr<SshPeer>> StartProftpdSftp() {
  std::string proftpd = Located({"/usr/sbin/proftpd"});
  if (proftpd.empty()) return base::Failf(Need("proftpd", "proftpd-basic"));
  std::string modules = "/usr/lib/proftpd";
  if (!base::PathExists(modules + "/mod_sftp.so")) return base::Failf(Need("mod_sftp", "proftpd-mod-crypto"));
  QV_ASSIGN(auto p, SshPeerForAccount("proftpd"));
  // mod_sftp reads host keys in the PEM form.
  QV_TRY(Run({"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-C", "", "-f", p->dir + "/host_ecdsa"}));
  // ed25519Key stays empty for this server, which makes Key() fall back to the ECDSA line.
  QV_ASSIGN(p->ecdsaKey, KeyLine(p->dir + "/host_ecdsa.pub"));
  auto child = StartOnFreePorts("proftpd", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    // AuthOrder and the disabled PAM leave the system's own accounts as the source for the
    // password check. RequireValidShell off admits a test user whose shell is not listed in
    // /etc/shells.
    std::string conf = fmt::format(
        "ServerName quorvane\n"
        "ServerType standalone\n"
        "Port {port}\n"
        "DefaultAddress 127.0.0.1\n"
        "SocketBindTight on\n"
        "UseIPv6 off\n"
        "User nobody\nGroup nogroup\n"
        "PidFile {dir}/proftpd.pid\n"
        "ScoreboardFile {dir}/scoreboard\n"
        "DelayTable {dir}/delay\n"
        "WtmpLog off\n"
        "UseReverseDNS off\n"
        "RequireValidShell off\n"
        "AuthOrder mod_auth_unix.c\n"
        "MaxInstances 64\n"
        "TransferLog none\n"
        "SystemLog {dir}/system.log\n"
        "ModulePath {mods}\n"
        "LoadModule mod_sftp.c\n"
        "SFTPEngine on\n"
        "SFTPHostKey {dir}/host_ecdsa\n"
        "SFTPAuthMethods password\n"
        "SFTPLog {dir}/sftp.log\n"
        "<IfModule mod_auth_pam.c>\n  AuthPAM off\n</IfModule>\n"
        "<Limit LOGIN>\n  AllowUser {user}\n  DenyAll\n</Limit>\n"
        // The test user has no home folder to start in.
        "DefaultChdir {root}\n",
        fmt::arg("port", p->port), fmt::arg("dir", p->dir), fmt::arg("user", p->user), fmt::arg("mods", modules),
        fmt::arg("root", p->root));
    QV_TRY(base::WriteFileAtomic(p->dir + "/proftpd.conf", conf, 0600));
    // -n stops proftpd from moving to the background, where the started process would end and the
    // child would no longer stand for the server.
    return Launch{proftpd + " -n -q -c " + p->dir + "/proftpd.conf", p->dir + "/proftpd.log", p->port};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

base::Result<std::unique_ptr<SshPeer>> StartRcloneSftp() {
  std::string rclone = Located({"/usr/bin/rclone"});
  if (rclone.empty()) return base::Failf(Need("rclone", "rclone"));
  if (base::FindProgram("ssh-keygen").empty()) return base::Failf(Need("ssh-keygen", "openssh-client"));
  // No system account is needed: rclone checks the name and password itself and writes files as
  // the user running the tests, so sftp-user.sh is not run and root keeps its owner.
  auto p = std::make_unique<SshPeer>();
  p->user = "rclone-user";
  // Hex digits mean nothing special to the shell, so the password can stand unquoted in the
  // command below.
  p->password = base::RandomHex(12);
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-rclone-"));
  QV_ASSIGN(p->root, base::MakeTempDir("qv-sftp-root-"));
  // The client sees the folder root as "/": a file it stores as /a lies at root + "/a" on disk.
  p->served = "/";
  QV_TRY(Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", p->dir + "/host_ed25519"}));
  QV_ASSIGN(p->ed25519Key, KeyLine(p->dir + "/host_ed25519.pub"));
  // A configuration file of its own, passed with --config, keeps rclone away from the one of the
  // user running the tests.
  QV_TRY(base::WriteFileAtomic(p->dir + "/rclone.conf", "", 0600));
  auto child = StartOnFreePorts("rclone serve sftp", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    return Launch{fmt::format("{} serve sftp {} --config {}/rclone.conf --cache-dir {} --addr 127.0.0.1:{} --user {} "
                              "--pass {} --key {}/host_ed25519",
                              rclone, p->root, p->dir, p->dir, p->port, p->user, p->password, p->dir),
                  p->dir + "/rclone.log", p->port, 30000};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

base::Result<std::unique_ptr<DavPeer>> StartApache() {
  std::string apache = Located({"/usr/sbin/apache2", "/usr/sbin/httpd"});
  std::string modules = "/usr/lib/apache2/modules";
  if (apache.empty() || !base::PathExists(modules + "/mod_dav_fs.so")) return base::Failf(Need("apache2", "apache2"));
  if (base::FindProgram("htpasswd").empty()) return base::Failf(Need("htpasswd", "apache2-utils"));
  if (base::FindProgram("openssl").empty()) return base::Failf(Need("openssl", "openssl"));
  auto p = std::make_unique<DavPeer>();
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-apache-"));
  // A server that has dropped to www-data must be able to pass through dir to reach its files
  // below it.
  QV_TRY(OpenToAll(p->dir));
  p->user = "dav-user";
  p->password = base::RandomHex(12);
  for (auto sub : {"/dav", "/noguard", "/run", "/tls"}) QV_TRY(base::MkdirAll(p->dir + sub, 0755));
  // -b takes the password from the command line instead of asking for it, and -c creates the file.
  QV_TRY(Run({"htpasswd", "-bc", p->dir + "/users", p->user, p->password}));
  QV_TRY(Run({kPeersDir + "/make-test-ca.sh", p->dir + "/tls"}));
  p->caFile = p->dir + "/tls/ca.crt";
  // Apache started by root serves as www-data, which must own what it writes.
  std::string userLines;
  // Only root can switch users. Otherwise Apache keeps running as the test's own user, who already
  // owns these folders, and the User and Group lines are left out.
  if (RunningAsRoot()) {
    userLines = "User www-data\nGroup www-data\n";
    for (auto sub : {"/dav", "/noguard", "/run"}) QV_TRY(ChownTo(p->dir + sub, "www-data"));
    QV_TRY(ChownTo(p->dir + "/users", "www-data"));
  }
  auto child = StartOnFreePorts("apache", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    QV_ASSIGN(p->tlsPort, FreeLoopbackPort());
    // The aliases, the login and the DAV folders stand outside the virtual host, which inherits
    // them, so the HTTPS port serves the same content as the plain one. The worker limits belong
    // together: 2 processes with 32 threads each give the 64 of MaxRequestWorkers, and raising
    // that alone would have no effect.
    std::string conf = fmt::format(
        "ServerRoot {dir}\n"
        "DefaultRuntimeDir {dir}/run\n"
        "PidFile {dir}/run/httpd.pid\n"
        "Listen 127.0.0.1:{port}\n"
        "Listen [::1]:{port}\n"
        "Listen 127.0.0.1:{tlsport}\n"
        "{users}"
        "ServerName localhost\n"
        "ErrorLog {dir}/error.log\n"
        "LogLevel warn\n"
        "LogFormat \"%r\" requestline\n"
        "CustomLog {dir}/run/requests.log requestline\n"
        "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
        "LoadModule mpm_event_module {mods}/mod_mpm_event.so\n"
        "LoadModule authz_core_module {mods}/mod_authz_core.so\n"
        "LoadModule authn_core_module {mods}/mod_authn_core.so\n"
        "LoadModule authn_file_module {mods}/mod_authn_file.so\n"
        "LoadModule auth_basic_module {mods}/mod_auth_basic.so\n"
        "LoadModule authz_user_module {mods}/mod_authz_user.so\n"
        "LoadModule alias_module {mods}/mod_alias.so\n"
        "LoadModule headers_module {mods}/mod_headers.so\n"
        "LoadModule dav_module {mods}/mod_dav.so\n"
        "LoadModule dav_fs_module {mods}/mod_dav_fs.so\n"
        "LoadModule ssl_module {mods}/mod_ssl.so\n"
        "DavLockDB {dir}/run/lockdb\n"
        "DocumentRoot {dir}/dav\n"
        "Alias /dav {dir}/dav\n"
        "Alias /noguard {dir}/noguard\n"
        "<Directory />\n  AllowOverride None\n</Directory>\n"
        "<Directory {dir}/dav>\n"
        "  Dav On\n  AuthType Basic\n  AuthName quorvane\n  AuthUserFile {dir}/users\n  Require valid-user\n"
        "</Directory>\n"
        "<Directory {dir}/noguard>\n"
        "  Dav On\n  AuthType Basic\n  AuthName quorvane\n  AuthUserFile {dir}/users\n  Require valid-user\n"
        "  RequestHeader unset If-None-Match\n"
        "</Directory>\n"
        "<VirtualHost 127.0.0.1:{tlsport}>\n"
        "  SSLEngine on\n  SSLCertificateFile {dir}/tls/server.crt\n  SSLCertificateKeyFile {dir}/tls/server.key\n"
        "</VirtualHost>\n",
        fmt::arg("dir", p->dir), fmt::arg("port", p->port), fmt::arg("tlsport", p->tlsPort),
        fmt::arg("users", userLines), fmt::arg("mods", modules));
    QV_TRY(base::WriteFileAtomic(p->dir + "/httpd.conf", conf, 0644));
    // -DFOREGROUND keeps Apache's parent process as the started child. The port given here is the
    // HTTPS one, so that is what the start waits for.
    return Launch{apache + " -f " + p->dir + "/httpd.conf -DFOREGROUND", p->dir + "/stdout.log", p->tlsPort};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  // The start waited for the HTTPS port, so the plain one is checked here. p already owns the
  // child, so a failure now stops the server and removes its folder.
  QV_TRY(WaitForPort(p->port, 30000, p->child.get()));
  return p;
}

// A WebDAV peer's folders and its user, for servers with an htpasswd file.
base::Result<std::unique_ptr<DavPeer>> DavPeerWithUser(std::string_view what, const std::string& owner) {
  if (base::FindProgram("htpasswd").empty()) return base::Failf(Need("htpasswd", "apache2-utils"));
  auto p = std::make_unique<DavPeer>();
  QV_ASSIGN(p->dir, base::MakeTempDir(fmt::format("qv-{}-", what)));
  QV_TRY(OpenToAll(p->dir));
  p->user = "dav-user";
  p->password = base::RandomHex(12);
  for (auto sub : {"/dav", "/tmp"}) QV_TRY(base::MkdirAll(p->dir + sub, 0755));
  QV_TRY(Run({"htpasswd", "-bc", p->dir + "/users", p->user, p->password}));
  if (RunningAsRoot()) {
    // "/users" is the password file, handed over with the two folders because the server reads it
    // at logins, after giving up root. It exists only once htpasswd has run.
    for (auto sub : {"/dav", "/tmp", "/users"}) QV_TRY(ChownTo(p->dir + sub, owner));
  }
  return p;
}

base::Result<std::unique_ptr<DavPeer>> StartLighttpd() {
  std::string lighttpd = Located({"/usr/sbin/lighttpd"});
  std::string modules = "/usr/lib/lighttpd";
  if (lighttpd.empty()) return base::Failf(Need("lighttpd", "lighttpd"));
  if (!base::PathExists(modules + "/mod_webdav.so")) return base::Failf(Need("mod_webdav", "lighttpd-mod-webdav"));
  QV_ASSIGN(auto p, DavPeerWithUser("lighttpd", "www-data"));
  // The text ends in a line break because the template puts {users} right before the next setting;
  // without root it is empty and the template still reads correctly.
  std::string userLines = RunningAsRoot() ? "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n" : "";
  auto child = StartOnFreePorts("lighttpd", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    // fmt turns doubled braces into single ones, so the block for /dav comes out in lighttpd's own
    // syntax. The document root is dir itself, which maps /dav/a to dir/dav/a. The request limit
    // of 16384 KiB is 16 MiB, so a body of 17 MiB is refused.
    std::string conf = fmt::format(
        "server.document-root = \"{dir}\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = {port}\n"
        "{users}"
        "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
        "server.errorlog = \"{dir}/tmp/error.log\"\n"
        "server.upload-dirs = (\"{dir}/tmp\")\n"
        // In KiB: a bound that a test can exceed to see a PUT refused.
        "server.max-request-size = 16384\n"
        "auth.backend = \"htpasswd\"\n"
        "auth.backend.htpasswd.userfile = \"{dir}/users\"\n"
        "auth.require = (\"/dav/\" => (\"method\" => \"basic\", \"realm\" => \"quorvane\", "
        "\"require\" => \"valid-user\"))\n"
        "$HTTP[\"url\"] =~ \"^/dav($|/)\" {{\n"
        "  webdav.activate = \"enable\"\n"
        "  webdav.is-readonly = \"disable\"\n"
        "  webdav.sqlite-db-name = \"{dir}/tmp/locks.db\"\n"
        "}}\n",
        fmt::arg("dir", p->dir), fmt::arg("port", p->port), fmt::arg("users", userLines));
    QV_TRY(base::WriteFileAtomic(p->dir + "/lighttpd.conf", conf, 0644));
    return Launch{lighttpd + " -D -f " + p->dir + "/lighttpd.conf", p->dir + "/stdout.log", p->port};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

base::Result<std::unique_ptr<DavPeer>> StartNginx() {
  std::string nginx = Located({"/usr/sbin/nginx"});
  std::string davExt = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
  if (nginx.empty()) return base::Failf(Need("nginx", "nginx"));
  if (!base::PathExists(davExt)) return base::Failf(Need("the dav-ext module", "libnginx-mod-http-dav-ext"));
  QV_ASSIGN(auto p, DavPeerWithUser("nginx", "www-data"));
  std::string userLine = RunningAsRoot() ? "user www-data;\n" : "";
  auto child = StartOnFreePorts("nginx", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    // Size 0 turns off nginx's check of the body length, whose default of 1 MiB would refuse
    // larger uploads. The temporary paths lie below dir/tmp, made by DavPeerWithUser, since the
    // built-in ones are usually system folders that an ordinary user cannot write.
    // create_full_put_path makes missing parent folders on a PUT.
    std::string conf = fmt::format(
        "load_module {ext};\n"
        "{user}"
        "daemon off;\nworker_processes 1;\n"
        "pid {dir}/nginx.pid;\n"
        "error_log {dir}/error.log warn;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {dir}/tmp/body;\n"
        "  proxy_temp_path {dir}/tmp/proxy;\n  fastcgi_temp_path {dir}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {dir}/tmp/uwsgi;\n  scgi_temp_path {dir}/tmp/scgi;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port};\n"
        "    root {dir};\n"
        "    client_max_body_size 0;\n"
        "    location /dav/ {{\n"
        "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
        "      dav_ext_methods PROPFIND OPTIONS;\n"
        "      create_full_put_path on;\n"
        "      auth_basic quorvane;\n"
        "      auth_basic_user_file {dir}/users;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        fmt::arg("ext", davExt), fmt::arg("user", userLine), fmt::arg("dir", p->dir), fmt::arg("port", p->port));
    QV_TRY(base::WriteFileAtomic(p->dir + "/nginx.conf", conf, 0644));
    // -e names the log for messages from before the configuration is read, which would otherwise
    // go to the built-in path. The line "daemon off" in the configuration keeps nginx as the
    // started process.
    return Launch{fmt::format("{} -p {} -c {}/nginx.conf -e {}/error.log", nginx, p->dir, p->dir, p->dir),
                  p->dir + "/stdout.log", p->port};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

base::Result<std::unique_ptr<S3Peer>> StartS3(const std::string& host) {
  std::string moto = base::FindProgram("moto_server");
  std::string python = base::FindProgram("python3");
  if (moto.empty() || python.empty()) {
    return base::Failf(
        "moto_server is missing: the S3 peer needs moto's server (the Python package moto with its server "
        "extra, on this kind of machine's image)");
  }
  if (base::FindProgram("curl").empty()) return base::Failf(Need("curl", "curl"));
  auto p = std::make_unique<S3Peer>();
  p->host = host;
  // Makes the start wait on [::1], because a server bound to that address does not answer on
  // 127.0.0.1.
  const bool v6 = host == "::1";
  const std::string origin = v6 ? "[::1]" : host;
  p->secret = base::RandomHex(20);
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-s3-"));
  auto child = StartOnFreePorts("moto_server", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    return Launch{fmt::format("{} {}/tests/peers/moto_serial.py {} {}", python, QUORVANE_SOURCE_DIR, host, p->port),
                  p->dir + "/moto.log", p->port, 30000, v6};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  // The bucket; the server takes this first request without a signature.
  std::string code;
  // Without -f, curl exits with 0 even when the server answers with an HTTP error, so Run would
  // not notice a refused bucket. -w prints the status code and -o drops the body, leaving just the
  // code to compare.
  QV_TRY(Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
              fmt::format("http://{}:{}/{}", origin, p->port, p->bucket)},
             &code));
  if (code != "200") return base::Failf("the S3 peer did not make its bucket: HTTP " + code);
  return p;
}

base::Result<std::unique_ptr<S3Peer>> StartS3rver() {
  const std::string bin = std::string(QUORVANE_SOURCE_DIR) + "/tests/peers/node_modules/.bin/s3rver";
  std::string node = base::FindProgram("node");
  if (node.empty() || !base::PathExists(bin)) {
    return base::Failf("s3rver is missing: run tools/install-deps.sh, which installs tests/peers/package-lock.json "
                       "with npm (Debian's nodejs and npm)");
  }
  auto p = std::make_unique<S3Peer>();
  // Replaces the default access key of S3Peer, so that TargetFor hands out the pair this server
  // knows.
  p->accessKey = "S3RVER";
  p->secret = "S3RVER";
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-s3rver-"));
  QV_TRY(base::MkdirAll(p->dir + "/data", 0700));
  auto child = StartOnFreePorts("s3rver", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    // --configure-bucket makes the bucket while the server starts, so no request has to follow as
    // in StartS3. --no-vhost-buckets has the bucket read from the URL path and not from the host
    // name.
    return Launch{fmt::format("{} {} -d {}/data -a 127.0.0.1 -p {} --silent --no-vhost-buckets --configure-bucket {}",
                              node, bin, p->dir, p->port, p->bucket),
                  p->dir + "/s3rver.log", p->port, 30000};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  return p;
}

}  // namespace quorvane::testing
