/*
 * Creates, opens, re-seals and stores the record that guards a 32-byte master key. The password
 * path checks the settings and runs Argon2id; the code path normalises the typed code and runs
 * HKDF; both end in the same seal and open helpers, told apart by a purpose string. Each path has
 * its own salt and wrap, so one secret can be replaced while the other wrap is carried over
 * untouched. Methods that change a file work on a copy, and the JSON text carries salts, settings
 * and wraps.
 */
#include "internal/tarvo/keyfile.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/crypto/crypto.h"

namespace quorvane::tarvo {

namespace {

using crypto::Key32;

constexpr size_t kSaltSize = 16;
constexpr std::string_view kAlg = "argon2id";
constexpr std::string_view kCodeInfo = "quorvane-backup recovery code";
constexpr uint8_t kLanes = 4;
constexpr auto kCalibrationTarget = std::chrono::nanoseconds(700'000'000);

// Bound to each wrap as associated data, so a wrap made for "password" does not open where "code"
// is expected.
std::string aadOf(std::string_view purpose) { return "quorvane-backup/" + std::string(purpose); }

base::Bytes randomSalt() {
  base::Bytes salt(kSaltSize);
  base::SecureRandom(salt);
  return salt;
}

// RFC 3339 in UTC with the fraction written only as far as it has digits.
std::string formatCreated(base::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a shift: -500,000,000 ns gives 0 s and
  // -500,000,000, which becomes -1 s and +500,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::string whole = base::FormatRFC3339(base::FromUnixSeconds(secs));  // ends in "Z"
  whole.pop_back();
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    whole += "." + digits;
  }
  return whole + "Z";
}

base::Result<Key32> passwordKey(const Kdf& kdf, std::string_view password) {
  // The bounds come first so that settings from a file cannot start a huge allocation or a very
  // long run.
  QV_TRY(detail::checkKdf(kdf));
  return crypto::Argon2id(base::AsBytes(password), kdf.Salt, kdf.Time, kdf.MemoryKiB, kdf.Threads);
}

// Expects the 26 characters normalizeCode returns; any difference in case or separators would
// derive another key.
base::Result<Key32> codeKey(std::span<const uint8_t> codeSalt, std::string_view normalized) {
  return crypto::Hkdf(codeSalt, base::AsBytes(normalized), base::AsBytes(kCodeInfo));
}

base::Result<base::Bytes> seal(Key32 key, const MasterKey& master, std::string_view purpose) {
  // The temporary string from aadOf lives until the call ends, so the view of it stays valid. The
  // key is this function's own copy and is wiped whether or not sealing worked.
  auto r = crypto::Seal(key, master.bytes, base::AsBytes(aadOf(purpose)));
  crypto::Wipe(key);
  return r;
}

// Every way of failing gives the same error: the caller cannot tell, and
// should not learn, whether the key or the wrap was at fault.
base::Result<MasterKey> open(Key32 key, std::span<const uint8_t> wrap, std::string_view purpose) {
  auto plain = crypto::Open(key, wrap, base::AsBytes(aadOf(purpose)));
  crypto::Wipe(key);
  if (!plain) return base::Fail(ErrWrongSecret);
  // The copy below fills a fixed array of 32 bytes, so any other length has to be turned away
  // first.
  if (plain->size() != 32) {
    crypto::Wipe(*plain);
    return base::Fail(ErrWrongSecret);
  }
  MasterKey m;
  std::copy(plain->begin(), plain->end(), m.bytes.begin());
  crypto::Wipe(*plain);
  return m;
}

base::Status sealPassword(KeyFile& f, std::string_view password, const MasterKey& master) {
  // The new salt has to be in place before the derivation, since Open derives from the stored one.
  // A failure later leaves f with a salt that no longer matches its wrap, so callers pass a copy
  // or a fresh record and drop it on error.
  f.KDF.Salt = randomSalt();
  QV_ASSIGN(auto key, passwordKey(f.KDF, password));
  QV_ASSIGN(f.PassWrap, seal(key, master, "password"));
  return base::Ok();
}

base::Status sealCode(KeyFile& f, std::string_view groupedCode, const MasterKey& master) {
  QV_ASSIGN(auto normalized, detail::normalizeCode(groupedCode));
  f.CodeSalt = randomSalt();
  QV_ASSIGN(auto key, codeKey(f.CodeSalt, normalized));
  QV_ASSIGN(f.Code, seal(key, master, "code"));
  return base::Ok();
}

// Both wraps of a new record.
base::Status wrap(KeyFile& f, std::string_view password, std::string_view code, const MasterKey& master) {
  QV_TRY(sealPassword(f, password, master));
  return sealCode(f, code, master);
}

// Uses the given function, or Calibrate when it is empty. Settings may arrive without a salt,
// which checkKdf would refuse, so the check runs on a copy with a 16-byte filler; the real salt
// comes from sealPassword.
base::Result<Kdf> calibrated(const Calibration& calibrate) {
  QV_ASSIGN(Kdf kdf, calibrate ? calibrate() : Calibrate());
  // A calibration function is ours, but the wrap must still meet the bounds
  // every reader checks, or the file would not open again.
  QV_TRY(detail::checkKdf(Kdf{kdf.Alg, kdf.Time, kdf.MemoryKiB, kdf.Threads, base::Bytes(kSaltSize)}));
  return kdf;
}

// The key file as it is stored: the bytes as base64 text, the creation
// time as RFC 3339 text (absent in files of early versions).
struct KdfText {
  std::string alg;
  uint32_t time = 0;
  uint32_t memoryKiB = 0;
  uint8_t threads = 0;
  std::string salt;
};
inline auto JsonFieldsOf(const KdfText*) {
  using base::JsonField;
  return std::tuple{JsonField{"alg", &KdfText::alg}, JsonField{"time", &KdfText::time},
                    JsonField{"memory_kib", &KdfText::memoryKiB}, JsonField{"threads", &KdfText::threads},
                    JsonField{"salt", &KdfText::salt}};
}

struct KeyFileText {
  int format = 0;
  std::optional<std::string> created;
  KdfText kdf;
  std::string codeSalt;
  std::string code;
  std::string passwordWrap;
};
inline auto JsonFieldsOf(const KeyFileText*) {
  using base::JsonField;
  return std::tuple{JsonField{"format", &KeyFileText::format},      JsonField{"created", &KeyFileText::created},
                    JsonField{"kdf", &KeyFileText::kdf},            JsonField{"code_salt", &KeyFileText::codeSalt},
                    JsonField{"code", &KeyFileText::code},          JsonField{"password_wrap", &KeyFileText::passwordWrap}};
}

// Empty or absent text becomes empty bytes, not an error here: an empty wrap is caught at the end
// of UnmarshalKeyFile, an empty password salt by checkKdf when the password is tried.
base::Status decodeBytes(std::string_view key, const std::string& text, base::Bytes& out) {
  if (text.empty()) {
    out.clear();
    return base::Ok();
  }
  auto b = base::Base64Decode(text);
  if (!b) return base::Failf("json: " + std::string(key) + " must be base64 text");
  out = std::move(*b);
  return base::Ok();
}

}  // namespace

