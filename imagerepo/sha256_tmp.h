/*
 * Computes the SHA-256 of a byte span with one OpenSSL call and returns the 32 raw bytes by value.
 */
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

namespace quorvane::imagerepo::tmpdigest {
inline std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}
}  // namespace quorvane::imagerepo::tmpdigest
