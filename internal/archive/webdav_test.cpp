/*
 * Checks the WebDAV helpers and the ranged reader without a network. Literal XML, paths, dates and
 * host names go straight into the parsing functions, and the two refusal cases of OpenWebDAV end
 * in an error before a target exists. The RangedReader tests replace the HTTP request with a
 * lambda that passes scripted bytes to a RangeSink, which puts them into the caller's buffer.
 * ASSERT guards most results that later lines dereference or index, so a failure stops that test
 * there.
 */
#include "internal/archive/webdav.h"

#include <gtest/gtest.h>

namespace quorvane::archive {
namespace {

TEST(WebDav, PropfindBodyIsFixed) {
  // The exact length catches any added or lost character in the body, which the prefix and the
  // single element checked below would let through.
  EXPECT_EQ(kPropfindBody.size(), 171u);
  EXPECT_TRUE(kPropfindBody.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">"));
  EXPECT_NE(kPropfindBody.find("<D:lockdiscovery/>"), std::string_view::npos) << "locks tell files on their way";
}

TEST(WebDav, MultistatusShowsActiveLocks) {
  // The empty file a LOCK made (lighttpd's form), a file with an empty
  // lockdiscovery, and one without the property.
  const char* xml = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/dav/new.bin</D:href>
  <D:propstat><D:prop><D:getcontentlength>0</D:getcontentlength><D:lockdiscovery><D:activelock>
    <D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>
    <D:locktoken><D:href>urn:uuid:1</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>
  <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response><D:href>/dav/old.bin</D:href>
  <D:propstat><D:prop><D:getcontentlength>7</D:getcontentlength><D:lockdiscovery/></D:prop>
  <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response><D:href>/dav/plain.bin</D:href>
  <D:propstat><D:prop><D:getcontentlength>0</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
</D:multistatus>)";
  auto r = ParseMultistatus(xml);
  ASSERT_TRUE(r) << r.error().Message();
  // The loop below compares positions, so each response has to give one entry, in document order.
  ASSERT_EQ(r->size(), 3u);
  std::vector<bool> locked;
  // A response without any propstat would have no props to index; it counts as not locked here.
  for (const auto& e : *r) locked.push_back(!e.props.empty() && e.props[0].locked);
  // Only an activelock inside lockdiscovery counts as a lock: the empty lockdiscovery of old.bin
  // and the missing one of plain.bin both read as unlocked. A length of 0 alone does not mean
  // locked either, as plain.bin shows.
  EXPECT_EQ(locked, (std::vector<bool>{true, false, false}));
}

TEST(WebDav, MultistatusMatchesLocalNames) {
  // Apache's habit of a second prefix for the same namespace, a default
  // namespace, a full address as href, a failed propstat and a later one.
  const char* xml = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response xmlns:lp1="DAV:">
  <D:href>/dav/backup/</D:href>
  <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
    <lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified></D:prop>
    <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<response xmlns="DAV:">
  <href>http://h:8080/dav/backup/a%20b.bin</href>
  <propstat><prop><getcontentlength> 1234 </getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat>
  <propstat><prop><getcontentlength>99</getcontentlength></prop><status>HTTP/1.1 404 Not Found</status></propstat>
</response>
<D:response><D:href>/dav/backup/empty</D:href>
  <D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
</D:multistatus>)";
  auto r = ParseMultistatus(xml);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].href, "/dav/backup/");
  ASSERT_EQ((*r)[0].props.size(), 1u);
  // The collection element carries the prefix D inside a resourcetype with the prefix lp1. Both
  // stand for DAV:, so matching on prefixes would miss it.
  EXPECT_TRUE((*r)[0].props[0].collection);
  EXPECT_EQ((*r)[0].props[0].modified, "Sun, 06 Nov 1994 08:49:37 GMT");
  // Each propstat keeps its own entry with its own status, in document order. Merging them would
  // let the 99 of the 404 block replace the 1234 of the 200 block.
  ASSERT_EQ((*r)[1].props.size(), 2u);
  // The blanks around the number in the XML are not part of the value.
  EXPECT_EQ((*r)[1].props[0].length, 1234);
  EXPECT_FALSE((*r)[1].props[0].collection);
  EXPECT_EQ((*r)[1].props[1].status, "HTTP/1.1 404 Not Found");
  // An empty length element reads as 0 and is no error, unlike the malformed number in the next
  // test.
  EXPECT_EQ((*r)[2].props[0].length, 0);
}

