// The HTTP client against a small server on loopback that answers with
// bodies of any length.
#include "internal/archive/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A body given in parts goes out as one, in order, with empty parts and
// parts of every size between; the hook before the last byte runs once,
// when all but that byte went out.
TEST(HttpClient, BodyPartsGoOutAsOneBody) {
  httplib::Server srv;
  std::mutex mu;
  std::string got;
  srv.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    got = req.body;
    res.status = 201;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { srv.listen_after_bind(); });
  std::string big(700'000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  auto bytes = [](std::string_view s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  const std::string_view b(big);
  const std::vector<std::vector<std::span<const uint8_t>>> cases = {
      {bytes(b)},
      {bytes(b.substr(0, 1)), bytes(b.substr(1, 0)), bytes(b.substr(1, 300'000)), bytes(b.substr(300'001))},
      {bytes(b.substr(0, 0)), bytes(b.substr(0, 699'999)), bytes(b.substr(699'999)), bytes(b.substr(0, 0))},
      {bytes(b.substr(0, 0))},
  };
  HttpClient c;
  for (size_t k = 0; k < cases.size(); k++) {
    std::string want;
    for (auto part : cases[k]) want.append(reinterpret_cast<const char*>(part.data()), part.size());
    HttpRequest req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/obj";
    req.hasBody = true;
    req.bodyParts = cases[k];
    int hooked = 0;
    req.beforeBodyEnd = [&] { hooked++; };
    auto r = c.Do(req);
    ASSERT_TRUE(r) << k << ": " << r.error().Message();
    EXPECT_EQ(r->status, 201) << k;
    EXPECT_EQ(hooked, 1) << k;
    std::lock_guard g(mu);
    EXPECT_EQ(got.size(), want.size()) << k;
    EXPECT_TRUE(got == want) << k;
  }
  srv.stop();
}

}  // namespace
}  // namespace quorvane::archive
