#include "internal/archive/sftp_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "internal/archive/net.h"
#include "internal/archive/sigv4.h"
#include "internal/base/byteorder.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace quorvane::archive {
namespace {

std::once_flag sshInit;

constexpr size_t kReadPiece = 128 << 10;
// Most bytes of a write handed to the library at once. It sends every byte
// it is given as requests before it waits for an answer, each request a
// copy of its bytes: a whole pack given at once would be copied whole and
// held twice. This window keeps enough requests on the way (more than
// OpenSSH's own client keeps) while holding and copying only the window.
constexpr size_t kWriteWindow = 4 << 20;

// Tokens of an authorized-keys line; quoted parts of options stay whole.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The host-key algorithms that a key of this type signs with.
std::string AlgorithmsFor(const std::string& type) {
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return type;
}

std::string SessionError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  return msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "ssh: unknown failure";
}

// One SSH connection; the socket and session go together.
class SshConn {
 public:
  ~SshConn() {
    if (session) {
      libssh2_session_disconnect(session, "closing");
      libssh2_session_free(session);
    }
    CloseSocket(fd);
  }
  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  std::mutex mu;  // one libssh2 call on the session at a time
  // Set once the full client's SFTP layer is shut down (under mu): its open
  // files are gone with it.
  bool sftpClosed = false;
  // Files of the full client still open, closed with the SFTP layer.
  std::set<LIBSSH2_SFTP_HANDLE*> handles;
  // Their number, readable without waiting for mu.
  std::atomic<int> openFiles{0};
};

// The SSH channel of the "sftp" subsystem for the minimal client.
class SshChannel : public SftpChannel {
 public:
  SshChannel(std::shared_ptr<SshConn> c, LIBSSH2_CHANNEL* ch, std::chrono::seconds keepalive)
      : c_(std::move(c)), ch_(ch), keepalive_(keepalive) {}
  ~SshChannel() override { Close(); }

