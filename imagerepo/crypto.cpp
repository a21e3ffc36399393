/*
 * Hands key derivation and sealing to the shared crypto primitives, adding one fixed salt for both
 * ways of deriving and a single error, ErrDamaged, for a sealed object that does not open.
 */
#include "imagerepo/crypto.h"

#include <string_view>

namespace quorvane::imagerepo {
namespace {
// Both hkdf and hkdfKey take it as salt; other bytes would yield other keys from the same input.
constexpr std::string_view kSaltLabel = "moltrask-vepre/4";
}  // namespace

Key32 hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  return crypto::Hkdf(base::AsBytes(kSaltLabel), ikm, info);
}

std::shared_ptr<const crypto::HkdfKey> hkdfKey(std::span<const uint8_t> ikm) {
  return std::make_shared<const crypto::HkdfKey>(base::AsBytes(kSaltLabel), ikm);
}

Result<Bytes> sealFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                       std::span<const uint8_t> aad) {
  return crypto::Seal(key, plain, aad);
}

Result<Bytes> openFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                       std::span<const uint8_t> aad) {
  auto plain = crypto::Open(key, sealed, aad);
  if (!plain) return base::Fail(ErrDamaged);
  return plain;
}

}  // namespace quorvane::imagerepo
