// The storage target record, its opening as a Store, and target problems.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "internal/archive/store.h"
#include "internal/base/json.h"

namespace quorvane::archive {

// The codes of target problems.
namespace problem {
inline constexpr std::string_view kInvalidParams = "invalid_params";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kUnreachable = "target_unreachable";
inline constexpr std::string_view kNoAccess = "target_no_access";
inline constexpr std::string_view kNoSMB = "target_no_smb";
inline constexpr std::string_view kHostUnknown = "target_host_unknown";
inline constexpr std::string_view kShareUnknown = "target_share_unknown";
inline constexpr std::string_view kAuth = "target_auth";
inline constexpr std::string_view kAuthFailed = "auth_failed";
}  // namespace problem

// A target problem: why a target could not be opened. Callers read the three
// fields; it is not folded into a general error.
struct Error {
  std::string Code;
  std::string Message;  // the package's texts are English; the system's come in its language
  bool Retryable = false;

  bool operator==(const Error&) const = default;
  // As a general error value (its text is Message, its code and flag are kept).
  base::Error AsError() const;
};

// A problem with one of the codes above.
Error makeProblem(std::string_view code, std::string message, bool retryable = false);

struct TargetAuth {
  std::string Password;
  bool operator==(const TargetAuth&) const = default;
};

using OpenResult = std::expected<std::unique_ptr<Store>, Error>;

// Where the repository and key files live. Travels as JSON; config.json
// keeps it without the password.
struct Target {
  std::string Type;      // "local", "sftp", "s3" or "webdav", compared exactly
  std::string Path;      // local: absolute Windows path (drive or UNC)
  std::string Host;
  int Port = 0;          // 0: the kind's default
  std::string Username;  // local: account for the share connection (empty: current logon)
  TargetAuth Auth;
  std::string HostKey;   // SFTP: the server's key as one authorized-keys line
  bool TLS = false;
  std::string Region;

  bool operator==(const Target&) const = default;

  // Opens the target: a Store, or the problem that stopped it, never both.
  // Blocks for share connections, folder creation and network probes.
  [[nodiscard]] OpenResult Open() const;
};

// JSON form: "tls" is left out when false, "region" when empty.
template <class BasicJson>
void to_json(BasicJson& j, const Target& t) {
  j = BasicJson::object();
  j["type"] = t.Type;
  j["path"] = t.Path;
  j["host"] = t.Host;
  j["port"] = t.Port;
  j["username"] = t.Username;
  j["auth"] = BasicJson::object();
  j["auth"]["password"] = t.Auth.Password;
  j["host_key"] = t.HostKey;
  if (t.TLS) j["tls"] = true;
  if (!t.Region.empty()) j["region"] = t.Region;
}
// Strict decoding (base::DecodeValue finds it): wrong types fail, absent keys stay empty.
[[nodiscard]] Status DecodeJson(const base::Json& j, Target& t);

// The kinds served by other parts of the package; each returns a store or
// the problem of its kind.
OpenResult openSFTP(const Target& t);
OpenResult openS3(const Target& t);
OpenResult openWebDAV(const Target& t);
// The local-folder and network-share kind.
OpenResult openLocal(const Target& t);

}  // namespace quorvane::archive