namespace detail {
base::Status checkKdf(const Kdf& kdf) {
  if (kdf.Alg != kAlg || kdf.Time < kMinPasses || kdf.Time > kMaxPasses || kdf.MemoryKiB < kMemoryKiB ||
      kdf.MemoryKiB > kMaxMemoryKiB || kdf.Threads < kMinThreads || kdf.Threads > kMaxThreads ||
      kdf.Salt.size() < 8) {
    return base::Fail(ErrKdfBounds);
  }
  return base::Ok();
}
}  // namespace detail

std::string MasterKey::BackupKey() const { return base::HexEncode(bytes); }

base::Result<Kdf> Calibrate(base::Clock& clock) {
  Kdf kdf{std::string(kAlg), kMinPasses, kMemoryKiB, kLanes, {}};
  const uint8_t salt[kSaltSize] = {};
  // Each round times one full derivation. At 0.1 s per pass the seventh round reaches 0.7 s and 7
  // is returned; at 0.05 s per pass Time climbs to 10, which is returned without being timed.
  while (kdf.Time < kMaxPasses) {
    const auto start = clock.Now();
    QV_ASSIGN(auto k, crypto::Argon2id(base::AsBytes("calibrate"), salt, kdf.Time, kdf.MemoryKiB, kdf.Threads));
    (void)k;
    if (clock.Now() - start >= kCalibrationTarget) break;
    kdf.Time++;
  }
  return kdf;
}

