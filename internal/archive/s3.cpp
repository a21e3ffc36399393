/*
 * Keeps files as objects of one S3 bucket and imitates folders through key prefixes. Operations
 * turn a relative path into a key and go through Send, which signs and performs one HTTP request.
 * An unwanted status becomes an error that carries the service's code, and callers use that code
 * to tell a missing or an existing object from other failures. Opening a store checks the target,
 * contacts the bucket and tries out conditional uploads before the store is handed out. Writers
 * and readers call back into the store, so it has to outlive them.
 */
#include "internal/archive/s3.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "internal/archive/net.h"
#include "internal/archive/sigv4.h"
#include "internal/archive/webdav.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace quorvane::archive {
namespace {

// Bounds a whole listing, not a single request: List looks at it before each page, so a request
// already running may end later.
constexpr auto kOpDeadline = std::chrono::minutes(5);

// Strips every repetition at both ends and leaves the inside alone: "//a//b/" with '/' gives
// "a//b", and "///" gives an empty string.
std::string Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string LastOf(std::string_view key) {
  auto k = key.rfind('/');
  return std::string(k == std::string_view::npos ? key : key.substr(k + 1));
}

// Compares names without their namespace prefix, so "s3:Code" matches "Code". When nothing
// matches, the result is an empty node whose text reads as "", so callers chain .text().get()
// without a check.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children()) {
    std::string_view name = c.name();
    if (auto p = name.find(':'); p != std::string_view::npos) name = name.substr(p + 1);
    if (c.type() == pugi::node_element && name == local) return c;
  }
  return {};
}

// Prefers code and message from the XML body and falls back to the HTTP status. The code is also
// attached as a detail, which S3Code reads back, so callers never have to parse the message text.
base::Error ServiceError(const HttpResponse& r, std::string_view what) {
  std::string code, message;
  pugi::xml_document doc;
  if (!r.body.empty() && doc.load_buffer(r.body.data(), r.body.size())) {
    auto e = doc.document_element();
    code = Child(e, "Code").text().get();
    message = Child(e, "Message").text().get();
  }
  if (code.empty()) {
    // Answers without a body (HEAD) carry only their status.
    switch (r.status) {
      case 404: code = "NotFound"; break;
      case 412: code = "PreconditionFailed"; break;
      case 403: code = "AccessDenied"; break;
      default: code = std::to_string(r.status);
    }
  }
  if (message.empty()) message = r.statusText;
  return base::Error::New(fmt::format("s3: {}: {}: {}", what, code, message)).WithDetail(S3ErrorCode{code});
}

class S3Store : public Store {
 public:
  S3Store(std::string scheme, std::string endpoint, std::string bucket, std::string prefix, SigV4Credentials cred,
          const HttpOptions& opts)
      : scheme_(std::move(scheme)),
        endpoint_(std::move(endpoint)),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        cred_(std::move(cred)),
        client_(opts) {}

  // The path is checked before the prefix is joined on, so a rejected path never becomes a key.
  // With prefix "pc", "image/7" becomes "pc/image/7".
  base::Result<std::string> Key(std::string_view rel) const {
    QV_ASSIGN(auto checked, SafeRel(rel));
    return prefix_.empty() ? checked : prefix_ + "/" + checked;
  }