  base::Status Write(std::span<const uint8_t> data, Deadline deadline) override {
    std::lock_guard lock(c_->mu);
    while (!data.empty()) {
      if (!ch_) return base::Failf("sftp: the channel is closed");
      ssize_t n = libssh2_channel_write(ch_, reinterpret_cast<const char*>(data.data()), data.size());
      if (n == LIBSSH2_ERROR_EAGAIN) {
        QV_TRY(wait(deadline));
        continue;
      }
      if (n < 0) return base::Failf("sftp: " + SessionError(c_->session));
      data = data.subspan(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Status ReadFull(std::span<uint8_t> buf, Deadline deadline) override {
    std::lock_guard lock(c_->mu);
    while (!buf.empty()) {
      if (!ch_) return base::Failf("sftp: the channel is closed");
      ssize_t n = libssh2_channel_read(ch_, reinterpret_cast<char*>(buf.data()), buf.size());
      if (n == LIBSSH2_ERROR_EAGAIN) {
        QV_TRY(wait(deadline));
        continue;
      }
      if (n < 0) return base::Failf("sftp: " + SessionError(c_->session));
      if (n == 0) {
        if (libssh2_channel_eof(ch_)) return base::Failf("sftp: the connection ended");
        QV_TRY(wait(deadline));
        continue;
      }
      buf = buf.subspan(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  void Close() override {
    std::lock_guard lock(c_->mu);
    if (!ch_) return;
    // Closing must not hang on a dead server: give it a short while. The
    // session may carry the full client too, so its mode comes back after.
    int blocking = libssh2_session_get_blocking(c_->session);
    long timeout = libssh2_session_get_timeout(c_->session);
    libssh2_session_set_blocking(c_->session, 1);
    libssh2_session_set_timeout(c_->session, 2000);
    libssh2_channel_send_eof(ch_);
    libssh2_channel_close(ch_);
    libssh2_channel_free(ch_);
    libssh2_session_set_timeout(c_->session, timeout);
    libssh2_session_set_blocking(c_->session, blocking);
    ch_ = nullptr;
  }

 private:
  // Waits for the socket in the direction libssh2 needs, sending keepalives
  // meanwhile, until the request's deadline.
  base::Status wait(Deadline deadline) {
    for (;;) {
      const Deadline now = base::BootClock().Now();
      if (now >= deadline) return base::Failf("sftp: the server did not answer in time");
      int next = 0;
      libssh2_keepalive_send(c_->session, &next);
      auto slice = std::min<Deadline>(deadline, now + std::chrono::seconds(next > 0 ? next : keepalive_.count()));
      int dir = libssh2_session_block_directions(c_->session);
      if (WaitSocket(c_->fd, dir & LIBSSH2_SESSION_BLOCK_INBOUND, dir & LIBSSH2_SESSION_BLOCK_OUTBOUND, slice)) {
        return base::Ok();
      }
    }
  }

  std::shared_ptr<SshConn> c_;
  LIBSSH2_CHANNEL* ch_;
  std::chrono::seconds keepalive_;
};

base::Error SftpError(SshConn& c, LIBSSH2_SFTP* sftp, const std::string& op, const std::string& path) {
  unsigned long code = libssh2_sftp_last_error(sftp);
  if (libssh2_session_last_errno(c.session) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    if (code == LIBSSH2_FX_NO_SUCH_FILE || code == LIBSSH2_FX_NO_SUCH_PATH) {
      return PathError(op, path, base::ErrNotExist);
    }
    if (code == LIBSSH2_FX_PERMISSION_DENIED) return PathError(op, path, base::ErrPermission);
    if (code == LIBSSH2_FX_FILE_ALREADY_EXISTS) return PathError(op, path, base::ErrExist);
    return base::Error::New(op + " " + path + ": sftp status " + std::to_string(code));
  }
  return base::Error::New(op + " " + path + ": " + SessionError(c.session));
}

FileInfo InfoOf(const LIBSSH2_SFTP_ATTRIBUTES& a, std::string name) {
  FileInfo fi;
  fi.Name = std::move(name);
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) fi.Size = static_cast<int64_t>(a.filesize);
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) fi.IsDir = LIBSSH2_SFTP_S_ISDIR(a.permissions);
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) fi.ModTime = base::FromUnixSeconds(static_cast<int64_t>(a.mtime));
  return MakeInfo(fi.Name, fi.Size, fi.ModTime, fi.IsDir);
}

std::string BaseOf(const std::string& p) {
  std::string_view v = p;
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return ".";
  if (v == "/") return "/";
  auto k = v.rfind('/');
  return std::string(k == std::string_view::npos ? v : v.substr(k + 1));
}

class PkgFile : public ReadCloser, public OffsetReader, public WriteCloser {
 public:
  PkgFile(std::shared_ptr<SshConn> c, LIBSSH2_SFTP* sftp, LIBSSH2_SFTP_HANDLE* h, std::string path, bool writing)
      : c_(std::move(c)), sftp_(sftp), h_(h), path_(std::move(path)), writing_(writing) {
    std::lock_guard lock(c_->mu);
    c_->handles.insert(h_);
    c_->openFiles++;
  }
  // A new file dropped before Close broke off and is removed.
  ~PkgFile() override {
    if (h_) (void)finish(true);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    auto r = ReadSome(buf, off_);
    off_ += static_cast<int64_t>(r.n);
    if (r.n > 0 && r.err && r.err->IsExactly(ErrEOF)) r.err.reset();
    return r;
  }

  IoResult ReadSome(std::span<uint8_t> buf, int64_t off) const override {
    std::lock_guard lock(c_->mu);
    if (!h_ || c_->sftpClosed) return {0, base::Error::New("sftp: the file is closed")};
    libssh2_sftp_seek64(h_, static_cast<libssh2_uint64_t>(off));
    size_t done = 0;
    while (done < buf.size()) {
      // The library reads ahead a few times what each call asks for, and a
      // seek throws that away: modest pieces keep the waste small.
      size_t piece = std::min<size_t>(buf.size() - done, kReadPiece);
      ssize_t n = libssh2_sftp_read(h_, reinterpret_cast<char*>(buf.data() + done), piece);
      if (n < 0) return {done, SftpError(*c_, sftp_, "read", path_)};
      if (n == 0) return {done, base::Error(ErrEOF)};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(c_->mu);
    if (!h_ || c_->sftpClosed) return {0, base::Error::New("sftp: the file is closed")};
    size_t done = 0;
    while (done < data.size()) {
      // Called again with the bytes after the acknowledged ones, the library
      // sends only those of the window it has not sent yet.
      ssize_t n = libssh2_sftp_write(h_, reinterpret_cast<const char*>(data.data() + done),
                                     std::min(data.size() - done, kWriteWindow));
      if (n < 0) {
        failed_ = true;
        return {done, SftpError(*c_, sftp_, "write", path_)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

  base::Status Close() override {
    if (!h_) return base::Ok();
    return finish(failed_);
  }

 private:
  base::Status finish(bool discard) {
    c_->openFiles--;
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) {
      h_ = nullptr;
      return base::Failf("sftp " + path_ + ": the connection is closed");
    }
    c_->handles.erase(h_);
    int rc = libssh2_sftp_close_handle(h_);
    h_ = nullptr;
    base::Status st = base::Ok();
    if (rc != 0) st = base::Fail(SftpError(*c_, sftp_, "close", path_));
    if (writing_ && (discard || !st)) {
      libssh2_sftp_unlink_ex(sftp_, path_.data(), static_cast<unsigned>(path_.size()));
      if (st) return base::Failf("sftp " + path_ + ": the write failed; the file was removed");
    }
    return st;
  }

  std::shared_ptr<SshConn> c_;
  LIBSSH2_SFTP* sftp_;
  LIBSSH2_SFTP_HANDLE* h_;
  std::string path_;
  bool writing_;
  bool failed_ = false;
  int64_t off_ = 0;
};

// The SSH library's own SFTP client, one call at a time on the session; it
// pipelines the requests of large reads and writes itself.
class PkgSftp : public SftpConn {
 public:
  PkgSftp(std::shared_ptr<SshConn> c, LIBSSH2_SFTP* sftp, MiniSftpOptions mini)
      : c_(std::move(c)), sftp_(sftp), mini_(mini) {}
  ~PkgSftp() override { (void)Close(); }

  base::Status Close() override {
    {
      std::lock_guard g(auxMu_);
      auxClosed_ = true;
      if (aux_) (void)aux_->Close();
    }
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Ok();
    for (auto* h : c_->handles) libssh2_sftp_close_handle(h);
    c_->handles.clear();
    if (sftp_) libssh2_sftp_shutdown(sftp_);
    sftp_ = nullptr;
    c_->sftpClosed = true;
    return base::Ok();
  }

  base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) override {
    QV_ASSIGN(auto h, open(path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0644, LIBSSH2_SFTP_OPENFILE));
    return std::unique_ptr<WriteCloser>(new PkgFile(c_, sftp_, h, path, true));
  }

  base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) override {
    QV_ASSIGN(auto h, open(path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
    return std::unique_ptr<ReadCloser>(new PkgFile(c_, sftp_, h, path, false));
  }

  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    QV_ASSIGN(auto h, open(path, 0, 0, LIBSSH2_SFTP_OPENDIR));
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    std::vector<FileInfo> out;
    char name[1024], longentry[1024];
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES a{};
      int n = libssh2_sftp_readdir_ex(h, name, sizeof name, longentry, sizeof longentry, &a);
      if (n == 0) break;
      if (n < 0) {
        auto err = SftpError(*c_, sftp_, "readdir", path);
        libssh2_sftp_close_handle(h);
        return base::Fail(err);
      }
      std::string nm = BaseOf(std::string(name, static_cast<size_t>(n)));
      if (nm == "." || nm == ".." || nm == "/") continue;
      if (out.size() >= kMaxListEntries) {
        libssh2_sftp_close_handle(h);
        return base::Fail(TooManyEntries("sftp " + path));
      }
      out.push_back(InfoOf(a, nm));
    }
    libssh2_sftp_close_handle(h);
    return out;
  }

  base::Status Remove(const std::string& path) override {
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    if (libssh2_sftp_unlink_ex(sftp_, path.data(), static_cast<unsigned>(path.size())) != 0) {
      return base::Fail(SftpError(*c_, sftp_, "remove", path));
    }
    return base::Ok();
  }

  base::Status RemoveDirectory(const std::string& path) override {
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    if (libssh2_sftp_rmdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size())) != 0) {
      return base::Fail(SftpError(*c_, sftp_, "rmdir", path));
    }
    return base::Ok();
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    LIBSSH2_SFTP_ATTRIBUTES a{};
    if (libssh2_sftp_stat_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT, &a) != 0) {
      return base::Fail(SftpError(*c_, sftp_, "stat", path));
    }
    return InfoOf(a, BaseOf(path));
  }

  base::Status Mkdir(const std::string& path) override {
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    if (libssh2_sftp_mkdir_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), 0755) != 0) {
      return base::Fail(SftpError(*c_, sftp_, "mkdir", path));
    }
    return base::Ok();
  }

