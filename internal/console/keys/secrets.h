// The local secret store: the repository's backup key and the storage
// target's password in secrets.dpapi in the data folder, sealed so that only
// this computer opens it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::keys {

struct Secrets {
  std::string backupKey;
  std::string targetPassword;  // left out of the JSON when empty
};

// Replaces the whole store. The data folder must belong to the running
// user and be closed to others.
[[nodiscard]] base::Status saveSecrets(std::string_view backupKey, std::string_view targetPassword);

// Makes the data folder if it is missing and checks that it belongs to the
// running user and is closed to others; callers that write the store check
// it before they write anything else.
[[nodiscard]] base::Status checkDataFolder();

// The stored secrets. A decoding failure is returned in `error` beside the
// fields decoded so far.
struct LoadedSecrets {
  Secrets value;
  std::optional<base::Error> error;
};
LoadedSecrets loadSecrets();

// The store's text form, compact JSON.
std::string encodeSecrets(const Secrets& s);
[[nodiscard]] base::Status decodeSecrets(std::string_view json, Secrets& out);

// Seals non-empty data for this computer / opens it again. Empty input to
// unprotect fails with the translated "leer" without touching the system.
[[nodiscard]] base::Result<base::Bytes> protect(std::span<const uint8_t> data);
[[nodiscard]] base::Result<base::Bytes> unprotect(std::span<const uint8_t> blob);

// Platform: the data-protection layer. Here AES-256-GCM under a 32-byte
// machine key in a file only its owner can read (in the data folder when
// QUORVANE_TARVO_HOME is set); the key is made on first use.
[[nodiscard]] base::Result<base::Bytes> protectData(std::span<const uint8_t> data);
[[nodiscard]] base::Result<base::Bytes> unprotectData(std::span<const uint8_t> blob);

// Platform: the folder exists, belongs to the running user and no one else
// may enter it; otherwise a clear error naming the folder.
[[nodiscard]] base::Status checkPrivateFolder(const std::string& path);

}  // namespace quorvane::keys