base::Result<NewKeyFileResult> NewKeyFile(std::string_view password, const Calibration& calibrate, base::Clock& clock) {
  NewKeyFileResult r;
  base::SecureRandom(r.key.bytes);
  QV_ASSIGN(r.code, NewRecoveryCode());
  QV_ASSIGN(Kdf kdf, calibrated(calibrate));
  r.file.Format = 1;
  r.file.Created = clock.Now();
  r.file.KDF = std::move(kdf);
  QV_TRY(wrap(r.file, password, r.code, r.key));
  return r;
}

base::Result<MasterKey> KeyFile::Open(std::string_view password) const {
  QV_ASSIGN(auto key, passwordKey(KDF, password));
  return open(key, PassWrap, "password");
}

base::Result<MasterKey> KeyFile::OpenWithCode(std::string_view code) const {
  QV_ASSIGN(auto normalized, detail::normalizeCode(code));
  QV_ASSIGN(auto key, codeKey(CodeSalt, normalized));
  return open(key, Code, "code");
}

// The key passed in has to be the one this file already holds: the code wrap is copied as it is,
// and with a different key the two secrets would open to different master keys.
base::Result<KeyFile> KeyFile::WithPassword(std::string_view password, const MasterKey& key,
                                            const Calibration& calibrate) const {
  KeyFile f = *this;
  QV_ASSIGN(f.KDF, calibrated(calibrate));
  QV_TRY(sealPassword(f, password, key));
  return f;
}

base::Result<NewCodeResult> KeyFile::WithNewCode(const MasterKey& key) const {
  NewCodeResult r{*this, {}};
  QV_ASSIGN(r.code, NewRecoveryCode());
  QV_TRY(sealCode(r.file, r.code, key));
  return r;
}

std::string KeyFile::Marshal() const {
  KeyFileText t{Format,
                formatCreated(Created),
                {KDF.Alg, KDF.Time, KDF.MemoryKiB, KDF.Threads, base::Base64Encode(KDF.Salt)},
                base::Base64Encode(CodeSalt),
                base::Base64Encode(Code),
                base::Base64Encode(PassWrap)};
  return base::JsonIndented(base::EncodeFields(t));
}

// Syntax and type errors come out as such; a readable object of the wrong kind gives ErrNoKeyFile.
// Settings bounds are left to Open, so a file with unusable password settings can still be opened
// by its code.
base::Result<KeyFile> UnmarshalKeyFile(std::string_view data) {
  QV_ASSIGN(auto j, base::ParseJson(data));
  if (!j.is_object()) return base::Failf("json: a key file is an object");
  KeyFileText t;
  QV_TRY(base::DecodeFields(j, t));
  KeyFile f;
  f.Format = t.format;
  if (t.created) {
    auto created = base::ParseRFC3339(*t.created);
    if (!created) return base::Fail(created.error());
    f.Created = *created;
  }
  f.KDF = Kdf{t.kdf.alg, t.kdf.time, t.kdf.memoryKiB, t.kdf.threads, {}};
  QV_TRY(decodeBytes("salt", t.kdf.salt, f.KDF.Salt));
  QV_TRY(decodeBytes("code_salt", t.codeSalt, f.CodeSalt));
  QV_TRY(decodeBytes("code", t.code, f.Code));
  QV_TRY(decodeBytes("password_wrap", t.passwordWrap, f.PassWrap));
  if (f.Format != 1 || f.KDF.Alg != kAlg || f.PassWrap.empty() || f.Code.empty()) return base::Fail(ErrNoKeyFile);
  return f;
}

}  // namespace quorvane::tarvo