  // One signed request on the bucket (key empty) or an object.
  base::Result<HttpResponse> Send(const std::string& method, const std::string& key,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string_view body = {},
                                  bool hasBody = false, std::optional<std::chrono::seconds> timeout = {},
                                  std::span<uint8_t> into = {}, int64_t intoFirst = 0,
                                  std::span<const std::span<const uint8_t>> bodyParts = {}) {
    SigV4Request sreq;
    sreq.method = method;
    // The signature covers this encoded path, and the URL below reuses the same string. If the two
    // differed, the service would compute another signature and refuse the request.
    sreq.path = "/" + UriEncode(bucket_, false) + (key.empty() ? "" : "/" + UriEncode(key, true));
    sreq.query = query;
    // Host has to be in the list before it is copied into the signing request, because SigV4
    // requires it to be signed.
    headers.emplace_back("Host", endpoint_);
    sreq.headers = headers;
    // Parts win over body when both are given. The hash is signed and also sent as
    // x-amz-content-sha256, so it must describe exactly the bytes that go out.
    sreq.payloadHash = bodyParts.empty() ? Sha256Hex(body) : Sha256PartsHex(bodyParts);
    auto sig = SignV4(sreq, cred_, base::RealClock().Now());
    HttpRequest req;
    req.method = method;
    req.url = scheme_ + "://" + endpoint_ + sreq.path;
    for (size_t i = 0; i < query.size(); i++) {
      req.url += (i ? "&" : "?") + UriEncode(query[i].first, false) + "=" + UriEncode(query[i].second, false);
    }
    req.headers = std::move(headers);
    // These headers come out of the signing step, so they can only be added after it.
    req.headers.emplace_back("x-amz-date", sig.amzDate);
    req.headers.emplace_back("x-amz-content-sha256", sreq.payloadHash);
    req.headers.emplace_back("Authorization", sig.authorization);
    req.body = body;
    req.bodyParts = bodyParts;
    req.hasBody = hasBody;
    req.timeout = timeout;
    req.into = into;
    req.intoFirst = intoFirst;
    return client_.Do(req);
  }

  // Asks with HEAD, so no content is transferred. An answer other than 200 is an error; for a
  // missing object its code is "NotFound", since HEAD brings no XML to take "NoSuchKey" from.
  base::Result<FileInfo> StatObject(const std::string& key) {
    QV_ASSIGN(auto r, Send("HEAD", key, {}, {}));
    if (r.status != 200) return base::Fail(ServiceError(r, "stat " + key));
    FileInfo fi;
    fi.Name = LastOf(key);
    fi.Size = std::strtoll(r.Header("content-length").c_str(), nullptr, 10);
    fi.ModTime = ParseHttpDate(r.Header("last-modified"));
    return MakeInfo(fi.Name, fi.Size, fi.ModTime, false);
  }

