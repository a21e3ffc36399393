// The S3 store: objects of one bucket under a key prefix, reached with
// path-style addresses and requests signed here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/http.h"
#include "internal/archive/path_error.h"
#include "internal/archive/store.h"
#include "internal/archive/target.h"

namespace quorvane::archive {

// The service's error code of a failed request ("NoSuchKey", "PreconditionFailed", ...).
struct S3ErrorCode {
  std::string code;
};
// The service's code carried by err, or empty.
std::string S3Code(const base::Error& err);

struct S3Location {
  std::string bucket, prefix;
};
// Bucket and key prefix of a target path ("/backups/pc1/" -> backups, pc1).
S3Location SplitS3Path(std::string_view path);

struct S3ListPage {
  struct Object {
    std::string key;
    int64_t size = 0;
    base::TimePoint modTime{};
  };
  std::vector<Object> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string nextToken;
};
// One ListObjectsV2 answer.
base::Result<S3ListPage> ParseListPage(std::string_view xml);

struct S3Options {
  HttpOptions http;
};

OpenResult OpenS3(const Target& t, const S3Options& opts = {});

}  // namespace quorvane::archive
