#include "tests/peers/peers.h"

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace quorvane::testing {

void TerminateGently(base::Child* child);

namespace {

const std::string kPeersDir = QUORVANE_SOURCE_DIR "/tests/peers";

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

std::string Located(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.find('/') != std::string::npos ? base::PathExists(c) : !base::FindProgram(c).empty()) return c;
  }
  return "";
}

// Starts a server through sh so its output lands in a log file, and waits
// for its port.
base::Result<std::unique_ptr<base::Child>> StartLogged(const std::string& cmd, const std::string& log, int port,
                                                       int timeoutMillis) {
  base::ProcessOptions opts;
  opts.in = base::Stdio::Null;
  opts.out = base::Stdio::Null;
  opts.err = base::Stdio::Null;
  QV_ASSIGN(auto child, base::Child::Start({"/bin/sh", "-c", "exec " + cmd + " >>" + log + " 2>&1"}, opts));
  if (auto up = WaitForPort(port, timeoutMillis, child.get()); !up) {
    auto text = base::ReadFile(log);
    return base::Fail(up.error().Wrap(text ? std::string(base::TrimSpace(*text)) : "no log"));
  }
  return child;
}

// How to start a server once its ports are chosen.
struct Launch {
  std::string cmd, log;
  int port = 0;  // the port that answers when it is up
  int timeoutMillis = 10000;
};

// Starts a server on freshly chosen ports; a few tries cover a port taken
// by someone else between choosing and binding.
base::Result<std::unique_ptr<base::Child>> StartOnFreePorts(std::string_view what,
                                                            const std::function<base::Result<Launch>()>& prepare) {
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN(auto l, prepare());
    auto child = StartLogged(l.cmd, l.log, l.port, l.timeoutMillis);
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
  t.Username = accessKey;
  t.Auth.Password = secret;
  t.Path = path;
  return t;
}

PeerProcess::~PeerProcess() {
  TerminateGently(child.get());
  child.reset();
  if (!dir.empty()) (void)base::RemoveAll(dir);
}

// Stops the server before the test user's folder goes; the base then
// removes the server's own files.
SshPeer::~SshPeer() {
  TerminateGently(child.get());
  child.reset();
  if (!root.empty()) (void)base::RemoveAll(root);
}

base::Result<std::unique_ptr<SshPeer>> StartSshd() {
  std::string sshd = Located({"/usr/sbin/sshd"});
  if (sshd.empty()) return base::Failf(Need("sshd", "openssh-server"));
  std::string sftpServer = Located({"/usr/lib/openssh/sftp-server", "/usr/libexec/sftp-server"});
  if (sftpServer.empty()) return base::Failf(Need("sftp-server", "openssh-sftp-server"));
  if (base::FindProgram("ssh-keygen").empty()) return base::Failf(Need("ssh-keygen", "openssh-client"));
  std::string account;
  QV_TRY(Run({kPeersDir + "/sftp-user.sh"}, &account));
  auto parts = base::Split(base::TrimSpace(account), " ");
  if (parts.size() != 2) return base::Failf("sftp-user.sh printed no account");

  auto p = std::make_unique<SshPeer>();
  p->user = parts[0];
  p->password = parts[1];
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-sshd-"));
  QV_ASSIGN(p->root, base::MakeTempDir("qv-sftp-root-"));
  QV_TRY(ChownTo(p->root, p->user));
  QV_TRY(base::MkdirAll("/run/sshd", 0755));  // sshd's privilege separation folder
  for (auto [type, file] : {std::pair{"ed25519", "host_ed25519"}, std::pair{"ecdsa", "host_ecdsa"}}) {
    QV_TRY(Run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", p->dir + "/" + file}));
  }
  QV_ASSIGN(auto ed, base::ReadFile(p->dir + "/host_ed25519.pub"));
  QV_ASSIGN(auto ec, base::ReadFile(p->dir + "/host_ecdsa.pub"));
  p->ed25519Key = std::string(base::TrimSpace(ed));
  p->ecdsaKey = std::string(base::TrimSpace(ec));
  auto child = StartOnFreePorts("sshd", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    std::string conf = fmt::format(
        "ListenAddress 127.0.0.1:{port}\n"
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
    return Launch{sshd + " -D -e -f " + p->dir + "/sshd_config", p->dir + "/sshd.log", p->port};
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
  QV_TRY(OpenToAll(p->dir));
  p->user = "dav-user";
  p->password = base::RandomHex(12);
  for (auto sub : {"/dav", "/noguard", "/run", "/tls"}) QV_TRY(base::MkdirAll(p->dir + sub, 0755));
  QV_TRY(Run({"htpasswd", "-bc", p->dir + "/users", p->user, p->password}));
  QV_TRY(Run({kPeersDir + "/make-test-ca.sh", p->dir + "/tls"}));
  p->caFile = p->dir + "/tls/ca.crt";
  // Apache started by root serves as www-data, which must own what it writes.
  std::string userLines;
  if (RunningAsRoot()) {
    userLines = "User www-data\nGroup www-data\n";
    for (auto sub : {"/dav", "/noguard", "/run"}) QV_TRY(ChownTo(p->dir + sub, "www-data"));
    QV_TRY(ChownTo(p->dir + "/users", "www-data"));
  }
  auto child = StartOnFreePorts("apache", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    QV_ASSIGN(p->tlsPort, FreeLoopbackPort());
    std::string conf = fmt::format(
        "ServerRoot {dir}\n"
        "DefaultRuntimeDir {dir}/run\n"
        "PidFile {dir}/run/httpd.pid\n"
        "Listen 127.0.0.1:{port}\n"
        "Listen 127.0.0.1:{tlsport}\n"
        "{users}"
        "ServerName localhost\n"
        "ErrorLog {dir}/error.log\n"
        "LogLevel warn\n"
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
    return Launch{apache + " -f " + p->dir + "/httpd.conf -DFOREGROUND", p->dir + "/stdout.log", p->tlsPort};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  QV_TRY(WaitForPort(p->port, 5000, p->child.get()));
  return p;
}

base::Result<std::unique_ptr<S3Peer>> StartS3() {
  std::string moto = base::FindProgram("moto_server");
  std::string python = base::FindProgram("python3");
  if (moto.empty() || python.empty()) {
    return base::Failf(
        "moto_server is missing: the S3 peer needs moto's server (the Python package moto with its server "
        "extra, on this kind of machine's image)");
  }
  if (base::FindProgram("curl").empty()) return base::Failf(Need("curl", "curl"));
  auto p = std::make_unique<S3Peer>();
  p->secret = base::RandomHex(20);
  QV_ASSIGN(p->dir, base::MakeTempDir("qv-s3-"));
  auto child = StartOnFreePorts("moto_server", [&]() -> base::Result<Launch> {
    QV_ASSIGN(p->port, FreeLoopbackPort());
    return Launch{fmt::format("{} {}/tests/peers/moto_serial.py 127.0.0.1 {}", python, QUORVANE_SOURCE_DIR, p->port),
                  p->dir + "/moto.log", p->port, 30000};
  });
  QV_TRY(child);
  p->child = std::move(*child);
  // The bucket; the server takes this first request without a signature.
  std::string code;
  QV_TRY(Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
              fmt::format("http://127.0.0.1:{}/{}", p->port, p->bucket)},
             &code));
  if (code != "200") return base::Failf("the S3 peer did not make its bucket: HTTP " + code);
  return p;
}

}  // namespace quorvane::testing