  // Uploads the whole object unless one exists under the key.
  base::Status PutIfAbsent(const std::string& key, std::string_view body) {
    const OnePart whole(body);
    return PutIfAbsent(key, whole.parts());
  }
  base::Status PutIfAbsent(const std::string& key, std::span<const std::span<const uint8_t>> body) {
    // If-None-Match: * asks the service to store the object only while the key is free, which
    // makes check and upload one step. hasBody is set because the content travels in the parts
    // while the plain body stays empty.
    QV_ASSIGN(auto r, Send("PUT", key, {}, {{"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}},
                           {}, true, {}, {}, 0, body));
    if (r.status == 200) return base::Ok();
    auto err = ServiceError(r, "put " + key);
    // A 412 without an XML body matches too, because ServiceError gives that status the same code.
    if (S3Code(err) == "PreconditionFailed") return base::Fail(base::ErrExist);
    return base::Fail(err);
  }

  // Both ends are inclusive, as in the Range header: first 0 and last 99 ask for 100 bytes. The
  // status is not judged here; the raw answer goes back to the reader made in Open.
  base::Result<HttpResponse> GetRange(const std::string& key, int64_t first, int64_t last, std::span<uint8_t> into) {
    return Send("GET", key, {}, {{"Range", fmt::format("bytes={}-{}", first, last)}}, {}, false, {}, into, first);
  }

  // Only 404 means "no such bucket". Other answers, such as 403, are errors, so OpenS3 can report
  // a refused access differently from a missing bucket.
  base::Result<bool> BucketExists() {
    // The first contact with the service waits half a minute at most.
    QV_ASSIGN(auto r, Send("HEAD", "", {}, {}, {}, false, std::chrono::seconds(30)));
    if (r.status == 200) return true;
    if (r.status == 404) return false;
    return base::Fail(ServiceError(r, "bucket " + bucket_));
  }

  base::Status Close() override { return base::Ok(); }

  base::Result<std::unique_ptr<WriteCloser>> Create(std::string_view rel) override {
    QV_ASSIGN(auto key, Key(rel));
    // The path is checked at once, but the look for an existing object and the upload happen only
    // when the writer hands over its content. ErrExist therefore comes from the writer, not from
    // Create.
    return std::unique_ptr<WriteCloser>(new BufferedWriter([this, key](std::string_view content) -> base::Status {
      const OnePart whole(content);
      return PutNew(key, whole.parts());
    }));
  }

  // The PUT's body (and its hash) goes from the caller's parts: a pack is
  // never gathered.
  base::Status CreateWhole(std::string_view rel, std::span<const std::span<const uint8_t>> parts) override {
    QV_ASSIGN(auto key, Key(rel));
    return PutNew(key, parts);
  }

  // Both creates: a look first, then the conditional PUT.
  base::Status PutNew(const std::string& key, std::span<const std::span<const uint8_t>> body) {
    // Spares sending a large body when the object is already there. It proves nothing more:
    // another client may create the key right after, and a failed look also falls through, so the
    // conditional PUT decides.
    if (StatObject(key)) return base::Fail(base::ErrExist);
    return PutIfAbsent(key, body);
  }

  // False also covers a failed request. A caller that must tell "missing" from "unreachable" needs
  // the error of Stat.
  bool Exists(std::string_view rel) override { return Stat(rel).has_value(); }

  base::Result<std::vector<FileInfo>> List(std::string_view rel) override {
    QV_ASSIGN(auto key, Key(rel));
    std::string prefix = Trim(key, '/');
    // The closing slash limits the listing to this folder; without it "pc/image" would also match
    // "pc/image2/x". Together with the delimiter, deeper keys come back rolled up as one prefix
    // per subfolder.
    if (!prefix.empty()) prefix += "/";
    const auto until = base::BootClock().Now() + kOpDeadline;
    std::vector<FileInfo> out;
    std::string token;
    // Every page but the last brings entries; pages without any still
    // count, so a service that keeps answering "truncated" cannot hold the
    // loop for ever.
    for (size_t pages = 0;; pages++) {
      if (base::BootClock().Now() > until) return base::Failf("s3: list " + prefix + ": deadline exceeded");
      if (pages > kMaxListEntries) return base::Fail(TooManyEntries("s3: list " + prefix));
      std::vector<std::pair<std::string, std::string>> q = {
          {"list-type", "2"}, {"prefix", prefix}, {"delimiter", "/"}, {"encoding-type", "url"}};
      if (!token.empty()) q.emplace_back("continuation-token", token);
      QV_ASSIGN(auto r, Send("GET", "", q, {}));
      if (r.status != 200) return base::Fail(ServiceError(r, "list " + prefix));
      QV_ASSIGN(auto page, ParseListPage(r.body));
      // Objects and rolled-up prefixes of one page in ascending key order.
      std::vector<std::pair<std::string, FileInfo>> entries;
      for (auto& o : page.objects) {
        std::string rest = o.key.starts_with(prefix) ? o.key.substr(prefix.size()) : o.key;
        // An object whose key equals the prefix itself, as some tools create to mark a folder, has
        // no name left and is skipped.
        if (rest.empty()) continue;
        FileInfo fi;
        fi.Name = rest;
        fi.Size = o.size;
        fi.ModTime = o.modTime;
        entries.emplace_back(o.key, std::move(fi));
      }
      for (auto& p : page.prefixes) {
        std::string rest = p.starts_with(prefix) ? p.substr(prefix.size()) : p;
        if (rest.empty()) continue;
        FileInfo fi;
        // A rolled-up prefix ends with the delimiter: "pc/image/sub/" under "pc/image/" leaves
        // "sub/", listed as folder "sub".
        fi.IsDir = rest.ends_with("/");
        fi.Name = fi.IsDir ? rest.substr(0, rest.size() - 1) : rest;
        entries.emplace_back(p, std::move(fi));
      }
      // The order is that of full keys, where a folder still has its slash: "a.txt" comes before
      // folder "a", because '.' sorts before '/'. Pages are not merged, so the overall order rests
      // on the service sending them in order.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Compares with the room left before anything is appended; min keeps the unsigned
      // subtraction from wrapping. With a limit of 1000000 and pages of 1000 entries, 1000 pages
      // fit exactly and the next one fails.
      if (entries.size() > kMaxListEntries - std::min(kMaxListEntries, out.size())) {
        return base::Fail(TooManyEntries("s3: list " + prefix));
      }
      for (auto& e : entries) out.push_back(MakeInfo(e.second.Name, e.second.Size, e.second.ModTime, e.second.IsDir));
      // Without a token the next request would fetch the first page again, so a page that claims
      // more but names no token ends the listing.
      if (!page.truncated || page.nextToken.empty()) break;
      token = page.nextToken;
    }
    return out;
  }

  // Folders are only key prefixes: nothing to make, nothing to remove.
  base::Status MkdirAll(std::string_view rel) override {
    QV_TRY(SafeRel(rel));
    return base::Ok();
  }

  base::Result<std::unique_ptr<ReadCloser>> Open(std::string_view rel) override {
    QV_ASSIGN(auto key, Key(rel));
    // The size is needed to build the reader, and asking for it here makes a missing object fail
    // at Open instead of at the first read.
    auto st = StatObject(key);
    if (!st) {
      auto code = S3Code(st.error());
      if (code == "NoSuchKey" || code == "NotFound") return base::Fail(PathError("open", rel, base::ErrNotExist));
      return base::Fail(st.error());
    }
    return std::unique_ptr<ReadCloser>(new RangedReader(
        st->Size,
        [this, key](int64_t first, int64_t last, std::span<uint8_t> into) { return GetRange(key, first, last, into); },
        [key](const HttpResponse& r) { return ServiceError(r, "get " + key); }));
  }

  base::Status Remove(std::string_view rel) override {
    QV_ASSIGN(auto key, Key(rel));
    QV_ASSIGN(auto r, Send("DELETE", key, {}, {}));
    // S3 also answers 204 for a key that does not exist, so removing a missing object succeeds
    // there.
    if (r.status >= 200 && r.status < 300) return base::Ok();
    return base::Fail(ServiceError(r, "remove " + key));
  }

  base::Status RemoveEmptyDir(std::string_view rel) override {
    QV_TRY(SafeRel(rel));
    return base::Ok();
  }

  // An object wins over a folder of the same name. Only when no object has the key is the path
  // listed, and one entry below it is enough to report a folder, with size 0 and no time.
  base::Result<FileInfo> Stat(std::string_view rel) override {
    QV_ASSIGN(auto key, Key(rel));
    auto st = StatObject(key);
    if (st) return st;
    auto code = S3Code(st.error());
    if (code != "NoSuchKey" && code != "NotFound") return base::Fail(st.error());
    auto below = List(rel);
    if (below && !below->empty()) {
      return MakeInfo(LastOf(key), 0, {}, true);
    }
    return base::Fail(PathError("stat", rel, base::ErrNotExist));
  }

  const std::string& Prefix() const { return prefix_; }

 private:
  std::string scheme_, endpoint_, bucket_, prefix_;
  SigV4Credentials cred_;
  HttpClient client_;
};

// What a client accepts as an endpoint: a host name or address with an
// optional port, nothing else.
bool ValidEndpoint(std::string_view e) {
  if (e.empty()) return false;
  for (char c : e) {
    // The endpoint goes unescaped into the URL and the Host header, so characters such as '/', '@'
    // or '?' would change where a request goes. Brackets and colons let "[::1]:9000" pass.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// An error without this detail gives an empty string, which matches none of the codes callers
// compare with.
std::string S3Code(const base::Error& err) {
  auto* d = err.Detail<S3ErrorCode>();
  return d ? d->code : std::string();
}

S3Location SplitS3Path(std::string_view path) {
  std::string p = Trim(path, '/');
  auto k = p.find('/');
  if (k == std::string::npos) return {p, ""};
  // The second trim handles doubled slashes: "bkt//a/b" splits into "bkt" and "/a/b", which
  // becomes "a/b". A leading slash left in the prefix would end up in every key.
  return {p.substr(0, k), Trim(p.substr(k + 1), '/')};
}

base::Result<S3ListPage> ParseListPage(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return base::Failf("s3: the listing is no XML document");
  auto root = doc.document_element();
  S3ListPage page;
  // Keys come percent-encoded (encoding-type=url), so any byte survives XML.
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      // Both hex digits must be present, which also keeps stoi from throwing; an incomplete escape
      // such as "%2" at the end stays as it is. "a%2Fb+c" decodes to "a/b c".
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else if (s[i] == '+') {
        out += ' ';
      } else {
        out += s[i];
      }
    }
    return out;
  };
  // Decodes only if the answer itself says its keys are encoded. Otherwise a key that really
  // contains "%41" would turn into one with "A".
  bool encoded = std::string_view(Child(root, "EncodingType").text().get()) == "url";
  auto text = [&](const pugi::xml_node& n) {
    std::string t = n.text().get();
    return encoded ? decode(t) : t;
  };
  for (auto c : root.children()) {
    std::string_view name = c.name();
    if (name == "Contents") {
      S3ListPage::Object o;
      o.key = text(Child(c, "Key"));
      o.size = std::strtoll(Child(c, "Size").text().get(), nullptr, 10);
      // A time that cannot be parsed leaves the default value and does not fail the page.
      if (auto t = base::ParseRFC3339(Child(c, "LastModified").text().get())) o.modTime = *t;
      page.objects.push_back(std::move(o));
    } else if (name == "CommonPrefixes") {
      page.prefixes.push_back(text(Child(c, "Prefix")));
    }
  }
  page.truncated = std::string_view(Child(root, "IsTruncated").text().get()) == "true";
  // Kept as received, without decoding, because it has to go back to the service unchanged.
  page.nextToken = Child(root, "NextContinuationToken").text().get();
  return page;
}

OpenResult OpenS3(const Target& t, const S3Options& opts) {
  auto loc = SplitS3Path(t.Path);
  // Parameters are checked before the first request, so a wrong target is reported as such and not
  // as an unreachable service.
  if (t.Host.empty() || t.Username.empty() || loc.bucket.empty()) {
    return std::unexpected(base::Error::Coded(CodeInvalidParams, "the S3 target needs endpoint, access key and bucket", false));
  }
  std::string endpoint = HostPort(t.Host, t.Port);
  if (!ValidEndpoint(endpoint)) {
    return std::unexpected(base::Error::Coded(CodeInvalidParams, "s3: the endpoint " + endpoint + " is no host name or address", false));
  }
  auto store = std::make_unique<S3Store>(t.TLS ? "https" : "http", endpoint, loc.bucket, loc.prefix,
                                         SigV4Credentials{t.Username, t.Auth.Password, t.Region}, opts.http);
  auto exists = store->BucketExists();
  if (!exists) return std::unexpected(base::Error::Coded(CodeUnreachable, exists.error().Message(), true));
  if (!*exists) return std::unexpected(base::Error::Coded(CodeUnreachable, "the bucket " + loc.bucket + " does not exist", false));
  // Locks and pins of the repository rest on create-once: a service that
  // lets a conditional upload replace an object is refused.
  std::string probe = (loc.prefix.empty() ? "" : loc.prefix + "/") + ".quorvane-probe-" + base::RandomHex(8);
  if (store->PutIfAbsent(probe, "1")) {
    // The same key again: a service that honours the condition answers 412 here. The probe may be
    // deleted only afterwards, or the second upload would find the key free and succeed.
    auto second = store->PutIfAbsent(probe, "2");
    (void)store->Send("DELETE", probe, {}, {});
    if (second) {
      return std::unexpected(base::Error::Coded(CodeUnsupported,
                                "the S3 service overwrites objects despite If-None-Match: *, so objects cannot be "
                                "created once",
                                false));
    }
  }
  return std::unique_ptr<Store>(std::move(store));
}

OpenResult openS3(const Target& t) { return OpenS3(t); }

}  // namespace quorvane::archive
