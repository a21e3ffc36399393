// The S3 store against a small scripted service on loopback: answers a
// real service would never give.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/archive/s3.h"

namespace quorvane::archive {
namespace {

// A bucket that takes conditional uploads once per key and whose listing
// says "truncated" on every page, each page with `perPage` new keys.
class EndlessListing {
 public:
  explicit EndlessListing(int perPage) {
    srv_.set_keep_alive_max_count(1000000);
    srv_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      res.status = puts_.insert(req.path).second ? 200 : 412;
    });
    srv_.Delete(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    auto list = [this, perPage](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD" || !req.has_param("list-type")) {
        res.status = 200;
        return;
      }
      int page = pages_++;
      std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated>";
      for (int i = 0; i < perPage; i++) {
        body += fmt::format("<Contents><Key>pc/image/{:08d}-{:04d}</Key><Size>1</Size></Contents>", page, i);
      }
      body += fmt::format("<NextContinuationToken>t{}</NextContinuationToken></ListBucketResult>", page);
      res.set_content(body, "application/xml");
    };
    srv_.Get(".*", list);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
  }
  ~EndlessListing() { srv_.stop(); }
  Target TargetFor() const {
    Target t;
    t.Type = "s3";
    t.Host = "127.0.0.1";
    t.Port = port_;
    t.Username = "AKIAQUORVANETEST";
    t.Auth.Password = "secret";
    t.Path = "bkt/pc";
    return t;
  }
  int Pages() const { return pages_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::mutex mu_;
  std::set<std::string> puts_;
  std::atomic<int> pages_{0};
  std::jthread thread_;
};

// A listing that never ends is cut at its bound of entries with an error,
// instead of growing until the memory or the deadline runs out.
TEST(S3List, EndlessListingIsBounded) {
  EndlessListing srv(1000);
  auto s = OpenS3(srv.TargetFor());
  ASSERT_TRUE(s) << s.error().Message();
  auto list = (*s)->List("image");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "s3: list pc/image/: the listing has more than 1000000 entries");
  EXPECT_LE(srv.Pages(), 1001);
}

}  // namespace
}  // namespace quorvane::archive