  // The library speaks no SFTP extensions: our own client on a second
  // channel of the same connection asks for them.
  bool HasHardlink() override {
    auto a = aux();
    return a && (*a)->HasHardlink();
  }
  base::Status Hardlink(const std::string& from, const std::string& to) override {
    QV_ASSIGN(auto* a, aux());
    return a->Hardlink(from, to);
  }

  int OpenFiles() const { return c_->openFiles; }

 private:
  base::Result<MiniSftp*> aux() {
    std::lock_guard g(auxMu_);
    if (aux_) return aux_.get();
    if (auxClosed_) return base::Failf("sftp: the connection is closed");
    if (auxFailed_) return base::Fail(*auxFailed_);
    LIBSSH2_CHANNEL* ch = nullptr;
    {
      std::lock_guard lock(c_->mu);
      if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
      ch = libssh2_channel_open_session(c_->session);
      if (ch && libssh2_channel_subsystem(ch, "sftp") != 0) {
        libssh2_channel_free(ch);
        ch = nullptr;
      }
      if (!ch) auxFailed_ = base::Error::New("sftp: no second channel: " + SessionError(c_->session));
    }
    if (!ch) return base::Fail(*auxFailed_);
    auto started = MiniSftp::Start(std::make_unique<SshChannel>(c_, ch, std::chrono::seconds(15)), mini_);
    if (!started) {
      auxFailed_ = started.error();
      return base::Fail(*auxFailed_);
    }
    aux_ = std::move(*started);
    return aux_.get();
  }

