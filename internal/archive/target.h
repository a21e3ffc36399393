// The storage target record, its opening as a Store, and target problems.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/archive/store.h"
#include "internal/base/json.h"

namespace quorvane::archive {

// The codes of target problems. A problem is a base::Error made with
// base::Error::Coded(code, message, retryable); callers read Code(),
// Message() and Retryable(). The package's texts are English; the system's
// come in its language.
inline constexpr std::string_view CodeInvalidParams = "invalid_params";
inline constexpr std::string_view CodeUnsupported = "unsupported";
inline constexpr std::string_view CodeUnreachable = "target_unreachable";
inline constexpr std::string_view CodeNoAccess = "target_no_access";
inline constexpr std::string_view CodeNoSMB = "target_no_smb";
inline constexpr std::string_view CodeHostUnknown = "target_host_unknown";
inline constexpr std::string_view CodeShareUnknown = "target_share_unknown";
inline constexpr std::string_view CodeAuth = "target_auth";
inline constexpr std::string_view CodeAuthFailed = "auth_failed";
// An SFTP server whose host key is not the pinned one: a failure of its
// own, never retried, since it may be an attacker's server.
inline constexpr std::string_view CodeHostKey = "target_host_key";

struct TargetAuth {
  std::string Password;
  bool operator==(const TargetAuth&) const = default;
};

using OpenResult = base::Result<std::unique_ptr<Store>>;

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

// JSON form: "tls" is left out when false, "region" when empty. Read
// strictly by base::DecodeValue: wrong types fail, absent keys stay empty.
inline auto JsonFieldsOf(const TargetAuth*) { return std::tuple{base::JsonField{"password", &TargetAuth::Password}}; }
inline auto JsonFieldsOf(const Target*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"type", &Target::Type},         JsonField{"path", &Target::Path},
                    JsonField{"host", &Target::Host},         JsonField{"port", &Target::Port},
                    JsonField{"username", &Target::Username}, JsonField{"auth", &Target::Auth},
                    JsonField{"host_key", &Target::HostKey},  JsonField{"tls", &Target::TLS, FieldRule::OmitEmpty},
                    JsonField{"region", &Target::Region, FieldRule::OmitEmpty}};
}
template <class BasicJson>
void to_json(BasicJson& j, const Target& t) {
  j = BasicJson(base::EncodeFields(t));
}

// The kinds served by other parts of the package; each returns a store or
// the problem of its kind.
OpenResult openSFTP(const Target& t);
OpenResult openS3(const Target& t);
OpenResult openWebDAV(const Target& t);
// The local-folder and network-share kind.
OpenResult openLocal(const Target& t);

}  // namespace quorvane::archive
