/*
 * Runs HTTP exchanges on pooled curl handles and builds a buffered writer and a ranged reader on
 * top of them. Do takes an idle handle, sets it up from the request and performs the transfer;
 * meanwhile curl calls OnSend for the body and OnHeader and OnBody for the answer, all sharing one
 * Exchange on Do's stack. Answer bytes go to the response body or, for a ranged read, through
 * RangeSink into the caller's buffer. The pool is guarded by a mutex that is not held during a
 * transfer, so exchanges can run side by side.
 */
#include "internal/archive/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/base/strings.h"

namespace quorvane::archive {
namespace {

// Socket reads and upload pieces of this size cost fewer calls on large
// bodies than curl's defaults (16 and 64 KiB).
constexpr long kRecvBuffer = 512 << 10;
constexpr long kSendBuffer = 1 << 20;

struct Exchange {
  HttpResponse* resp = nullptr;
  long status = 0;  // of the latest status line
  std::optional<RangeSink> sink;
  // The body being sent, in pieces, and what of it went out already: in
  // all, and of the piece `part` (the one the next byte comes from).
  std::span<const std::span<const uint8_t>> parts;
  size_t total = 0;
  size_t sent = 0;
  size_t part = 0, inPart = 0;
  const std::function<void()>* beforeEnd = nullptr;
  bool endCalled = false;
  size_t maxBody = kMaxAnswerBytes;
  bool tooLong = false;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->sink) {
    if (!x->sink->Take(x->status, std::string_view(p, size * n), *x->resp, x->maxBody)) {
      x->tooLong = true;
      return 0;
    }
  } else {
    // The min keeps the subtraction from wrapping below zero. With maxBody 100 and 90 bytes held,
    // a chunk of 10 fits and one of 11 ends the transfer.
    if (size * n > x->maxBody - std::min(x->maxBody, x->resp->body.size())) {
      // Returning less than was given ends the transfer.
      x->tooLong = true;
      return 0;
    }
    if (x->resp->body.empty()) {
      // One allocation for a body of announced length.
      auto len = x->resp->headers.find("content-length");
      if (len != x->resp->headers.end()) {
        long long want = std::strtoll(len->second.c_str(), nullptr, 10);
        // The length is only the server's word, so it reserves at most 64 MiB; with a larger or
        // unreadable one the string grows as data comes.
        if (want > 0 && want <= (64LL << 20)) x->resp->body.reserve(static_cast<size_t>(want));
      }
    }
    x->resp->body.append(p, size * n);
  }
  return size * n;
}

// For a body of 10 bytes with a hook and room for all, the first call sends 9 and the next runs
// the hook and sends the last; without a hook all 10 go at once.
size_t OnSend(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t k = std::min(size * n, x->total - x->sent);
  if (k > 0 && x->sent + k == x->total && x->beforeEnd && *x->beforeEnd && !x->endCalled) {
    if (k > 1) {
      // All but the last byte first, so that only the end of the body
      // waits for the hook.
      k--;
    } else {
      x->endCalled = true;
      (*x->beforeEnd)();
    }
  }
  // k never passes what the pieces left hold, so the walk ends.
  for (size_t done = 0; done < k;) {
    auto piece = x->parts[x->part];
    size_t m = std::min(k - done, piece.size() - x->inPart);
    std::memcpy(p + done, piece.data() + x->inPart, m);
    done += m;
    x->inPart += m;
    if (x->inPart == piece.size()) {
      x->part++;
      x->inPart = 0;
    }
  }
  x->sent += k;
  return k;
}

// curl calls this when it must send the body again, as after a lost connection. Offset 5 in pieces
// of 4 and 6 bytes gives part 1 and inPart 1. endCalled stays set, so the hook does not run twice.
int OnSeek(void* ud, curl_off_t off, int origin) {
  auto* x = static_cast<Exchange*>(ud);
  if (origin != SEEK_SET || off < 0 || static_cast<size_t>(off) > x->total) return CURL_SEEKFUNC_FAIL;
  x->sent = static_cast<size_t>(off);
  size_t left = x->sent;
  x->part = 0;
  while (x->part < x->parts.size() && left >= x->parts[x->part].size()) {
    left -= x->parts[x->part].size();
    x->part++;
  }
  x->inPart = left;
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  line = base::TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a proxy): start afresh.
    x->resp->headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found" and status 404. OnBody needs the status while
    // the transfer is still running, to tell the sink what it gets.
    x->resp->statusText = sp == std::string_view::npos ? std::string() : std::string(base::TrimSpace(line.substr(sp)));
    x->status = std::strtol(x->resp->statusText.c_str(), nullptr, 10);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // A repeated header keeps only its last value.
    x->resp->headers[base::AsciiLower(line.substr(0, colon))] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

std::once_flag curlInit;

}  // namespace

bool RangeSink::Take(long status, std::string_view chunk, HttpResponse& resp, size_t maxBody) {
  if (status != 200 && status != 206) {
    if (chunk.size() > maxBody - std::min(maxBody, resp.body.size())) return false;
    resp.body.append(chunk);
    return true;
  }
  if (status == 200) {
    // Skip what lies before the range.
    int64_t skip = std::min<int64_t>(first_ - seen_, static_cast<int64_t>(chunk.size()));
    if (skip > 0) {
      chunk.remove_prefix(static_cast<size_t>(skip));
      seen_ += skip;
    }
  }
  // Bytes past the end of the buffer are dropped yet count as taken, so a whole-object answer does
  // not fail the transfer.
  size_t k = std::min(chunk.size(), into_.size() - resp.placed);
  std::memcpy(into_.data() + resp.placed, chunk.data(), k);
  resp.placed += k;
  return true;
}