  base::Result<LIBSSH2_SFTP_HANDLE*> open(const std::string& path, unsigned long flags, long mode, int type) {
    std::lock_guard lock(c_->mu);
    if (c_->sftpClosed) return base::Failf("sftp: the connection is closed");
    auto* h = libssh2_sftp_open_ex(sftp_, path.data(), static_cast<unsigned>(path.size()), flags, mode, type);
    if (!h) return base::Fail(SftpError(*c_, sftp_, "open", path));
    return h;
  }
  std::shared_ptr<SshConn> c_;
  LIBSSH2_SFTP* sftp_;
  MiniSftpOptions mini_;
  std::mutex auxMu_;  // guards the second channel's client and its state
  std::unique_ptr<MiniSftp> aux_;
  std::optional<base::Error> auxFailed_;
  bool auxClosed_ = false;
};

// The library's client on a few SSH connections: each call holds its
// connection for its whole transfer, so tasks sharing one would wait for
// each other. A call goes to the connection least in use (calls under way
// and files open); a new connection opens only when every open one is in
// use, up to the bound, each with the same host-key check. When one cannot
// open, the ones open already carry on.
class PooledSftp : public SftpConn {
 public:
  using Dial = std::function<base::Result<std::unique_ptr<PkgSftp>>()>;
  PooledSftp(std::unique_ptr<PkgSftp> first, Dial dial, size_t most, std::chrono::milliseconds redialPause)
      : dial_(std::move(dial)), most_(std::max<size_t>(most, 1)), redialPause_(redialPause) {
    conns_.push_back(std::make_unique<Slot>(std::move(first)));
  }

