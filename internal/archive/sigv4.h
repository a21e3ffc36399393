// Request signing of S3-compatible services (signature version 4).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/timeutil.h"

namespace quorvane::archive {

struct SigV4Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string region;  // empty: us-east-1
  std::string service = "s3";
};

struct SigV4Request {
  std::string method;
  // The path as sent on the wire, already percent-encoded ("/bucket/a%20b").
  std::string path;
  // Query parameters, not encoded; order does not matter.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides the ones signing adds (host must be among them).
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payloadHash;
};

struct SigV4Signature {
  std::string amzDate;  // x-amz-date header value
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;  // Authorization header value
};

// Signs the request as of time t. The caller sends, besides its own headers,
// "x-amz-date" = amzDate, "x-amz-content-sha256" = payloadHash and
// "Authorization" = authorization; the first two are signed here.
SigV4Signature SignV4(const SigV4Request& req, const SigV4Credentials& cred, base::TimePoint t);

// Percent-encoding of the unreserved set of RFC 3986; "/" kept when asked.
std::string UriEncode(std::string_view s, bool keepSlash);

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);
// The same of data given in parts, one after the other.
std::string Sha256PartsHex(std::span<const std::span<const uint8_t>> parts);

}  // namespace quorvane::archive
