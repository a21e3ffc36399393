/*
 * Speaks SFTP version 3 as a client: it frames requests, sends them one at a time and turns the
 * answers into values or errors. Start exchanges INIT and VERSION first; after that each operation
 * packs its fields and goes through Call, which holds the lock for the whole round trip. Open
 * files keep a plain pointer to the client and send their reads, writes and closes through the
 * same Call, so a file still open must not outlive its client. The first fault in the stream is
 * stored, and later requests get that same error.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/archive/sftp.h"
#include "internal/base/byteorder.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/timeutil.h"

namespace quorvane::archive {
namespace {

constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kOpendir = 11,
                  kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15, kStat = 17, kExtended = 200;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105;
// Largest length a server may announce, counted from the type byte on; readPacket checks it before
// allocating, so a length prefix alone cannot claim gigabytes.
constexpr uint32_t kMaxPacket = 1'048'576;
constexpr uint32_t kMaxChunk = 32'768;
constexpr int kMaxEmptyAnswers = 16;

void PutU32(std::string& b, uint32_t v) { base::AppendBe32(b, v); }
void PutU64(std::string& b, uint64_t v) { base::AppendBe64(b, v); }
void PutStr(std::string& b, std::string_view s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b += s;
}

// Reads big-endian fields from an answer; every getter fails softly on a short payload.
struct Fields {
  std::string_view p;
  bool U32(uint32_t& v) {
    if (p.size() < 4) return false;
    v = base::Be32(p.data());
    p.remove_prefix(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi, lo;
    if (p.size() < 8) return false;
    U32(hi);
    U32(lo);
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  // Works on a copy and moves p only once the whole string is there, so a cut string leaves the
  // position as it was. The view points into the payload and must not outlive it.
  bool Str(std::string_view& s) {
    uint32_t n;
    if (p.size() < 4) return false;
    Fields r{p};
    r.U32(n);
    if (r.p.size() < n) return false;
    s = r.p.substr(0, n);
    p = r.p.substr(n);
    return true;
  }
  bool Skip(size_t n) {
    if (p.size() < n) return false;
    p.remove_prefix(n);
    return true;
  }
};

// The last element of a path: a trailing "/" goes first, an empty path is ".", "/" stays.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

// Attributes of ATTRS and of NAME entries; false when a flagged field is cut.
bool ReadAttrs(Fields& r, FileInfo& fi) {
  // The fields follow in a fixed order and have to be consumed even when unused, since the next
  // NAME entry begins right after them.
  uint32_t flags;
  if (!r.U32(flags)) return false;
  if (flags & 0x1) {
    uint64_t size;
    if (!r.U64(size)) return false;
    fi.Size = static_cast<int64_t>(size);
  }
  if ((flags & 0x2) && !r.Skip(8)) return false;
  if (flags & 0x4) {
    uint32_t perm;
    if (!r.U32(perm)) return false;
    // The top four bits of the mode hold the file type: 0040755 is 0x41ED and gives 0x4000, a
    // folder; 0100644 is 0x81A4 and gives 0x8000, a plain file.
    fi.IsDir = (perm & 0xF000) == 0x4000;
  }
  if (flags & 0x8) {
    uint32_t atime, mtime;
    if (!r.U32(atime) || !r.U32(mtime)) return false;
    fi.ModTime = base::FromUnixSeconds(mtime);
  }
  if (flags & 0x80000000u) {
    uint32_t count;
    if (!r.U32(count)) return false;
    // The payload bounds this loop, not count: each pair takes at least eight bytes, and the first
    // one missing ends the read with false.
    for (uint32_t i = 0; i < count; i++) {
      std::string_view a, b;
      if (!r.Str(a) || !r.Str(b)) return false;
    }
  }
  return true;
}

// The error a STATUS answer stands for; nullopt for OK.
std::optional<base::Error> StatusError(std::string_view payload, const std::string& path) {
  Fields r{payload};
  uint32_t code;
  if (!r.U32(code)) return base::Error::New(std::string(kSftpShortStatus));
  std::string_view msg;
  // A message that is missing or cut becomes empty and does not hide the code, which alone decides
  // the error below.
  if (!r.Str(msg)) msg = {};
  switch (code) {
    case 0:
      return std::nullopt;
    case 1:
      return base::Error(ErrEOF);
    case 2:
      return PathError("sftp", path, base::ErrNotExist);
    case 3:
      return PathError("sftp", path, base::ErrPermission);
    default:
      return base::Error::New(fmt::format("sftp {}: status {}: {}", path, code, msg));
  }
}

base::Error Unexpected() { return base::Error::New(std::string(kSftpUnexpected)); }

// One open remote file, for reading or for writing. Read and Write move offset_, while ReadSome
// takes its own offset and leaves it alone. Call orders the requests, but offset_ and the flags
// have no lock of their own.
class MiniFile : public ReadCloser, public OffsetReader, public WriteCloser {
 public:
  MiniFile(MiniSftp* c, std::string h, std::string name, bool writing)
      : c_(c), h_(std::move(h)), name_(std::move(name)), writing_(writing) {}
  // A new file dropped before Close broke off: it goes, so that no partial
  // file stays under its name.
  ~MiniFile() override {
    if (!closed_) (void)finish(true);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    // An empty buffer would ask for zero bytes, and the empty answer would then pass for the end
    // of the file.
    if (buf.empty()) return {};
    auto r = readOnce(buf, offset_);
    if (r.n > 0) offset_ += r.n;
    return r;
  }

  IoResult ReadSome(std::span<uint8_t> buf, int64_t off) const override {
    // The server may return fewer bytes than asked, so the loop goes on until buf is full. In a
    // file of 100 bytes, 20 bytes wanted at offset 90 give 10; the next READ at 100 reports the
    // end, and the result is 10 with ErrEOF.
    size_t done = 0;
    while (done < buf.size()) {
      auto r = readOnce(buf.subspan(done), static_cast<uint64_t>(off) + done);
      done += r.n;
      if (r.err) return {done, r.err};
      if (r.n == 0) return {done, base::Error(ErrEOF)};
    }
    return {done, std::nullopt};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = std::min<size_t>(data.size() - done, kMaxChunk);
      std::string f;
      PutStr(f, h_);
      PutU64(f, offset_);
      PutStr(f, std::string_view(reinterpret_cast<const char*>(data.data() + done), n));
      auto a = c_->Call(kWrite, f);
      std::optional<base::Error> err;
      if (!a) {
        err = a.error();
      } else if (a->type != kStatus) {
        err = Unexpected();
      } else {
        err = StatusError(a->payload, name_);
      }
      if (err) {
        // Remembered for Close, which then removes the file. done counts only the pieces the
        // server confirmed, and offset_ stays before the refused one.
        failed_ = true;
        return {done, err};
      }
      offset_ += n;
      done += n;
    }
    return {done, std::nullopt};
  }

  base::Status Close() override {
    if (closed_) return base::Ok();
    return finish(failed_);
  }

 private:
  // Closes the handle; a new file whose writing failed or broke off is
  // removed again.
  base::Status finish(bool discard) {
    // Set before anything is sent, so that neither a second Close nor the destructor sends the
    // handle again, whatever happens below.
    closed_ = true;
    std::string f;
    PutStr(f, h_);
    base::Status st = [&]() -> base::Status {
      QV_ASSIGN(auto a, c_->Call(kClose, f));
      if (a.type != kStatus) return base::Fail(Unexpected());
      if (auto e = StatusError(a.payload, "")) return base::Fail(*e);
      return base::Ok();
    }();
    // A CLOSE that fails counts as a failed write too, even if each WRITE was confirmed. A file
    // opened for reading is never removed.
    if (writing_ && (discard || !st)) {
      std::string rm;
      PutStr(rm, name_);
      (void)c_->Call(kRemove, rm);
      if (st) return base::Failf("sftp " + name_ + ": the write failed; the file was removed");
    }
    return st;
  }

 private:
  // One READ for at most 32 KiB; no bytes and no error never comes back.
  IoResult readOnce(std::span<uint8_t> buf, uint64_t off) const {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(buf.size(), kMaxChunk));
    std::string f;
    PutStr(f, h_);
    PutU64(f, off);
    PutU32(f, want);
    auto a = c_->Call(kRead, f);
    if (!a) return {0, a.error()};
    if (a->type == kData) {
      Fields r{a->payload};
      std::string_view data;
      if (!r.Str(data) || data.empty()) return {0, base::Error(ErrEOF)};
      // A server may send more than was asked; the surplus is dropped so that the copy stays
      // inside buf.
      size_t n = std::min(data.size(), buf.size());
      std::memcpy(buf.data(), data.data(), n);
      return {n, std::nullopt};
    }
    if (a->type == kStatus) {
      auto e = StatusError(a->payload, name_);
      return {0, e ? *e : base::Error(ErrEOF)};
    }
    return {0, Unexpected()};
  }

  MiniSftp* c_;
  std::string h_;
  std::string name_;
  bool writing_;
  uint64_t offset_ = 0;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace

MiniSftp::MiniSftp(std::unique_ptr<SftpChannel> ch, MiniSftpOptions opts) : ch_(std::move(ch)), opts_(opts) {}

MiniSftp::~MiniSftp() { (void)Close(); }

// Runs the opening exchange directly on the channel, as INIT and VERSION carry no request ID for
// Call to match. The client is not shared yet, so no lock is needed. One deadline covers both the
// write and the answer, and a failure closes the channel.
base::Result<std::unique_ptr<MiniSftp>> MiniSftp::Start(std::unique_ptr<SftpChannel> ch, MiniSftpOptions opts) {
  std::unique_ptr<MiniSftp> c(new MiniSftp(std::move(ch), opts));
  std::string init;
  PutU32(init, 5);
  init += static_cast<char>(kInit);
  PutU32(init, 3);
  Deadline deadline = DeadlineIn(opts.requestTimeout);
  auto notSftp = [&](const base::Error& cause) {
    (void)c->Close();
    return base::Fail(cause.WrapAs(std::string(kSftpNotSftp)));
  };
  if (auto s = c->ch_->Write(base::AsBytes(init), deadline); !s) return notSftp(s.error());
  auto p = c->readPacket(deadline);
  if (!p) return notSftp(p.error());
  if (static_cast<uint8_t>((*p)[0]) != kVersion) return notSftp(base::Error::New("no VERSION answer"));
  // The version, then pairs of extension name and version to the end.
  Fields r{std::string_view(*p).substr(1)};
  uint32_t version;
  if (!r.U32(version)) return notSftp(base::Error::New("a short VERSION answer"));
  // The version number itself is not checked. A cut pair ends the list but keeps the connection
  // and the pairs before it; at most 256 are kept.
  while (!r.p.empty() && c->extensions_.size() < 256) {
    std::string_view name, data;
    if (!r.Str(name) || !r.Str(data)) break;
    c->extensions_.emplace_back(std::string(name), std::string(data));
  }
  return c;
}

base::Result<std::string> MiniSftp::readPacket(Deadline deadline) {
  uint8_t len[4];
  QV_TRY(ch_->ReadFull(len, deadline));
  uint32_t n = base::Be32(len);
  if (n == 0 || n > kMaxPacket) return base::Failf(std::string(kSftpBadLength));
  std::string p(n, '\0');
  QV_TRY(ch_->ReadFull({reinterpret_cast<uint8_t*>(p.data()), n}, deadline));
  return p;
}

// Holds mu_ from the send to the answer, so the next packet has to belong to this request. The
// deadline starts only once the lock is won: time spent waiting behind another call does not
// count. If that other call times out, those waiting find broken_ set and fail without sending
// anything.
base::Result<MiniSftp::Answer> MiniSftp::Call(uint8_t type, std::string_view fields) {
  std::lock_guard lock(mu_);
  if (broken_) return base::Fail(*broken_);
  if (closed_) return base::Failf("sftp: the connection is closed");
  uint32_t id = ++nextID_;
  std::string pkt;
  PutU32(pkt, static_cast<uint32_t>(1 + 4 + fields.size()));
  pkt += static_cast<char>(type);
  PutU32(pkt, id);
  pkt += fields;
  Deadline deadline = DeadlineIn(opts_.requestTimeout);
  auto breakWith = [&](base::Error e) {
    broken_ = e;
    return base::Fail(std::move(e));
  };
  if (auto s = ch_->Write(base::AsBytes(pkt), deadline); !s) return breakWith(s.error());
  auto p = readPacket(deadline);
  if (!p) return breakWith(p.error());
  Fields r{std::string_view(*p).substr(1)};
  uint32_t got;
  // An answer with another ID cannot be paired with this request, so the client stops here instead
  // of handing it to the wrong caller.
  if (!r.U32(got) || got != id) return breakWith(base::Error::New(std::string(kSftpOtherRequest)));
  return Answer{static_cast<uint8_t>((*p)[0]), std::string(r.p)};
}

base::Status MiniSftp::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  ch_->Close();
  return base::Ok();
}

// Shared by OPEN and OPENDIR. The handle is an opaque byte string that goes back to the server
// unchanged. STATUS OK in place of a handle is an error too, as there is nothing to work with.
base::Result<std::string> MiniSftp::openHandle(uint8_t type, std::string_view fields, const std::string& path) {
  QV_ASSIGN(auto a, Call(type, fields));
  if (a.type == kHandle) {
    Fields r{a.payload};
    std::string_view h;
    if (!r.Str(h)) h = {};
    return std::string(h);
  }
  if (a.type == kStatus) {
    auto e = StatusError(a.payload, path);
    return base::Fail(e ? *e : base::Error::New(std::string(kSftpNoHandle)));
  }
  return base::Fail(Unexpected());
}

base::Status MiniSftp::expectStatus(uint8_t type, std::string_view fields, const std::string& path) {
  QV_ASSIGN(auto a, Call(type, fields));
  if (a.type != kStatus) return base::Fail(Unexpected());
  if (auto e = StatusError(a.payload, path)) return base::Fail(*e);
  return base::Ok();
}

base::Result<std::unique_ptr<WriteCloser>> MiniSftp::Create(const std::string& path) {
  std::string f;
  PutStr(f, path);
  // Write (0x02), create (0x08) and exclusive (0x20): the last asks the server to refuse a name
  // that exists. The zero after it means that no attributes follow.
  PutU32(f, 0x2A);
  PutU32(f, 0);
  QV_ASSIGN(auto h, openHandle(kOpen, f, path));
  return std::unique_ptr<WriteCloser>(new MiniFile(this, std::move(h), path, true));
}

base::Result<std::unique_ptr<ReadCloser>> MiniSftp::Open(const std::string& path) {
  std::string f;
  PutStr(f, path);
  PutU32(f, 0x1);
  PutU32(f, 0);
  QV_ASSIGN(auto h, openHandle(kOpen, f, path));
  return std::unique_ptr<ReadCloser>(new MiniFile(this, std::move(h), path, false));
}

base::Result<std::vector<FileInfo>> MiniSftp::ReadDir(const std::string& path) {
  std::string f;
  PutStr(f, path);
  QV_ASSIGN(auto h, openHandle(kOpendir, f, path));
  std::string hf;
  PutStr(hf, h);
  std::vector<FileInfo> out;
  // The lambda makes sure that every way out of the loop, good or bad, still reaches the CLOSE of
  // the handle below.
  auto result = [&]() -> base::Result<std::vector<FileInfo>> {
    // empty counts over the whole listing and is not reset by an answer with entries: the 17th
    // empty one fails it.
    for (int empty = 0;;) {
      QV_ASSIGN(auto a, Call(kReaddir, hf));
      if (a.type == kStatus) {
        auto e = StatusError(a.payload, path);
        if (!e || e->IsExactly(ErrEOF)) return std::move(out);
        return base::Fail(*e);
      }
      if (a.type != kName) return base::Fail(Unexpected());
      Fields r{a.payload};
      uint32_t count;
      if (!r.U32(count)) return base::Failf(std::string(kSftpBadListing));
      // Every answer but the end of the listing brings entries: a server
      // that keeps sending none would hold the loop for ever.
      if (count == 0 && ++empty > kMaxEmptyAnswers) return base::Failf(std::string(kSftpBadListing));
      for (uint32_t i = 0; i < count; i++) {
        std::string_view name, longName;
        FileInfo fi;
        if (!r.Str(name) || !r.Str(longName) || !ReadAttrs(r, fi)) {
          return base::Failf(std::string(kSftpBadListing));
        }
        // A server may send a path ("sub/.."): the last element decides.
        std::string last = BaseName(name);
        if (last == "." || last == ".." || last == "/") continue;
        if (out.size() >= kMaxListEntries) return base::Fail(TooManyEntries("sftp " + path));
        out.push_back(MakeInfo(std::move(last), fi.Size, fi.ModTime, fi.IsDir));
      }
    }
  }();
  (void)expectStatus(kClose, hf, "");
  return result;
}

base::Result<FileInfo> MiniSftp::Stat(const std::string& path) {
  std::string f;
  PutStr(f, path);
  QV_ASSIGN(auto a, Call(kStat, f));
  if (a.type == kAttrs) {
    Fields r{a.payload};
    FileInfo fi;
    (void)ReadAttrs(r, fi);
    return MakeInfo(BaseName(path), fi.Size, fi.ModTime, fi.IsDir);
  }
  if (a.type == kStatus) {
    if (auto e = StatusError(a.payload, path)) return base::Fail(*e);
  }
  return base::Fail(Unexpected());
}

base::Status MiniSftp::Remove(const std::string& path) {
  std::string f;
  PutStr(f, path);
  return expectStatus(kRemove, f, path);
}

base::Status MiniSftp::RemoveDirectory(const std::string& path) {
  std::string f;
  PutStr(f, path);
  return expectStatus(kRmdir, f, path);
}

base::Status MiniSftp::Mkdir(const std::string& path) {
  std::string f;
  PutStr(f, path);
  PutU32(f, 0);
  return expectStatus(kMkdir, f, path);
}

// Reads without the lock: extensions_ is filled in Start and does not change afterwards.
bool MiniSftp::HasHardlink() {
  return std::ranges::any_of(extensions_, [](const auto& e) { return e.first == kSftpHardlink; });
}

// After a failed link, a STAT of `to` tells an existing name from other failures. If that STAT
// fails as well, for instance on a broken connection, the caller gets the error of the link and
// not that of the STAT.
base::Status MiniSftp::Hardlink(const std::string& from, const std::string& to) {
  if (!HasHardlink()) return base::Failf("sftp: the server offers no hard links");
  std::string f;
  PutStr(f, kSftpHardlink);
  PutStr(f, from);
  PutStr(f, to);
  auto linked = expectStatus(kExtended, f, to);
  if (linked) return linked;
  // Version 3 has no status for an existing name: servers answer "failure".
  if (linked.error().Is(base::ErrNotExist) || !Stat(to)) return linked;
  return base::Fail(PathError("sftp", to, base::ErrExist));
}

// Looks first, then makes the folders from the top down: for "/a/b/c" with only "/a" there it
// sends STAT /a/b/c, STAT /a/b, STAT /a, MKDIR /a/b, MKDIR /a/b/c. The recursion ends at a folder
// that exists, at "/" or at ".".
base::Status SftpConn::MkdirAll(const std::string& path) {
  if (auto st = Stat(path)) {
    if (st->IsDir) return base::Ok();
    return base::Failf("mkdir " + path + ": not a directory");
  }
  std::string parent;
  auto k = path.rfind('/');
  if (k == std::string::npos) {
    parent = ".";
  } else {
    parent = path.substr(0, k);
    if (parent.empty()) parent = "/";
  }
  if (parent != path && parent != "/" && parent != ".") QV_TRY(MkdirAll(parent));
  auto made = Mkdir(path);
  if (!made) {
    // Decides by what is there now; a plain file under that name still gives the error of the
    // MKDIR.
    if (auto st = Stat(path); st && st->IsDir) return base::Ok();
    return made;
  }
  return base::Ok();
}

}  // namespace quorvane::archive
