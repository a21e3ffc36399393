// The cryptographic primitives of the repository, on OpenSSL's EVP
// interfaces: SHA-256, HMAC-SHA256, HKDF-SHA256, AES-256-GCM, Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

using Hash = std::array<uint8_t, 32>;
using Key32 = std::array<uint8_t, 32>;

Hash Sha256(std::span<const uint8_t> data);

// HMAC-SHA256 over the concatenation of the given parts.
Hash HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// An HMAC-SHA256 key prepared once and reused for many messages; safe to
// use from several tasks at once.
class HmacKey {
 public:
  explicit HmacKey(std::span<const uint8_t> key);
  ~HmacKey();
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  Hash Sum(std::initializer_list<std::span<const uint8_t>> parts) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// HKDF-SHA256 (RFC 5869) with a 32-byte output under an explicit salt.
Key32 hkdfSalt(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info);
// The key derivation of the repository: HKDF-SHA256, 32 bytes, under the
// repository's fixed salt label.
Key32 hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> info);

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// AES-256-GCM of the concatenated parts into `out` (as long as all parts
// together; a part may be the very memory it is encrypted to), writing the tag.
[[nodiscard]] Status gcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                             std::span<const uint8_t> aad, std::initializer_list<std::span<const uint8_t>> parts,
                             uint8_t* out, std::span<uint8_t, kTagSize> tag);
// Decrypts and authenticates; any failure is ErrDamaged.
[[nodiscard]] Status gcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                             std::span<const uint8_t, kTagSize> tag);

// The same, with the first head.size() plain bytes going to `head` and the
// rest to `out`.
[[nodiscard]] Status gcmOpenSplit(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                                  std::span<const uint8_t> aad, std::span<const uint8_t> in, std::span<uint8_t> head,
                                  uint8_t* out, std::span<const uint8_t, kTagSize> tag);

// Sealing of one whole object: nonce, ciphertext, tag.
[[nodiscard]] Result<Bytes> sealFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                                     std::span<const uint8_t> aad);
// Too short or failing authentication: ErrDamaged.
[[nodiscard]] Result<Bytes> openFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> aad);

// Ed25519 (RFC 8032): the 64-byte private key (seed, public key) of a seed,
// signatures and their check.
std::array<uint8_t, 64> ed25519FromSeed(std::span<const uint8_t, 32> seed);
std::array<uint8_t, 64> ed25519Sign(std::span<const uint8_t, 64> priv, std::span<const uint8_t> msg);
bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

}  // namespace quorvane::imagerepo
