#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::base {

// FNV-1a, 64 bits: a quick fingerprint for telling states or names apart,
// never a check against damage or tampering.
inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Goes on from h, so a fingerprint can be taken over pieces in turn.
constexpr uint64_t Fnv1a(std::span<const uint8_t> bytes, uint64_t h = kFnvBasis) {
  for (uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

constexpr uint64_t Fnv1a(std::string_view s, uint64_t h = kFnvBasis) {
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * kFnvPrime;
  return h;
}

}  // namespace quorvane::base
