#include "internal/archive/webdav.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "internal/archive/net.h"
#include "internal/archive/sigv4.h"
#include "internal/base/file.h"
#include "internal/base/raii.h"
#include "internal/base/random.h"
#include "internal/base/retry.h"
#include "internal/base/strings.h"

namespace quorvane::archive {

const std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/>"
    "<D:getlastmodified/><D:resourcetype/><D:lockdiscovery/></D:prop></D:propfind>";

namespace {

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto c = name.find(':');
  return c == std::string_view::npos ? name : name.substr(c + 1);
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int a = hex(s[i + 1]), b = hex(s[i + 2]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return true;
}

// Lexical cleaning of a "/" path: repeated "/" collapse, "." goes, ".."
// climbs (never above the root).
std::string CleanSlashPath(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& e : base::Split(p, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(e);
  }
  return "/" + base::Join(parts, "/");
}

std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::string StripOneSlash(std::string s) {
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

using Parts = std::span<const std::span<const uint8_t>>;

class WebDavStore : public Store {
 public:
  WebDavStore(std::string scheme, std::string host, std::string basePath, std::string user, std::string pass,
              const HttpOptions& opts)
      : scheme_(std::move(scheme)),
        host_(std::move(host)),
        basePath_(std::move(basePath)),
        user_(std::move(user)),
        pass_(std::move(pass)),
        client_(opts),
        clock_(*opts.clock) {}

  std::string Origin() const { return scheme_ + "://" + host_; }

  base::Result<std::string> Url(std::string_view rel) const {
    if (TrimChars(rel, "/").empty()) return Origin() + UriEncode(basePath_, true);
    QV_ASSIGN(auto checked, SafeRel(rel));
    std::string p = CleanSlashPath(basePath_ + "/" + checked);
    if (rel.ends_with("/")) p += "/";
    return Origin() + UriEncode(p, true);
  }

  // `more` sets what else the request needs (HttpRequest's hooks).
  using More = std::function<void(HttpRequest&)>;

  base::Result<HttpResponse> Do(std::string method, std::string_view rel, std::string_view body, bool hasBody,
                                std::vector<std::pair<std::string, std::string>> headers, const More& more = {}) {
    QV_ASSIGN(auto url, Url(rel));
    return DoUrl(std::move(method), url, body, hasBody, std::move(headers), more);
  }

  base::Result<HttpResponse> DoUrl(std::string method, const std::string& url, std::string_view body, bool hasBody,
                                   std::vector<std::pair<std::string, std::string>> headers, const More& more = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = url;
    req.body = body;
    req.hasBody = hasBody;
    req.headers = std::move(headers);
    if (!user_.empty()) {
      req.basicAuth = true;
      req.user = user_;
      req.pass = pass_;
    }
    if (more) more(req);
    return client_.Do(req);
  }

  // One entry of a PROPFIND answer. A name that another client holds
  // locked while it creates the file is no file yet: a lock-null resource
  // (no length, the length refused), or the empty file that some servers
  // make at the LOCK of a new name (length 0 under an active lock).
  struct Entry {
    FileInfo fi;
    bool own = false;      // the addressed resource itself
    bool pending = false;  // a file on its way, not there yet
  };

  base::Result<std::vector<Entry>> PropfindEntries(std::string_view rel, std::string depth) {
    // A read, so a broken transfer is tried again: a server may end an
    // answer early while other clients change the folder it lists.
    std::optional<base::Result<HttpResponse>> sent;
    (void)base::Retry({3}, [&] {
      sent = Do("PROPFIND", rel, kPropfindBody, true, {{"Content-Type", "application/xml"}, {"Depth", depth}});
      return sent->has_value() || sent->error().Is(ErrInvalidPath);
    });
    QV_ASSIGN(auto resp, std::move(*sent));
    if (resp.status == 404) return base::Fail(PathError("webdav", rel, base::ErrNotExist));
    if (resp.status != 207) return base::Failf(fmt::format("PROPFIND {}: {}", rel, resp.statusText));
    QV_ASSIGN(auto doc, ParseMultistatus(resp.body));
    if (doc.size() > kMaxListEntries + 1) return base::Fail(TooManyEntries(fmt::format("webdav {}", rel)));
    QV_ASSIGN(auto url, Url(rel));
    std::string own = StripOneSlash(MustPath(url));
    std::vector<Entry> out;
    out.reserve(doc.size());
    for (const auto& r : doc) {
      std::string p = StripOneSlash(MustPath(r.href));
      Entry e;
      e.own = p == own;
      FileInfo& fi = e.fi;
      fi.Name = e.own ? "." : LastElement(p);
      bool length = false, noLength = false, locked = false;
      for (const auto& ps : r.props) {
        if (ps.status.find("200") == std::string::npos) {
          noLength = noLength || ps.hasLength;
          continue;
        }
        fi.Size = ps.length;
        fi.IsDir = ps.collection;
        fi.ModTime = ParseHttpDate(ps.modified);
        length = length || ps.hasLength;
        locked = locked || ps.locked;
      }
      e.pending = !fi.IsDir && ((!length && noLength) || (fi.Size == 0 && locked));
      fi = MakeInfo(fi.Name, fi.Size, fi.ModTime, fi.IsDir);
      out.push_back(std::move(e));
    }
    return out;
  }

  base::Result<std::vector<FileInfo>> Propfind(std::string_view rel, std::string depth) {
    QV_ASSIGN(auto entries, PropfindEntries(rel, std::move(depth)));
    std::vector<FileInfo> out;
    for (auto& e : entries) {
      if (e.pending && e.own) return base::Fail(PathError("webdav", rel, base::ErrNotExist));
      if (!e.pending) out.push_back(std::move(e.fi));
    }
    return out;
  }

  // What stands at a name: a file, a file on its way, or nothing.
  enum class Look { kFile, kPending, kNothing, kUnknown };
  Look LookAt(std::string_view rel) {
    auto entries = PropfindEntries(rel, "0");
    if (!entries) return IsNotFound(entries.error()) ? Look::kNothing : Look::kUnknown;
    for (const auto& e : *entries) {
      if (e.own) return e.pending ? Look::kPending : Look::kFile;
    }
    return Look::kUnknown;
  }

  base::Status Close() override { return base::Ok(); }

  // An existing name is refused by the LOCK's or the PUT's If-None-Match
  // (see Put), in the same exchange that a look before would cost.
  base::Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override {
    QV_TRY(SafeRel(rel));
    std::string path(rel);
    return std::unique_ptr<WriteCloser>(new BufferedWriter([this, path](std::string_view content) -> base::Status {
      const OnePart whole(content);
      return Put(path, whole.parts());
    }));
  }

  // The PUT's body goes from the caller's parts: a pack is never gathered.
  base::Status CreateWhole(std::string_view rel, Parts parts) override {
    QV_TRY(SafeRel(rel));
    return Put(std::string(rel), parts);
  }

  bool Exists(std::string_view rel) override { return Stat(rel).has_value(); }

  base::Result<std::vector<FileInfo>> List(std::string_view rel) override {
    if (!TrimChars(rel, "/").empty()) QV_TRY(SafeRel(rel));
    std::string dir = StripOneSlash(std::string(rel)) + "/";
    QV_ASSIGN(auto all, Propfind(dir, "1"));
    std::vector<FileInfo> out;
    for (auto& fi : all) {
      if (fi.Name != ".") out.push_back(std::move(fi));
    }
    return out;
  }

  base::Status MkdirAll(std::string_view rel) override {
    // Only "" and "/" name the target folder, as in Url: "." is refused
    // like every other path that SafeRel refuses.
    std::string checked;
    if (!TrimChars(rel, "/").empty()) {
      QV_ASSIGN(checked, SafeRel(rel));
    }
    std::string full = TrimChars(basePath_ + "/" + checked, "/");
    std::string sofar;
    for (const auto& e : base::Split(full, "/")) {
      if (e.empty()) continue;
      sofar += "/" + e;
      std::string url = Origin() + UriEncode(sofar + "/", true);
      QV_ASSIGN(auto resp, DoUrl("MKCOL", url, {}, false, {}));
      if (resp.status == 200 || resp.status == 201 || resp.status == 405) continue;
      // Another client may have made the level at the same moment (some
      // servers answer that with 403): a folder there now is success.
      auto there = DoUrl("PROPFIND", url, kPropfindBody, true, {{"Content-Type", "application/xml"}, {"Depth", "0"}});
      if (there && there->status == 207) {
        auto doc = ParseMultistatus(there->body);
        if (doc && !doc->empty() && !doc->front().props.empty() && doc->front().props.front().collection) continue;
      }
      return base::Failf(fmt::format("MKCOL {}: {}", sofar, resp.statusText));
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override {
    QV_ASSIGN(auto st, Stat(rel));
    std::string path(rel);
    return std::unique_ptr<ReadCloser>(new RangedReader(
        st.Size,
        [this, path](int64_t first, int64_t last, std::span<uint8_t> into) {
          return Do("GET", path, {}, false, {{"Range", fmt::format("bytes={}-{}", first, last)}},
                    [&](HttpRequest& req) {
                      req.into = into;
                      req.intoFirst = first;
                    });
        },
        [path](const HttpResponse& r) { return base::Error::New(fmt::format("GET {}: {}", path, r.statusText)); }));
  }

  base::Status Remove(std::string_view rel) override {
    // Removes one file: the target folder itself is never a file to delete.
    QV_TRY(SafeRel(rel));
    QV_ASSIGN(auto resp, Do("DELETE", rel, {}, false, {}));
    if (resp.status == 404) return base::Fail(PathError("webdav", rel, base::ErrNotExist));
    if (resp.status < 300) return base::Ok();
    return base::Failf(fmt::format("DELETE {}: {}", rel, resp.statusText));
  }

  base::Status RemoveEmptyDir(std::string_view rel) override {
    if (!TrimChars(rel, "/").empty()) QV_TRY(SafeRel(rel));
    QV_ASSIGN(auto entries, List(rel));
    if (!entries.empty()) return base::Failf(std::string(kWebDavNotEmpty));
    std::string dir = StripOneSlash(std::string(rel)) + "/";
    QV_ASSIGN(auto resp, Do("DELETE", dir, {}, false, {}));
    if (resp.status == 404) return base::Fail(PathError("webdav", rel, base::ErrNotExist));
    if (resp.status < 300) return base::Ok();
    return base::Failf(fmt::format("DELETE {}: {}", rel, resp.statusText));
  }

  base::Result<FileInfo> Stat(std::string_view rel) override {
    QV_ASSIGN(auto all, Propfind(rel, "0"));
    if (all.empty()) return base::Fail(PathError("webdav", rel, base::ErrNotExist));
    FileInfo fi = all.front();
    fi.Name = LastElement(rel);
    return fi;
  }

  // Writes a whole file once. A write lock on the unmapped address makes
  // the conditional PUT exclusive against other writers on servers whose
  // If-None-Match check and the write are not one step.
  //
  // Locks on new addresses are kept by some servers (Apache's file
  // provider) in one list per folder, rewritten whole by the LOCK, by the
  // end of the PUT that turns the locked name into a file (after the last
  // body byte, before the answer) and by an UNLOCK of a name still without
  // file; concurrent rewrites can tear it. So those three moments of this
  // process's creates in one folder take turns, while the bodies of the PUTs
  // go at once; other folders never wait. Two creates of one name take
  // turns whole, so the second meets the first one's file, not its lock.
  //
  // A server that answers the LOCK of a new name with 201 made an empty
  // file there (RFC 4918's lock of an unmapped URL): that file is this
  // writer's own, so the PUT goes with the lock token alone, and a create
  // that fails removes it under the token before the UNLOCK.
  base::Status Put(const std::string& rel, Parts body) {
    QV_ASSIGN(auto url, Url(rel));
    QV_ASSIGN(const std::string checked, SafeRel(rel));
    const std::string folder = ParentOf(checked);
    const std::string folderKey = Origin() + CleanSlashPath(basePath_ + "/" + folder);
    Turns::Hold name(Names(), url);
    std::string token;
    bool emptyMade = false;
    for (int attempt = 0; attempt < 4; attempt++) {
      auto locked = [&] {
        Turns::Hold turn(Folders(), folderKey);
        return DoUrl("LOCK", url, kLockBody, true,
                     {{"Content-Type", "application/xml"}, {"Depth", "0"}, {"If-None-Match", "*"},
                      {"Timeout", "Second-330"}});
      }();
      QV_ASSIGN(auto lk, std::move(locked));
      if (lk.status == 200 || lk.status == 201) {
        token = TrimChars(lk.Header("lock-token"), "<> ");
        emptyMade = lk.status == 201 && !token.empty();
        break;
      }
      if (lk.status == 412 || lk.status == 423) {
        // Someone else's file, or someone else writing it.
        auto other = AwaitOther(rel, lk);
        if (!other.has_value() || *other) return other.has_value() ? base::Ok() : base::Fail(other.error());
        continue;  // the name came free again
      }
      if (lk.status == 409 && attempt == 0) {
        QV_TRY(MkdirAll(folder));
        continue;
      }
      // No locks on this server (or none for this address): the
      // conditional PUT alone guards the create.
      break;
    }
    // Once the file is there the lock is the file's own, and its UNLOCK
    // leaves the folder's list alone.
    bool made = false;
    base::ScopeExit unlock([&] {
      if (token.empty()) return;
      std::optional<Turns::Hold> turn;
      if (!made) turn.emplace(Folders(), folderKey);
      if (emptyMade && !made) {
        (void)DoUrl("DELETE", url, {}, false, {{"If", "(<" + token + ">)"}});
      }
      Unlock(url, token);
    });
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/octet-stream"}};
    if (!emptyMade) headers.emplace_back("If-None-Match", "*");
    if (!token.empty()) headers.emplace_back("If", "(<" + token + ">)");
    // Under a lock the turn is taken before the last body byte goes and
    // kept until the answer is in, so the server's end of the PUT falls
    // inside it; without one the PUT leaves the list alone.
    auto put = [&] {
      std::optional<Turns::Hold> end;
      return DoUrl("PUT", url, {}, true, headers, [&](HttpRequest& req) {
        req.bodyParts = body;
        if (!token.empty()) req.beforeBodyEnd = [&] { end.emplace(Folders(), folderKey); };
      });
    };
    auto created = [&](const HttpResponse& r) {
      made = r.status == 200 || r.status == 201 || r.status == 204;
      return made;
    };
    QV_ASSIGN(auto resp, put());
    if (created(resp)) return base::Ok();
    if (resp.status == 412) return Settled(rel, resp);
    if (resp.status == 409) {
      QV_TRY(MkdirAll(folder));
      QV_ASSIGN(auto again, put());
      if (created(again)) return base::Ok();
      // Someone else's file may have arrived while the folders were made.
      if (again.status == 412) return Settled(rel, again);
      return base::Failf(fmt::format("PUT {}: {}", rel, again.statusText));
    }
    return base::Failf(fmt::format("PUT {}: {}", rel, resp.statusText));
  }

  // A refused precondition means "exists" only when a file is there: a
  // lock that ran out during a slow upload is refused the same way.
  base::Status Settled(const std::string& rel, const HttpResponse& refused) {
    if (LookAt(rel) == Look::kFile) return base::Fail(base::ErrExist);
    return base::Failf(fmt::format("PUT {}: {}", rel, refused.statusText));
  }

  // The LOCK was refused: a file is there (ErrExist), or another client
  // holds the name while it creates the file, so wait a little for its
  // file. True when the name came free again (that writer gave up). A lock
  // left by a writer that died is not taken for a file; it runs out by
  // itself.
  base::Result<bool> AwaitOther(const std::string& rel, const HttpResponse& refused) {
    std::optional<base::Result<bool>> decided;
    const bool done = base::Retry(
        {25, std::chrono::milliseconds(200)},
        [&] {
          switch (LookAt(rel)) {
            case Look::kFile:
              decided = base::Fail(base::ErrExist);
              break;
            case Look::kNothing:
              decided = true;
              break;
            case Look::kUnknown:
              if (refused.status == 412) decided = base::Failf(fmt::format("LOCK {}: {}", rel, refused.statusText));
              break;
            case Look::kPending:
              break;
          }
          return decided.has_value();
        },
        clock_);
    if (done) return std::move(*decided);
    return base::Failf("webdav: " + rel + " is locked by another writer");
  }

  // Two creates of one new name through Put: the second must find the
  // first one's file. A first create that meets a file under a fresh name
  // shows a server whose locks get in the way of its own creates. A first
  // create that fails otherwise (a user who may only read) proves nothing
  // and refuses nothing.
  std::optional<base::Error> ProbeCreateOnce() {
    const std::string name = ".quorvane-probe-" + base::RandomHex(8);
    const OnePart firstBody{std::string_view("1")}, secondBody{std::string_view("2")};
    auto first = Put(name, firstBody.parts());
    if (!first) {
      if (!first.error().Is(base::ErrExist)) return std::nullopt;
      return base::Error::Coded(CodeUnsupported,
                         "the WebDAV server reports a new file as existing, so files cannot be created once", false);
    }
    auto second = Put(name, secondBody.parts());
    if (auto url = Url(name)) (void)DoUrl("DELETE", *url, {}, false, {});
    if (second) {
      return base::Error::Coded(CodeUnsupported,
                         "the WebDAV server overwrites files despite If-None-Match: *, so files cannot be created once",
                         false);
    }
    return std::nullopt;
  }

  void Unlock(const std::string& url, const std::string& token) {
    if (token.empty()) return;
    (void)DoUrl("UNLOCK", url, {}, false, {{"Lock-Token", "<" + token + ">"}});
  }

  static std::string ParentOf(const std::string& rel) {
    auto k = rel.rfind('/');
    return k == std::string::npos ? std::string() : rel.substr(0, k);
  }

  static constexpr std::string_view kLockBody =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";


 private:
  std::string scheme_, host_, basePath_, user_, pass_;
  HttpClient client_;
  base::Clock& clock_;
  // The turns are the process's, keyed by full address, so every store of
  // this process on one server takes them (a repository's lock refresher
  // and its writer are two stores). Never a name's turn awaited while
  // holding a folder's.
  static Turns& Names() {
    static Turns t;
    return t;
  }
  static Turns& Folders() {
    static Turns t;
    return t;
  }
};


}  // namespace

base::Result<std::vector<DavResponse>> ParseMultistatus(std::string_view xml) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return base::Failf(std::string("webdav: the answer is no XML document: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  std::vector<DavResponse> out;
  for (auto r : root.children()) {
    if (r.type() != pugi::node_element || LocalName(r) != "response") continue;
    DavResponse dr;
    dr.href = Child(r, "href").text().get();
    for (auto ps : r.children()) {
      if (ps.type() != pugi::node_element || LocalName(ps) != "propstat") continue;
      DavPropstat p;
      auto prop = Child(ps, "prop");
      p.hasLength = static_cast<bool>(Child(prop, "getcontentlength"));
      std::string len(base::TrimSpace(Child(prop, "getcontentlength").text().get()));
      if (!len.empty()) {
        size_t used = 0;
        bool ok = true;
        try {
          p.length = std::stoll(len, &used);
        } catch (...) {
          ok = false;
        }
        if (!ok || used != len.size()) {
          return base::Failf("webdav: the content length " + len + " is no whole number");
        }
      }
      p.modified = Child(prop, "getlastmodified").text().get();
      p.collection = static_cast<bool>(Child(Child(prop, "resourcetype"), "collection"));
      p.locked = static_cast<bool>(Child(Child(prop, "lockdiscovery"), "activelock"));
      p.status = Child(ps, "status").text().get();
      dr.props.push_back(std::move(p));
    }
    out.push_back(std::move(dr));
  }
  return out;
}

std::string MustPath(std::string_view address) {
  std::string_view p = address;
  if (auto scheme = p.find("://"); scheme != std::string_view::npos && p.find('/') > scheme) {
    auto slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view("") : p.substr(slash);
  }
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  std::string once, twice;
  if (!PercentDecode(p, once)) return std::string(address);
  if (!PercentDecode(once, twice)) return once;
  return twice;
}

base::TimePoint ParseHttpDate(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return {};
  // IMF-fixdate, RFC 850 and asctime forms all carry a weekday and a time
  // of day; curl's parser reads all three.
  time_t secs = curl_getdate(t.c_str(), nullptr);
  if (secs < 0) return {};
  return base::FromUnixSeconds(secs);
}

OpenResult OpenWebDAV(const Target& t, const HttpOptions& opts) {
  if (t.Host.empty()) return std::unexpected(base::Error::Coded(CodeInvalidParams, "the WebDAV target needs a host", false));
  std::string host = HostPort(t.Host, t.Port);
  // The password would travel readable by anyone on the way.
  if (!t.TLS && !t.Username.empty() && !IsLoopbackHost(host)) {
    return std::unexpected(base::Error::Coded(CodeInvalidParams,
                              "the WebDAV target sends its password only over HTTPS (or to this computer)", false));
  }
  std::string trimmed = TrimChars(t.Path, "/");
  std::string basePath = trimmed.empty() ? "/" : "/" + trimmed + "/";
  auto store = std::make_unique<WebDavStore>(t.TLS ? "https" : "http", host, basePath, t.Username, t.Auth.Password,
                                             opts);
  auto url = store->Url("");
  auto probe = store->DoUrl("PROPFIND", *url, {}, false, {{"Depth", "0"}});
  if (!probe) return std::unexpected(base::Error::Coded(CodeUnreachable, probe.error().Message(), true));
  long st = probe->status;
  if (st == 401 || st == 403) return std::unexpected(base::Error::Coded(CodeAuthFailed, "the WebDAV server refuses the user", false));
  if (st == 404) {
    if (auto made = store->MkdirAll(""); !made) {
      return std::unexpected(base::Error::Coded(CodeUnreachable, "the folder cannot be made: " + made.error().Message(), false));
    }
  } else if (st != 200 && st != 207) {
    return std::unexpected(base::Error::Coded(CodeUnreachable, "the WebDAV server answers " + probe->statusText, false));
  }
  // Locks and pins of the repository rest on create-once: the probe makes
  // one file twice through the store's own create, and a server that lets
  // the second replace the first is refused.
  if (auto refused = store->ProbeCreateOnce()) return std::unexpected(std::move(*refused));
  return std::unique_ptr<Store>(std::move(store));
}

OpenResult openWebDAV(const Target& t) { return OpenWebDAV(t); }

}  // namespace quorvane::archive
