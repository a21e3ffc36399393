// A small HTTP client on libcurl for the WebDAV and S3 stores.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/archive/store.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quorvane::archive {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  // The body in pieces, sent one after the other from the caller's memory
  // in place of `body` when not empty.
  std::span<const std::span<const uint8_t>> bodyParts;
  bool hasBody = false;
  // Basic authentication when user is set.
  std::string user, pass;
  bool basicAuth = false;
  // Answers without a body (HEAD).
  bool noBody = false;
  // In place of the client's time-out for this one exchange.
  std::optional<std::chrono::seconds> timeout;
  // Called once, just before the last bytes of the body go out: the server
  // cannot act on the whole body before, and the caller can order that
  // against its other requests.
  std::function<void()> beforeBodyEnd;
  // A ranged GET's bytes go here in place of the body (see RangeSink).
  std::span<uint8_t> into;
  int64_t intoFirst = 0;
  // Most bytes of a body kept in HttpResponse::body (every answer but the
  // bytes of a ranged read); a longer answer fails the exchange.
  size_t maxBody = kMaxAnswerBytes;
};

struct HttpResponse {
  long status = 0;
  // Code and reason as the server sent them: "500 Internal Server Error".
  std::string statusText;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The bytes placed in HttpRequest::into (answers 200 and 206 only).
  size_t placed = 0;
  std::string Header(const std::string& lowerName) const;
};

// Places the bytes of the answer to a ranged GET in the caller's buffer as
// they arrive: a 206 answer from its start, a 200 answer (the whole object,
// from a server that ignores ranges) from the asked-for first byte on.
// Other answers keep their body (an error text).
class RangeSink {
 public:
  RangeSink(std::span<uint8_t> into, int64_t first) : into_(into), first_(first) {}
  // False when an error text grows past `maxBody`.
  bool Take(long status, std::string_view chunk, HttpResponse& resp, size_t maxBody = kMaxAnswerBytes);

 private:
  std::span<uint8_t> into_;
  int64_t first_;
  int64_t seen_ = 0;  // bytes of a 200 answer gone by
};

struct HttpOptions {
  std::chrono::seconds timeout{300};
  // Trusted certificates in place of the system's (tests with their own CA).
  std::string caFile;
  // The clock of the pauses between looks at a name another writer holds.
  base::Clock* clock = &base::RealClock();
};

// Keeps connections open between exchanges; several threads may send at once.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  base::Result<HttpResponse> Do(const HttpRequest& req);

 private:
  void* take();
  void give(void* h);
  HttpOptions opts_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// The writer of the stores that send a whole object at once: the content
// stays in memory until Close hands it to `put`.
class BufferedWriter : public WriteCloser {
 public:
  using Put = std::function<base::Status(std::string_view content)>;
  explicit BufferedWriter(Put put) : put_(std::move(put)) {}
  IoResult Write(std::span<const uint8_t> data) override;
  base::Status Close() override;

 private:
  Put put_;
  std::string buf_;
  bool closed_ = false;
};

// A reader of an object of known size whose every read is one request for
// exactly the bytes needed; a server that ignores the range and sends the
// whole object is read all the same.
class RangedReader : public ReadCloser, public OffsetReader {
 public:
  // One ranged GET whose bytes go to `into` (HttpRequest::into).
  using Get = std::function<base::Result<HttpResponse>(int64_t first, int64_t last, std::span<uint8_t> into)>;
  // The error of an answer that is neither 200 nor 206.
  using Refused = std::function<base::Error(const HttpResponse&)>;
  RangedReader(int64_t size, Get get, Refused refused)
      : size_(size), get_(std::move(get)), refused_(std::move(refused)) {}
  IoResult Read(std::span<uint8_t> buf) override;
  IoResult ReadSome(std::span<uint8_t> buf, int64_t off) const override;
  base::Status Close() override { return base::Ok(); }

 private:
  int64_t size_;
  Get get_;
  Refused refused_;
  int64_t off_ = 0;
};

// One mutex per key (a folder, a name) of the stores that write whole
// objects, for as long as someone holds or awaits it; an entry goes with
// its last user, so the map holds only keys in use.
class Turns {
  struct State {
    std::mutex mu;
    int users = 0;  // holders and waiters; counted under Turns::mu_
  };
  using Map = std::map<std::string, State, std::less<>>;

 public:
  class Hold {
   public:
    Hold(Turns& t, std::string key) : t_(t) {
      {
        std::lock_guard g(t_.mu_);
        it_ = t_.map_.try_emplace(std::move(key)).first;
        it_->second.users++;
      }
      it_->second.mu.lock();
    }
    ~Hold() {
      it_->second.mu.unlock();
      std::lock_guard g(t_.mu_);
      if (--it_->second.users == 0) t_.map_.erase(it_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Turns& t_;
    Map::iterator it_;
  };

 private:
  std::mutex mu_;  // guards map_ (not the turns themselves)
  Map map_;
};

// True for localhost and addresses of the loopback ranges (127.0.0.0/8, ::1),
// with or without a port.
bool IsLoopbackHost(std::string_view hostPort);

}  // namespace quorvane::archive
