// The repository's use of the shared primitives: its key derivation under
// the repository's salt label, and whole sealed files whose every failure
// is damage to the repository.
#pragma once

#include <memory>
#include <span>

#include "imagerepo/backend.h"
#include "internal/crypto/crypto.h"

namespace quorvane::imagerepo {

using crypto::Hash;
using crypto::HmacKey;
using crypto::HmacSha256;
using crypto::Key32;
using crypto::kNonceSize;
using crypto::kTagSize;
using crypto::Sha256;
using crypto::Sha256Parts;

// The key derivation of the repository: HKDF-SHA256, 32 bytes, under the
// repository's fixed salt label.
Key32 hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> info);
// The same for many infos under one input key material.
std::shared_ptr<const crypto::HkdfKey> hkdfKey(std::span<const uint8_t> ikm);

// Sealing of one whole object: nonce, ciphertext, tag.
[[nodiscard]] Result<Bytes> sealFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                                     std::span<const uint8_t> aad);
// Too short or failing authentication: ErrDamaged.
[[nodiscard]] Result<Bytes> openFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> aad);

}  // namespace quorvane::imagerepo