  base::Status Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& c : conns_) (void)c->conn->Close();
    return base::Ok();
  }
  base::Result<std::unique_ptr<WriteCloser>> Create(const std::string& path) override {
    Lease l = pick();
    return l->Create(path);
  }
  base::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) override {
    Lease l = pick();
    return l->Open(path);
  }
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    Lease l = pick();
    return l->ReadDir(path);
  }
  base::Status Remove(const std::string& path) override {
    Lease l = pick();
    return l->Remove(path);
  }
  base::Status RemoveDirectory(const std::string& path) override {
    Lease l = pick();
    return l->RemoveDirectory(path);
  }
  base::Result<FileInfo> Stat(const std::string& path) override {
    Lease l = pick();
    return l->Stat(path);
  }
  base::Status Mkdir(const std::string& path) override {
    Lease l = pick();
    return l->Mkdir(path);
  }
  bool HasHardlink() override {
    Lease l = pick();
    return l->HasHardlink();
  }
  base::Status Hardlink(const std::string& from, const std::string& to) override {
    Lease l = pick();
    return l->Hardlink(from, to);
  }

 private:
  struct Slot {
    explicit Slot(std::unique_ptr<PkgSftp> c) : conn(std::move(c)) {}
    std::unique_ptr<PkgSftp> conn;
    std::atomic<int> calls{0};  // under way through the pool
    int Use() const { return calls + conn->OpenFiles(); }
  };
  // One call's hold on its connection.
  class Lease {
   public:
    explicit Lease(Slot& s) : s_(s) {}
    ~Lease() { s_.calls--; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PkgSftp* operator->() const { return s_.conn.get(); }

   private:
    Slot& s_;
  };

  // Connections are never dropped before the pool goes, so the one handed
  // out stays valid; after Close every one fails its calls.
  // A new connection is dialled outside the lock, so calls on the open
  // ones go on meanwhile. Tasks that arrive together each dial their own,
  // a few at a time (servers start refusing many logins under way at
  // once), so they do not pile onto the one connection open. After a
  // failed dial the pool waits a pause before it tries again and carries on
  // with what it has.
  Lease pick() {
    std::unique_lock g(mu_);
    Slot* best = leastUsed();
    const Deadline now = base::BootClock().Now();
    if (best->Use() > 0 && conns_.size() + dialing_ < most_ && !closed_ && dialing_ < kDialsAtOnce &&
        now >= redialAt_) {
      dialing_++;
      g.unlock();
      auto c = dial_();
      g.lock();
      dialing_--;
      if (!c) {
        redialAt_ = DeadlineIn(redialPause_);
      } else if (!closed_) {
        conns_.push_back(std::make_unique<Slot>(std::move(*c)));
      }
      best = c && !closed_ ? conns_.back().get() : leastUsed();
    }
    best->calls++;
    return Lease(*best);
  }

  Slot* leastUsed() {
    Slot* best = nullptr;
    for (auto& c : conns_) {
      if (!best || c->Use() < best->Use()) best = c.get();
    }
    return best;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> conns_;
  Dial dial_;
  size_t most_;
  std::chrono::milliseconds redialPause_;
  bool closed_ = false;
  size_t dialing_ = 0;  // dials under way
  static constexpr size_t kDialsAtOnce = 4;
  Deadline redialAt_{};  // on base::BootClock()
};

// Names of files on their way: written whole under a name of their own,
// then given their real name. Listings leave them out.
constexpr std::string_view kTempPrefix = ".quorvane-tmp-";

std::string FolderOf(const std::string& path) {
  auto k = path.rfind('/');
  if (k == std::string::npos) return ".";
  return k == 0 ? "/" : path.substr(0, k);
}

std::string TempNameIn(const std::string& folder) {
  std::string name = std::string(kTempPrefix) + base::RandomHex(12);
  if (folder == ".") return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// How the store makes a create exclusive on its server, found out when the
// store opens.
enum class CreateWay {
  kHardlink,   // a temporary name, published by a hard link
  kExclusive,  // the exclusive open, proven honoured by the server
  kUnproven,   // the probe could not write: reads only
};

// A new file written under its temporary name and published by a hard link
// when it closes. A failed or dropped writer removes its temporary name
// only; the real name is never touched but by the link.
class PublishingWriter : public WriteCloser {
 public:
  PublishingWriter(SftpConn& c, std::unique_ptr<WriteCloser> w, std::string temp, std::string final)
      : c_(c), w_(std::move(w)), temp_(std::move(temp)), final_(std::move(final)) {}
  // The temporary writer removes its own file when dropped unclosed.
  ~PublishingWriter() override = default;

  IoResult Write(std::span<const uint8_t> data) override {
    if (!w_) return {0, base::Error::New("sftp " + final_ + ": the file is closed")};
    return w_->Write(data);
  }

  base::Status Close() override {
    if (!w_) return base::Ok();
    auto closed = w_->Close();
    w_.reset();
    if (!closed) return closed;
    auto linked = c_.Hardlink(temp_, final_);
    (void)c_.Remove(temp_);
    return linked;
  }

 private:
  SftpConn& c_;
  std::unique_ptr<WriteCloser> w_;
  std::string temp_, final_;
};

class SftpStore : public Store {
 public:
  SftpStore(std::string root, std::shared_ptr<SshConn> conn, std::unique_ptr<SftpConn> client)
      : root_(std::move(root)), conn_(std::move(conn)), client_(std::move(client)) {}
  ~SftpStore() override { (void)Close(); }

  // Ends the connection; the client objects stay until the store goes, so
  // a file still open fails its calls instead of reaching freed memory.
  base::Status Close() override {
    if (client_) (void)client_->Close();
    return base::Ok();
  }
  base::Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return create(p);
  }
  bool Exists(std::string_view rel) override { return Stat(rel).has_value(); }
  base::Result<std::vector<FileInfo>> List(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    QV_ASSIGN(auto all, client_->ReadDir(p));
    std::erase_if(all, [](const FileInfo& fi) { return fi.Name.starts_with(kTempPrefix); });
    return all;
  }
  base::Status MkdirAll(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return client_->MkdirAll(p);
  }
  base::Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return client_->Open(p);
  }
  base::Status Remove(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return client_->Remove(p);
  }
  base::Status RemoveEmptyDir(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return client_->RemoveDirectory(p);
  }
  base::Result<FileInfo> Stat(std::string_view rel) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    return client_->Stat(p);
  }
  base::Result<int64_t> RemoveTemporaries(std::string_view rel, TimePoint before) override {
    QV_ASSIGN(auto p, SftpPath(root_, rel));
    auto all = client_->ReadDir(p);
    if (!all) {
      if (IsNotFound(all.error())) return int64_t{0};
      return base::Fail(all.error());
    }
    int64_t removed = 0;
    for (const auto& fi : *all) {
      if (fi.IsDir || !fi.Name.starts_with(kTempPrefix) || fi.ModTime >= before) continue;
      // The listing names entries of this one folder; anything else is not ours to remove.
      if (fi.Name.find('/') != std::string::npos) continue;
      if (auto r = client_->Remove(p + "/" + fi.Name); !r) {
        if (IsNotFound(r.error())) continue;
        return base::Fail(r.error());
      }
      removed++;
    }
    return removed;
  }

  // Finds out how creates are made exclusive on this server: a hard link
  // that refuses an existing name, else an exclusive open that the server
  // is seen to honour. A server that offers neither cannot keep the
  // promise that locks and pins rest on, and is refused.
  std::optional<base::Error> Probe() {
    if (auto made = client_->MkdirAll(root_); !made) {
      way_ = CreateWay::kUnproven;
      unproven_ = made.error().Message();
      return std::nullopt;
    }
    const std::string probe = (root_ == "." ? std::string() : root_ + "/") + ".quorvane-probe-" + base::RandomHex(8);
    auto write = [&](const std::string& path) -> base::Status {
      QV_ASSIGN(auto w, client_->Create(path));
      QV_TRY(WriteAll(*w, base::AsBytes(std::string_view("1"))));
      return w->Close();
    };
    if (client_->HasHardlink()) {
      const std::string temp = TempNameIn(root_);
      if (auto wrote = write(temp); !wrote) {
        way_ = CreateWay::kUnproven;
        unproven_ = wrote.error().Message();
        return std::nullopt;
      }
      bool first = client_->Hardlink(temp, probe).has_value();
      bool again = first && client_->Hardlink(temp, probe).has_value();
      (void)client_->Remove(temp);
      if (first) (void)client_->Remove(probe);
      if (first && !again) {
        way_ = CreateWay::kHardlink;
        return std::nullopt;
      }
    }
    if (auto wrote = write(probe); !wrote) {
      way_ = CreateWay::kUnproven;
      unproven_ = wrote.error().Message();
      return std::nullopt;
    }
    bool refused = true;
    if (auto again = client_->Create(probe); again) {
      refused = false;
      (void)(*again)->Close();
    }
    (void)client_->Remove(probe);
    if (refused) {
      way_ = CreateWay::kExclusive;
      return std::nullopt;
    }
    return base::Error::Coded(CodeUnsupported,
                       "the SFTP server offers no hard links (hardlink@openssh.com) and replaces files despite the "
                       "exclusive flag, so files cannot be created once",
                       false);
  }

 private:
  base::Result<std::unique_ptr<WriteCloser>> create(const std::string& path) {
    if (way_ == CreateWay::kUnproven) {
      return base::Failf("sftp " + path + ": no file can be created here: " + unproven_);
    }
    // An existing name fails at once; the link or the exclusive open below
    // is what settles a race.
    if (client_->Stat(path)) return base::Fail(PathError("sftp", path, base::ErrExist));
    if (way_ == CreateWay::kExclusive) return client_->Create(path);
    const std::string temp = TempNameIn(FolderOf(path));
    QV_ASSIGN(auto w, client_->Create(temp));
    return std::unique_ptr<WriteCloser>(new PublishingWriter(*client_, std::move(w), temp, path));
  }

  std::string root_;
  std::shared_ptr<SshConn> conn_;
  std::unique_ptr<SftpConn> client_;
  CreateWay way_ = CreateWay::kUnproven;
  std::string unproven_ = "the server was not probed";
};