std::string HttpResponse::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

HttpClient::HttpClient(HttpOptions opts) : opts_(std::move(opts)) {
  // The flag is shared by all clients, so the process-wide setup runs once even when several are
  // constructed at the same time.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() {
  // Frees only idle handles. A running Do holds its handle outside the list, so it must have ended
  // before this.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle given back last goes out first, as its connection is the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give(void* h) {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  CURL* h = static_cast<CURL*>(take());
  if (!h) return base::Failf("http: the client cannot be made");
  // Clears the options of the last exchange but keeps the handle's open connections.
  curl_easy_reset(h);
  HttpResponse resp;
  Exchange x;
  x.resp = &resp;
  x.maxBody = req.maxBody;
  if (!req.into.empty()) x.sink.emplace(req.into, req.intoFirst);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  bool typed = false;
  for (const auto& [k, v] : req.headers) {
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    typed = typed || base::EqualFoldAscii(k, "Content-Type");
  }
  // A body goes without a content type unless one is given (curl would
  // otherwise call it a form).
  if (req.hasBody && !typed) hdrs = curl_slist_append(hdrs, "Content-Type:");
  // No "Expect: 100-continue" pause before bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which do not suit several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(req.timeout.value_or(opts_.timeout).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRecvBuffer);
  if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (req.method == "HEAD" || req.noBody) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (req.method != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  const OnePart whole(req.body);
  if (req.hasBody) {
    // Sent from the caller's memory piece by piece, whatever the method.
    x.parts = req.bodyParts.empty() ? whole.parts() : req.bodyParts;
    for (auto piece : x.parts) x.total += piece.size();
    x.beforeEnd = &req.beforeBodyEnd;
    // An empty body has no last piece to wait for.
    if (x.total == 0 && req.beforeBodyEnd) {
      x.endCalled = true;
      req.beforeBodyEnd();
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.total));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnSend);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, x.total > 256 << 10 ? kSendBuffer : 64L << 10);
    // CURLOPT_UPLOAD alone would send PUT, so the method is named again for POST and the others.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.pass.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  // curl does not copy the list, so it is freed only after the transfer.
  curl_slist_free_all(hdrs);
  // Only a failed transfer ends here: an answer of 404 or 500 is CURLE_OK and goes to the caller.
  // The failed handle is destroyed with its connections, not given back.
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (x.tooLong) msg = fmt::format("the answer is longer than {} bytes", req.maxBody);
    curl_easy_cleanup(h);
    return base::Failf(req.method + " " + req.url + ": " + msg);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Forget the password before the handle waits for its next use.
  curl_easy_setopt(h, CURLOPT_PASSWORD, "");
  give(h);
  if (resp.statusText.empty()) resp.statusText = std::to_string(resp.status);
  return resp;
}

IoResult BufferedWriter::Write(std::span<const uint8_t> data) {
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {data.size(), std::nullopt};
}

base::Status BufferedWriter::Close() {
  if (closed_) return base::Ok();
  // Set before put_ runs, so the content is handed over at most once, even when put_ fails.
  closed_ = true;
  return put_(buf_);
}

IoResult RangedReader::Read(std::span<uint8_t> buf) {
  auto r = ReadSome(buf, off_);
  off_ += static_cast<int64_t>(r.n);
  if (r.err && r.err->IsExactly(ErrUnexpectedEOF)) r.err = base::Error(ErrEOF);
  return r;
}

// With size_ 100, off 90 and a buffer of 20, it asks for bytes 90 to 99, the last one included,
// and returns 10 with ErrEOF. An answer that places fewer bytes than asked gives ErrUnexpectedEOF,
// or ErrEOF when it places none.
IoResult RangedReader::ReadSome(std::span<uint8_t> buf, int64_t off) const {
  if (off >= size_) return {0, base::Error(ErrEOF)};
  int64_t end = std::min<int64_t>(off + static_cast<int64_t>(buf.size()), size_);
  size_t want = static_cast<size_t>(end - off);
  auto resp = get_(off, end - 1, buf.first(want));
  if (!resp) return {0, resp.error()};
  if (resp->status != 200 && resp->status != 206) return {0, refused_(*resp)};
  size_t n = std::min(want, resp->placed);
  if (n < want) return {n, base::Error(n == 0 ? ErrEOF : ErrUnexpectedEOF)};
  if (want < buf.size()) return {n, base::Error(ErrEOF)};
  return {n, std::nullopt};
}

bool IsLoopbackHost(std::string_view hp) {
  std::string_view host = hp;
  if (host.starts_with("[")) {
    auto end = host.find(']');
    host = host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (host.find(':') != host.rfind(':')) {
    // A bare IPv6 address.
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  std::string h = base::AsciiLower(host);
  if (h == "localhost" || h == "::1") return true;
  // The prefix alone would let in a name such as "127.example.com", so the rest must be digits and
  // exactly three dots.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') dots++;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace quorvane::archive
