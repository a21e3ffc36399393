// The HTTP client against a small server on loopback that answers with
// bodies of any length.
#include "internal/archive/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace quorvane::archive {
namespace {

// Answers every request with `status` and a body of `size` bytes.
class BigAnswers {
 public:
  BigAnswers(int status, size_t size) {
    auto answer = [status, size](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(std::string(size, 'x'), "application/xml");
    };
    srv_.Get(".*", answer);
    srv_.set_error_handler([status, size](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(std::string(size, 'x'), "application/xml");
    });
    // One request per connection: the server stops without waiting for idle ones.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
  }
  ~BigAnswers() { srv_.stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
};

// Answers that are no ranged read are kept only up to their bound: a longer
// one fails the exchange instead of filling the memory; the bytes of a
// ranged read go to the caller's buffer and know no such bound.
TEST(HttpClient, BodiesAreBounded) {
  struct Case {
    const char* what;
    int status;
    size_t size;
    bool ranged;
    bool ok;
  };
  const size_t limit = 1 << 20;
  const Case cases[] = {
      {"a body at the bound", 207, limit, false, true},
      {"a body past the bound", 207, limit + 1, false, false},
      {"an error text past the bound", 500, limit + 1, true, false},
      {"a ranged read past the bound", 200, limit + 1, true, true},
  };
  HttpClient c;
  for (const auto& k : cases) {
    BigAnswers srv(k.status, k.size);
    std::vector<uint8_t> buf(k.ranged ? limit + 1 : 0);
    HttpRequest req;
    req.method = "GET";
    req.url = srv.Url();
    req.maxBody = limit;
    if (k.ranged) req.into = buf;
    auto r = c.Do(req);
    ASSERT_EQ(r.has_value(), k.ok) << k.what << ": " << (r ? r->statusText : r.error().Message());
    if (!r) {
      EXPECT_NE(r.error().Message().find("the answer is longer than 1048576 bytes"), std::string::npos)
          << r.error().Message();
      continue;
    }
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(k.ranged ? r->placed : r->body.size(), k.size) << k.what;
  }
  HttpRequest plain;
  EXPECT_EQ(plain.maxBody, kMaxAnswerBytes) << "every request is bounded unless told otherwise";
}

}  // namespace
}  // namespace quorvane::archive
