#include "internal/archive/sigv4.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::archive {
namespace {

struct Case {
  std::string name;
  std::string method;
  std::string host;
  std::string path;  // encoded
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string region;
};

std::vector<Case> Cases() {
  return {
      {"list with continuation", "GET", "127.0.0.1:9000", "/backups",
       {{"list-type", "2"}, {"prefix", "pc1/image/"}, {"delimiter", "/"},
        {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=+x y"}},
       {},
       "",
       "us-east-1"},
      {"conditional put", "PUT", "s3.example.test", "/backups/pc1/image/packs/ab%20cd",
       {},
       {{"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}, {"Content-Length", "11"}},
       "hello world",
       "eu-central-1"},
      {"ranged get", "GET", "localhost:4569", "/b/k", {}, {{"Range", "bytes=90-99"}}, "", "us-east-1"},
      {"head of a key with unicode", "HEAD", "127.0.0.1:9000", "/b/" + UriEncode("ordner/düfte ~x.bin", true), {}, {},
       "", "us-west-2"},
      {"bucket check", "HEAD", "127.0.0.1", "/bucket-1", {}, {{"X-Custom", "  a   b  "}}, "", "ap-southeast-2"},
      {"empty query value", "GET", "127.0.0.1:9000", "/b", {{"location", ""}}, {}, "", "us-east-1"},
  };
}

std::string Python() {
  // The interpreter that has botocore: the one on PATH, else Debian's.
  for (std::string py : {base::FindProgram("python3"), std::string("/usr/bin/python3")}) {
    if (py.empty()) continue;
    auto r = base::RunProcess({py, "-c", "import botocore"});
    if (r && r->exitCode == 0) return py;
  }
  return "";
}

TEST(SigV4, MatchesBotocore) {
  std::string py = Python();
  ASSERT_FALSE(py.empty()) << "botocore is missing: install python3-botocore (tools/deps/peers.txt)";
  const int64_t when = 1'767'139'200 + 3 * 3600 + 25 * 60 + 7;  // 2025-12-31T03:25:07Z
  std::string input;
  std::vector<std::string> ours;
  for (const auto& c : Cases()) {
    SigV4Request req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    req.headers = c.headers;
    req.headers.emplace_back("Host", c.host);
    req.payloadHash = Sha256Hex(c.body);
    SigV4Credentials cred{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.region};
    ours.push_back(SignV4(req, cred, base::FromUnixSeconds(when)).authorization);

    std::string url = "http://" + c.host + c.path;
    for (size_t i = 0; i < c.query.size(); i++) {
      url += (i ? "&" : "?") + UriEncode(c.query[i].first, false) + "=" + UriEncode(c.query[i].second, false);
    }
    base::Json headers = base::Json::array();
    for (const auto& [k, v] : c.headers) headers.push_back({k, v});
    headers.push_back({"X-Amz-Content-SHA256", req.payloadHash});
    input += base::JsonLine(base::Json{{"method", c.method}, {"url", url}, {"headers", headers}, {"body", c.body},
                             {"access", cred.accessKey}, {"secret", cred.secretKey}, {"region", c.region},
                             {"time", when}}) +
             "\n";
  }
  auto r = base::RunProcess({py, QUORVANE_SOURCE_DIR "/internal/archive/testdata/sigv4_botocore.py"}, input);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->exitCode, 0) << r->err;
  auto theirs = base::Split(r->out, "\n");
  auto cases = Cases();
  for (size_t i = 0; i < cases.size(); i++) {
    ASSERT_LT(i, theirs.size());
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].name;
  }
}

// The worked example of the service's documentation for a GET with a range,
// so the signing is pinned without any second implementation at hand.
TEST(SigV4, PublishedExample) {
  SigV4Request req;
  req.method = "GET";
  req.path = "/test.txt";
  req.headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}};
  req.payloadHash = Sha256Hex("");
  SigV4Credentials cred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
  auto s = SignV4(req, cred, base::FromUnixSeconds(1'369'353'600));  // 2013-05-24T00:00:00Z
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, UriEncode) {
  EXPECT_EQ(UriEncode("a b/c~d+e=", true), "a%20b/c~d%2Be%3D");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("ü", false), "%C3%BC");
}

// The payload hash of a body in parts is that of the parts joined, empty
// parts and no parts at all included.
TEST(SigV4, PayloadHashOfParts) {
  const std::string body = "the body of a pack, sent in parts";
  const auto b = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const std::vector<std::span<const uint8_t>> parts = {b.first(3), b.subspan(3, 0), b.subspan(3)};
  EXPECT_EQ(Sha256PartsHex(parts), Sha256Hex(body));
  EXPECT_EQ(Sha256PartsHex({}), Sha256Hex(""));
}

}  // namespace
}  // namespace quorvane::archive