TEST(WebDav, MultistatusRefusesBadDocuments) {
  // The tags are balanced here, but 12x is no number: the answer must be an error and not a length
  // of 12.
  EXPECT_FALSE(ParseMultistatus("<multistatus><response><propstat><prop><getcontentlength>12x</getcontentlength>"
                                "</prop></propstat></response></multistatus>"));
  // Input that ends with elements still open is an error, so a cut-off answer cannot pass for a
  // short listing.
  EXPECT_FALSE(ParseMultistatus("<multistatus><response>"));
  // Empty text is an error too, not a listing with no entries.
  EXPECT_FALSE(ParseMultistatus(""));
}

TEST(WebDav, MustPath) {
  struct Case {
    std::string in, want;
  };
  // An href may be a bare path or a full address. Scheme, host, port and query are dropped, a
  // trailing slash stays, and an address without a path gives the empty string. In the double case
  // %2525 becomes %25 and then %.
  for (const auto& c : std::vector<Case>{
           {"/dav/a%20b/", "/dav/a b/"},
           {"http://host:81/dav/x?y=1", "/dav/x"},
           {"https://host", ""},
           {"/dav/100%2525", "/dav/100%"},  // decoded twice
           {"/dav/100%25", "/dav/100%"},    // the second decoding fails: once-decoded
           {"/dav/%zz", "/dav/%zz"},        // does not decode at all: as it is
       }) {
    EXPECT_EQ(MustPath(c.in), c.want) << c.in;
  }
}

