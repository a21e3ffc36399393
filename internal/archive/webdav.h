// The WebDAV store: our own client on the HTTP client, with PROPFIND,
// MKCOL, create-once PUT, ranged GET and DELETE.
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

// The part of a PROPFIND answer that is read.
struct DavPropstat {
  int64_t length = 0;
  bool hasLength = false;  // getcontentlength named in this propstat
  std::string modified;
  bool collection = false;
  // An active lock named in lockdiscovery: someone is writing the resource.
  bool locked = false;
  std::string status;
};
struct DavResponse {
  std::string href;
  std::vector<DavPropstat> props;
};

// Reads a multistatus document; elements match by local name whatever the
// namespace prefix. A content length that is no whole number fails.
base::Result<std::vector<DavResponse>> ParseMultistatus(std::string_view xml);

// The decoded path of an address (absolute or a path alone), decoded once
// more where that works, so hrefs and request paths compare alike.
std::string MustPath(std::string_view address);

// An HTTP date in any of the three forms HTTP/1.1 allows; zero when none fits.
base::TimePoint ParseHttpDate(std::string_view text);

// The fixed PROPFIND request body.
extern const std::string_view kPropfindBody;

inline constexpr std::string_view kWebDavNotEmpty = "webdav: the folder is not empty";

// Opens a WebDAV target: probes the folder (making it when missing) and
// checks that the server refuses to overwrite a file on a conditional PUT.
OpenResult OpenWebDAV(const Target& t, const HttpOptions& opts = {});

}  // namespace quorvane::archive