base::Error Unreachable(std::string msg) { return base::Error::Coded(CodeUnreachable, std::move(msg), true); }

}  // namespace

base::Result<HostKey> ParseAuthorizedKey(std::string_view line) {
  auto tokens = Tokens(base::TrimSpace(line));
  // The key type is the first token whose next token decodes to a key blob
  // naming that same type; options, when present, stand before it.
  for (size_t i = 0; i + 1 < tokens.size(); i++) {
    auto blob = base::Base64Decode(tokens[i + 1]);
    if (!blob || blob->size() < 4) continue;
    std::string b(blob->begin(), blob->end());
    uint32_t n = base::Be32(b.data());
    if (b.size() < 4 + size_t(n) || b.substr(4, n) != tokens[i]) continue;
    return HostKey{tokens[i], std::move(b)};
  }
  return base::Failf("the host key cannot be read");
}

std::string Fingerprint(std::string_view blob) {
  auto hex = Sha256Hex(blob);
  auto raw = base::HexDecode(hex);
  return "SHA256:" + base::Base64Encode(*raw, base::Base64Kind::StdRaw);
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  return HostPort(host, static_cast<int>(port == 0 ? 22 : port));
}

bool UseMiniSftp() {
  auto v = base::GetEnv("QUORVANE_SFTP_MINI");
  return v && *v == "1";
}

