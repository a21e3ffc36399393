/*
 * Signs one HTTP request with AWS Signature Version 4. SignV4 brings headers and query into a
 * canonical order and spelling, hashes that text into a string to sign, and signs it with a key
 * derived from the secret, day, region and service. The server rebuilds the same text from what it
 * receives, so the request must go out with the very date, payload hash, headers and query that
 * were signed. Nothing is shared between calls.
 */
#include "internal/archive/sigv4.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"

namespace quorvane::archive {
namespace {

// Returns the raw 32 bytes, not hex, because each result serves as the key of the next step.
std::string HmacSha256(std::string_view key, std::string_view data) {
  const crypto::Hash mac = crypto::HmacSha256(base::AsBytes(key), {base::AsBytes(data)});
  return std::string(base::AsText(mac));
}

// Header values are trimmed and inner runs of spaces become one.
std::string CanonicalValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  // A gap is only remembered here and written before the next character, so "a \t b" becomes "a
  // b".
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Works byte by byte with uppercase hex: "a/b c" gives "a/b%20c" with keepSlash and "a%2Fb%20c"
// without.
std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return base::HexEncode(crypto::Sha256(base::AsBytes(data)));
}

std::string Sha256PartsHex(std::span<const std::span<const uint8_t>> parts) {
  return base::HexEncode(crypto::Sha256Parts(parts));
}

SigV4Signature SignV4(const SigV4Request& req, const SigV4Credentials& cred, base::TimePoint t) {
  SigV4Signature s;
  // Rounds down to whole seconds, then days; the remainder is the time of day. 90061 seconds give
  // day 1 and 01:01:01.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  s.amzDate = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                          hms.minutes().count(), hms.seconds().count());
  std::string day = s.amzDate.substr(0, 8);
  std::string region = cred.region.empty() ? "us-east-1" : cred.region;

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : req.headers) headers.emplace_back(base::AsciiLower(k), CanonicalValue(v));
  // These two are added here, so a caller that also lists them in req.headers would sign a
  // comma-joined value.
  headers.emplace_back("x-amz-content-sha256", req.payloadHash);
  headers.emplace_back("x-amz-date", s.amzDate);
  // Names are already lowercase, so this gives the order the signature needs and puts equal names
  // side by side for the joining below.
  std::sort(headers.begin(), headers.end());

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : req.query) query.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, since the order is that of the encoded bytes; equal names are ordered
  // by value.
  std::sort(query.begin(), query.end());

  std::string canonicalQuery;
  for (size_t i = 0; i < query.size(); i++) {
    if (i) canonicalQuery += '&';
    canonicalQuery += query[i].first + "=" + query[i].second;
  }
  std::string canonicalHeaders, signedHeaders;
  for (size_t i = 0; i < headers.size(); i++) {
    // Headers given twice are joined by commas, as the services expect.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Overwrites the newline that ended the previous value, so x-a with 1 and 2 becomes
      // "x-a:1,2". The name is not listed again in signedHeaders.
      canonicalHeaders.back() = ',';
      canonicalHeaders += headers[i].second + "\n";
      continue;
    }
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += headers[i].first;
  }
  // The path is used as given, so it must already be encoded. canonicalHeaders ends in a newline,
  // and the one added here makes the required blank line.
  s.canonicalRequest = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" + canonicalQuery + "\n" +
                       canonicalHeaders + "\n" + signedHeaders + "\n" + req.payloadHash;
  std::string scope = day + "/" + region + "/" + cred.service + "/aws4_request";
  s.stringToSign = "AWS4-HMAC-SHA256\n" + s.amzDate + "\n" + scope + "\n" + Sha256Hex(s.canonicalRequest);
  // Each step narrows the key: day, region, service, then the fixed ending, in the same order as
  // in scope.
  std::string k = HmacSha256("AWS4" + cred.secretKey, day);
  k = HmacSha256(k, region);
  k = HmacSha256(k, cred.service);
  k = HmacSha256(k, "aws4_request");
  s.signature = base::HexEncode(base::AsBytes(HmacSha256(k, s.stringToSign)));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + cred.accessKey + "/" + scope +
                    ", SignedHeaders=" + signedHeaders + ", Signature=" + s.signature;
  return s;
}

}  // namespace quorvane::archive
