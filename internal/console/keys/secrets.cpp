/*
 * Keeps the backup key and the target's password together in one sealed file in the data folder.
 * Saving checks the folder, encodes both values as JSON, seals the text and replaces the file;
 * loading takes the reverse path and reports a missing, unopenable or undecodable file as an error
 * in the result. The sealing itself is left to the platform's protectData and unprotectData.
 */
#include "internal/console/keys/secrets.h"

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/console/settings/config.h"
#include "internal/crypto/crypto.h"
#include "internal/lang/lang.h"

namespace quorvane::keys {

using settings::kProgramName;
using settings::secretsPath;
using settings::writeFileAtomic;

std::string encodeSecrets(const Secrets& s) {
  base::OrderedJson j;
  j["backup_key"] = s.backupKey;
  if (!s.targetPassword.empty()) j["target_password"] = s.targetPassword;
  return j.dump();
}

base::Status decodeSecrets(std::string_view json, Secrets& out) {
  QV_ASSIGN(auto j, base::ParseJson(json));
  return base::ObjectReader(j).Get("backup_key", out.backupKey).Get("target_password", out.targetPassword).Done();
}

base::Status checkDataFolder() {
  std::string dir = std::filesystem::path(secretsPath()).parent_path().string();
  QV_TRY(base::MkdirAll(dir, 0700));
  return checkPrivateFolder(dir);
}

base::Status saveSecrets(std::string_view backupKey, std::string_view targetPassword) {
  QV_TRY(checkDataFolder());
  std::string text = encodeSecrets({std::string(backupKey), std::string(targetPassword)});
  auto blob = protect(base::AsBytes(text));
  // Wiped before the result is examined, so the plain text is cleared from this buffer whether
  // sealing worked or not.
  crypto::Wipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
  if (!blob) return base::Fail(blob.error());
  return writeFileAtomic(secretsPath(), base::AsText(*blob));
}

LoadedSecrets loadSecrets() {
  LoadedSecrets r;
  auto blob = base::ReadFile(secretsPath());
  if (!blob) {
    r.error = base::Error::New(lang::F("auf diesem Rechner ist kein Schlüssel hinterlegt: erst „{} setup“ oder „{} unlock“",
                                       kProgramName, kProgramName));
    return r;
  }
  auto plain = unprotect(base::AsBytes(*blob));
  if (!plain) {
    r.error = base::Error::New(
        lang::F("der hinterlegte Schlüssel lässt sich auf diesem Rechner nicht öffnen: „{} unlock“", kProgramName));
    return r;
  }
  auto decoded = decodeSecrets(base::AsText(*plain), r.value);
  // The decoded fields are strings of their own in r.value, so the opened buffer can be wiped
  // here, also when decoding failed.
  crypto::Wipe(*plain);
  if (!decoded) r.error = decoded.error();
  return r;
}

base::Result<base::Bytes> protect(std::span<const uint8_t> data) { return protectData(data); }

base::Result<base::Bytes> unprotect(std::span<const uint8_t> blob) {
  if (blob.empty()) return base::Failf(lang::T("leer"));
  return unprotectData(blob);
}

}  // namespace quorvane::keys