base::Result<std::string> SftpPath(const std::string& root, std::string_view rel) {
  QV_ASSIGN(auto checked, SafeRel(rel));
  if (root == ".") return checked;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? "/" + checked : r + "/" + checked;
}

namespace {

// One logged-in SSH connection to the target whose host key is the pinned one.
base::Result<std::shared_ptr<SshConn>> Connect(const Target& t, const HostKey& key, const SftpOptions& opts) {
  int port = static_cast<int>(t.Port == 0 ? 22 : t.Port);
  std::string addr = JoinHostPort(t.Host, t.Port);
  auto conn = std::make_shared<SshConn>();
  auto fd = DialTCP(t.Host, port, opts.connectTimeout);
  if (!fd) return std::unexpected(Unreachable(fd.error().Message()));
  conn->fd = *fd;
  conn->session = libssh2_session_init();
  if (!conn->session) return std::unexpected(Unreachable("ssh: the session cannot be made"));
  libssh2_session_set_timeout(conn->session, static_cast<long>(opts.connectTimeout.count()));
  // Only the pinned key's type is offered, so a server with several host
  // keys shows the one that can be checked.
  libssh2_session_method_pref(conn->session, LIBSSH2_METHOD_HOSTKEY, AlgorithmsFor(key.type).c_str());
  if (libssh2_session_handshake(conn->session, conn->fd) != 0) {
    return std::unexpected(Unreachable("ssh: handshake with " + addr + " failed: " + SessionError(conn->session)));
  }
  size_t len = 0;
  int type = 0;
  const char* offered = libssh2_session_hostkey(conn->session, &len, &type);
  if (!offered || std::string_view(offered, len) != key.blob) {
    std::string fp = offered ? Fingerprint(std::string_view(offered, len)) : "none";
    return std::unexpected(base::Error::Coded(CodeHostKey,
                              "the SFTP server " + addr + " presents another host key (" + fp +
                                  ") than the one of the target",
                              false));
  }
  if (libssh2_userauth_password_ex(conn->session, t.Username.data(), static_cast<unsigned>(t.Username.size()),
                                   t.Auth.Password.data(), static_cast<unsigned>(t.Auth.Password.size()),
                                   nullptr) != 0) {
    return std::unexpected(Unreachable("ssh: the server refuses the login: " + SessionError(conn->session)));
  }
  return conn;
}

// The library's SFTP client on a connection of its own.
base::Result<std::unique_ptr<PkgSftp>> FullClient(const Target& t, const HostKey& key,
                                                           const SftpOptions& opts) {
  auto conn = Connect(t, key, opts);
  if (!conn) return std::unexpected(conn.error());
  LIBSSH2_SFTP* sftp = libssh2_sftp_init((*conn)->session);
  if (!sftp) return std::unexpected(Unreachable("sftp: " + SessionError((*conn)->session)));
  // A bound on every blocking call of the full client.
  libssh2_session_set_timeout((*conn)->session, static_cast<long>(opts.mini.requestTimeout.count()));
  return std::make_unique<PkgSftp>(*conn, sftp, opts.mini);
}

OpenResult Probed(std::unique_ptr<SftpStore> store) {
  if (auto refused = store->Probe()) return std::unexpected(std::move(*refused));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace

OpenResult OpenSFTP(const Target& t, const SftpOptions& opts) {
  if (t.Host.empty() || t.Username.empty()) {
    return std::unexpected(base::Error::Coded(CodeInvalidParams, "the SFTP target is incomplete", false));
  }
  auto key = ParseAuthorizedKey(t.HostKey);
  if (!key) return std::unexpected(base::Error::Coded(CodeInvalidParams, "the host key of the SFTP target cannot be read", false));
  std::call_once(sshInit, [] { libssh2_init(0); });
  std::string root = t.Path.empty() ? "." : t.Path;
  if (!UseMiniSftp()) {
    auto first = FullClient(t, *key, opts);
    if (!first) return std::unexpected(first.error());
    auto dial = [t, key = *key, opts]() -> base::Result<std::unique_ptr<PkgSftp>> {
      auto c = FullClient(t, key, opts);
      if (!c) return base::Fail(c.error());
      return std::move(*c);
    };
    auto pool = std::make_unique<PooledSftp>(std::move(*first), std::move(dial), opts.fullSessions, opts.redialPause);
    return Probed(std::make_unique<SftpStore>(root, nullptr, std::move(pool)));
  }
  auto connected = Connect(t, *key, opts);
  if (!connected) return std::unexpected(connected.error());
  auto conn = std::move(*connected);
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(conn->session);
  if (!ch) return std::unexpected(Unreachable("ssh: no session channel: " + SessionError(conn->session)));
  if (libssh2_channel_subsystem(ch, "sftp") != 0) {
    std::string msg = SessionError(conn->session);
    libssh2_channel_free(ch);
    return std::unexpected(Unreachable("ssh: the sftp subsystem cannot start: " + msg));
  }
  libssh2_keepalive_config(conn->session, 1, static_cast<unsigned>(opts.keepalive.count()));
  libssh2_session_set_blocking(conn->session, 0);
  auto mini = MiniSftp::Start(std::make_unique<SshChannel>(conn, ch, opts.keepalive), opts.mini);
  if (!mini) return std::unexpected(Unreachable(mini.error().Message()));
  return Probed(std::make_unique<SftpStore>(root, std::move(conn), std::move(*mini)));
}

OpenResult openSFTP(const Target& t) { return OpenSFTP(t); }

}  // namespace quorvane::archive
