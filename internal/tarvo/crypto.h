// The primitives the key file is built from: Argon2id, HKDF-SHA256,
// AES-256-GCM with the nonce in front of the sealed text, and CRC-32.
// Also used by the local secret store, which seals with the same layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace quorvane::tarvo {

using Key32 = std::array<uint8_t, 32>;

// Argon2id version 1.3 without secret or associated data.
[[nodiscard]] base::Result<Key32> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                           uint32_t passes, uint32_t memoryKiB, uint32_t lanes);

// The first 32 bytes of HKDF-SHA256 output.
[[nodiscard]] base::Result<Key32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                             std::span<const uint8_t> info);

// 12-byte random nonce followed by the AES-256-GCM ciphertext and 16-byte tag.
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
[[nodiscard]] base::Result<base::Bytes> SealGcm(const Key32& key, std::span<const uint8_t> plain,
                                                std::span<const uint8_t> aad);
// Fails with `ErrGcmOpen` when the tag does not fit or the blob is too short.
[[nodiscard]] base::Result<base::Bytes> OpenGcm(const Key32& key, std::span<const uint8_t> sealed,
                                                std::span<const uint8_t> aad);
inline constexpr base::Sentinel ErrGcmOpen{"tarvo: the sealed data does not open with this key"};

// CRC-32 with the IEEE 802.3 polynomial, as zlib computes it.
uint32_t Crc32(std::span<const uint8_t> data);

// Overwrites secret bytes so that they do not linger in freed memory.
void Wipe(std::span<uint8_t> secret);

}  // namespace quorvane::tarvo