TEST(WebDav, HttpDates) {
  // The same second in the three date forms of HTTP. The two-digit year 94 has to come out as
  // 1994, and the last form names no zone and pads the day with a blank, yet is read as UTC.
  int64_t want = 784111777;  // 1994-11-06T08:49:37Z
  EXPECT_EQ(base::UnixSeconds(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT")), want);
  EXPECT_EQ(base::UnixSeconds(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT")), want);
  EXPECT_EQ(base::UnixSeconds(ParseHttpDate("Sun Nov  6 08:49:37 1994")), want);
  // A date that cannot be read gives the default time point instead of an error, so callers have
  // to treat that value as unknown.
  EXPECT_EQ(ParseHttpDate("yesterday-ish"), base::TimePoint{});
  EXPECT_EQ(ParseHttpDate(""), base::TimePoint{});
}

TEST(WebDav, OpenRefusesBadRecords) {
  // Only the type is set at first, so the missing host is what gets refused.
  Target t;
  t.Type = "webdav";
  auto r = OpenWebDAV(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_params");
  EXPECT_EQ(r.error().Message(), "the WebDAV target needs a host");
  // A password over plain HTTP to another computer.
  t.Host = "dav.example.test";
  // With the host filled in, the earlier refusal no longer applies. A user name and a host that is
  // not loopback are enough for this one.
  t.Username = "u";
  r = OpenWebDAV(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_params");
}

TEST(WebDav, LoopbackHosts) {
  // Letter case, a port and the brackets of IPv6 must not matter, and the whole 127.x.x.x range
  // counts, not just 127.0.0.1.
  for (std::string h : {"localhost", "LOCALHOST:8080", "127.0.0.1", "127.3.4.5:99", "[::1]:443", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // Near misses: names that merely begin with a loopback name or address belong to other
  // computers, and the short form 127.1 is not accepted.
  for (std::string h : {"127.0.0.1.example.test", "128.0.0.1", "localhost.example", "[::2]", "10.0.0.1", "127.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace quorvane::archive

namespace quorvane::archive {
namespace {

// Ranged reads as the WebDAV and S3 readers make them, against scripted
// answers: a server that honours the range and one that sends everything.
TEST(RangedReader, AsksForExactlyTheBytesNeeded) {
  // Each byte holds its own offset, so a value found in the buffer tells which position it was
  // read from.
  std::string content(100, '\0');
  for (int i = 0; i < 100; i++) content[i] = char(i);
  for (bool honours : {true, false}) {
    SCOPED_TRACE(honours ? "206" : "200");
    // Records each requested range, to show both what was asked for and that no needless request
    // was made.
    std::vector<std::pair<int64_t, int64_t>> asked;
    // The reader gets the total size, a function that fetches one range, and a function that turns
    // a refused response into an error.
    RangedReader r(
        100,
        [&](int64_t first, int64_t last, std::span<uint8_t> into) -> base::Result<HttpResponse> {
          asked.emplace_back(first, last);
          HttpResponse resp;
          resp.status = honours ? 206 : 200;
          // In uneven pieces, as they come off the wire.
          std::string_view sent = honours ? std::string_view(content).substr(first, last - first + 1) : content;
          // The sink knows the offset of the first wanted byte. For a 200 answer it has to skip
          // everything before that offset and drop what no longer fits in the buffer.
          RangeSink sink(into, first);
          // For the range 90 to 99 the pieces are 7 and 3 bytes long; substr shortens the last
          // one.
          for (size_t at = 0; at < sent.size(); at += 7) sink.Take(resp.status, sent.substr(at, 7), resp);
          return resp;
        },
        [](const HttpResponse& r) { return base::Error::New("refused " + std::to_string(r.status)); });
    base::Bytes buf(20);
    // Twenty bytes are wanted at 90 but only ten exist, so the range is cut to 90 to 99, with the
    // last offset inclusive. The ten bytes arrive together with ErrEOF.
    auto tail = r.ReadSome(buf, 90);
    EXPECT_EQ(tail.n, 10u);
    ASSERT_TRUE(tail.err);
    EXPECT_TRUE(tail.err->IsExactly(ErrEOF));
    EXPECT_EQ(buf[0], 90);
    EXPECT_EQ(buf[9], 99);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<int64_t, int64_t>{90, 99}));
    // A buffer filled completely before the end gives no error. With a 200 answer, 40 bytes
    // precede the range and 50 follow it.
    auto mid = r.ReadSome(std::span(buf).first(10), 40);
    EXPECT_TRUE(mid.ok());
    EXPECT_EQ(buf[0], 40);
    // At the end: no request at all.
    auto end = r.ReadSome(buf, 100);
    EXPECT_EQ(end.n, 0u);
    EXPECT_TRUE(end.err && end.err->IsExactly(ErrEOF));
    EXPECT_EQ(asked.size(), 2u);
  }
}

TEST(RangedReader, ShortAndRefusedAnswers) {
  // This server answers 206 but sends three bytes, whatever range was asked for.
  RangedReader cut(
      100,
      [](int64_t first, int64_t, std::span<uint8_t> into) -> base::Result<HttpResponse> {
        HttpResponse resp;
        resp.status = 206;
        RangeSink(into, first).Take(206, "abc", resp);
        return resp;
      },
      [](const HttpResponse&) { return base::Error::New("refused"); });
  base::Bytes buf(10);
  auto r = cut.ReadSome(buf, 0);
  // The three bytes are still reported. The error is ErrUnexpectedEOF because the stated size of
  // 100 promises more data.
  EXPECT_EQ(r.n, 3u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsExactly(ErrUnexpectedEOF));
  auto seq = cut.Read(buf);
  ASSERT_TRUE(seq.err);
  EXPECT_TRUE(seq.err->IsExactly(ErrEOF)) << "a sequential read reports a plain end";
  RangedReader refused(
      100,
      [](int64_t first, int64_t, std::span<uint8_t> into) -> base::Result<HttpResponse> {
        HttpResponse resp;
        resp.status = 403;
        // The text of a refusal must go to the body and not into the caller's buffer, where it
        // would look like file content.
        RangeSink(into, first).Take(403, "no", resp);
        EXPECT_EQ(resp.body, "no") << "an error answer keeps its text";
        EXPECT_EQ(resp.placed, 0u);
        return resp;
      },
      [](const HttpResponse&) { return base::Error::New("GET x: 403 Forbidden"); });
  auto f = refused.ReadSome(buf, 0);
  EXPECT_EQ(f.n, 0u);
  ASSERT_TRUE(f.err);
  // The message comes from the reader's third argument, which is called with the refused response.
  EXPECT_EQ(f.err->Message(), "GET x: 403 Forbidden");
}

}  // namespace
}  // namespace quorvane::archive
