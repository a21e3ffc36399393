// The repository's key file: a 32-byte master key sealed twice, under a
// key derived from the user's password (Argon2id) and under a key derived
// from a recovery code the user writes down (HKDF-SHA256). The file holds
// no secret in the clear, so it may lie at the storage target.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace quorvane::tarvo {

inline constexpr base::Sentinel ErrWrongSecret{"tarvo: the password or the recovery code is wrong"};
inline constexpr base::Sentinel ErrNoKeyFile{"tarvo: this is no key file of this version"};
inline constexpr base::Sentinel ErrKdfBounds{
    "tarvo: the key file asks for key-derivation settings out of bounds (1 to 10 passes, 64 MiB to 1 GiB, "
    "1 to 16 threads)"};
inline constexpr base::Sentinel ErrCodeLength{"tarvo: a recovery code has 28 characters"};
inline constexpr base::Sentinel ErrCodeCharacter{"tarvo: the recovery code holds a character it cannot have"};
inline constexpr base::Sentinel ErrCodeCheck{
    "tarvo: the recovery code is mistyped (its check characters do not fit)"};

// Bounds of the Argon2id settings a key file may ask for. A file from the
// target is outside input: these keep a tampered file from weakening the
// password key or asking for gigabytes of memory.
inline constexpr uint32_t kMinPasses = 1;
inline constexpr uint32_t kMaxPasses = 10;
inline constexpr uint32_t kMemoryKiB = 65536;
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;
inline constexpr uint32_t kMinThreads = 1;
inline constexpr uint32_t kMaxThreads = 16;

struct MasterKey {
  std::array<uint8_t, 32> bytes{};
  // 64 lower-case hexadecimal digits.
  std::string BackupKey() const;
};

struct Kdf {
  std::string Alg;
  uint32_t Time = 0;
  uint32_t MemoryKiB = 0;
  uint8_t Threads = 0;
  base::Bytes Salt;
};

using Calibration = std::function<base::Result<Kdf>()>;

struct KeyFile;
struct NewKeyFileResult;
struct NewCodeResult;

struct KeyFile {
  int Format = 0;
  base::TimePoint Created{};
  Kdf KDF;
  base::Bytes CodeSalt;
  base::Bytes Code;
  base::Bytes PassWrap;

  // JSON indented by two spaces, keys in the file's order.
  std::string Marshal() const;
  [[nodiscard]] base::Result<MasterKey> Open(std::string_view password) const;
  // The code as typed: case, blanks, dashes and O/I/L are forgiven.
  [[nodiscard]] base::Result<MasterKey> OpenWithCode(std::string_view code) const;
  // A copy sealed for a new password. The settings are calibrated afresh
  // (on this computer, not taken over from the file), so an old or tampered
  // file cannot carry weak settings into the new wrap. The recovery code
  // keeps working.
  [[nodiscard]] base::Result<KeyFile> WithPassword(std::string_view password, const MasterKey& key,
                                                   const Calibration& calibrate = {}) const;
  // A copy with a new recovery code; the password keeps working.
  [[nodiscard]] base::Result<NewCodeResult> WithNewCode(const MasterKey& key) const;
};

struct NewKeyFileResult {
  KeyFile file;
  MasterKey key;
  std::string code;  // grouped form, 34 characters
};

struct NewCodeResult {
  KeyFile file;
  std::string code;
};

// `calibrate` empty: Calibrate. The key file's creation time is the clock's.
[[nodiscard]] base::Result<NewKeyFileResult> NewKeyFile(std::string_view password, const Calibration& calibrate = {},
                                                        base::Clock& clock = base::RealClock());
// The Argon2id settings for this computer: passes raised until one
// derivation takes 0.7 s (at most 10) as the clock measures it, 64 MiB,
// 4 lanes; empty salt.
[[nodiscard]] base::Result<Kdf> Calibrate(base::Clock& clock = base::BootClock());
[[nodiscard]] base::Result<KeyFile> UnmarshalKeyFile(std::string_view data);
// A new recovery code in its grouped form.
[[nodiscard]] base::Result<std::string> NewRecoveryCode();

namespace detail {
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The 2 check characters of 26 code characters.
std::string check(std::string_view first26);
// A typed code to its 26 characters.
[[nodiscard]] base::Result<std::string> normalizeCode(std::string_view typed);
// The Argon2id settings of a file, checked against the bounds above.
[[nodiscard]] base::Status checkKdf(const Kdf& kdf);
}  // namespace detail

}  // namespace quorvane::tarvo
