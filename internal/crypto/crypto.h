// The one home of the cryptographic primitives: SHA-256, HMAC-SHA256,
// HKDF-SHA256, AES-256-GCM, Ed25519, Argon2id, CRC-32 and the wiping of
// secrets. Everything here stands on OpenSSL's EVP interfaces (Argon2id on
// libargon2, CRC-32 on zlib); no other package calls them. The repository
// and the key file only add their formats on top.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::crypto {

using Hash = std::array<uint8_t, 32>;
using Key32 = std::array<uint8_t, 32>;

Hash Sha256(std::span<const uint8_t> data);
// SHA-256 of the parts one after the other, as if joined.
Hash Sha256Parts(std::span<const std::span<const uint8_t>> parts);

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

// HKDF-SHA256 (RFC 5869): the first 32 bytes of output key material.
Key32 Hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info);

// HKDF-SHA256 of one salt and input key material, for many infos: the
// extract step is done once, so each key costs one HMAC of the info.
// Derive(info) equals Hkdf(salt, ikm, info); safe to use from several
// tasks at once.
class HkdfKey {
 public:
  HkdfKey(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
  Key32 Derive(std::span<const uint8_t> info) const;

 private:
  std::unique_ptr<const HmacKey> prk_;
};

// Argon2id version 1.3 without secret or associated data.
[[nodiscard]] base::Result<Key32> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                           uint32_t passes, uint32_t memoryKiB, uint32_t lanes);

// Any AES-256-GCM text that does not authenticate under the key and the
// associated data, or is too short to hold nonce and tag.
inline constexpr base::Sentinel ErrOpen{"crypto: the sealed data does not open with this key"};

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// AES-256-GCM of the concatenated parts into `out` (as long as all parts
// together; a part may be the very memory it is encrypted to), writing the
// tag. A cipher context per thread is reused, so sealing allocates nothing.
[[nodiscard]] base::Status GcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                                   std::span<const uint8_t> aad, std::initializer_list<std::span<const uint8_t>> parts,
                                   uint8_t* out, std::span<uint8_t, kTagSize> tag);
// Decrypts and authenticates; any failure is ErrOpen. The first head.size()
// plain bytes go to `head`, the rest to `out`. Until it returns success, the
// bytes written are not to be trusted.
[[nodiscard]] base::Status GcmOpenSplit(std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                                        std::span<const uint8_t> in, std::span<uint8_t> head, uint8_t* out,
                                        std::span<const uint8_t, kTagSize> tag);
[[nodiscard]] base::Status GcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                                   std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                                   std::span<const uint8_t, kTagSize> tag);

// One sealed blob: a fresh random 12-byte nonce, the ciphertext, the 16-byte tag.
[[nodiscard]] base::Result<base::Bytes> Seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                                             std::span<const uint8_t> aad);
// The plain text of a sealed blob; ErrOpen when it is too short or does not
// authenticate (nothing of a failed text is returned).
[[nodiscard]] base::Result<base::Bytes> Open(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                                             std::span<const uint8_t> aad);

// Ed25519 (RFC 8032): the 64-byte private key (seed, public key) of a seed,
// signatures and their check.
std::array<uint8_t, 64> Ed25519FromSeed(std::span<const uint8_t, 32> seed);
std::array<uint8_t, 64> Ed25519Sign(std::span<const uint8_t, 64> priv, std::span<const uint8_t> msg);
bool Ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

// CRC-32 with the IEEE 802.3 polynomial, as zlib computes it.
uint32_t Crc32(std::span<const uint8_t> data);

// Overwrites secret bytes so that they do not linger in freed memory; the
// compiler may not drop it as a dead store.
void Wipe(std::span<uint8_t> secret);

}  // namespace quorvane::crypto
