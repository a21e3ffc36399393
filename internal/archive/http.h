// A small HTTP client on libcurl for the WebDAV and S3 stores.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::archive {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  bool hasBody = false;
  // Basic authentication when user is set.
  std::string user, pass;
  bool basicAuth = false;
  // Answers without a body (HEAD).
  bool noBody = false;
};

struct HttpResponse {
  long status = 0;
  // Code and reason as the server sent them: "500 Internal Server Error".
  std::string statusText;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

struct HttpOptions {
  std::chrono::seconds timeout{300};
  // Trusted certificates in place of the system's (tests with their own CA).
  std::string caFile;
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

// True for localhost and addresses of the loopback ranges (127.0.0.0/8, ::1),
// with or without a port.
bool IsLoopbackHost(std::string_view hostPort);

}  // namespace quorvane::archive
