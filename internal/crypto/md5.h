// MD5 and a constant-time comparison, only where a protocol fixes them
// (iSCSI's CHAP and its device identifiers), never to protect our own data.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quorvane::crypto {

// MD5 over the concatenation of the given parts.
std::array<uint8_t, 16> Md5(std::initializer_list<std::span<const uint8_t>> parts);

// Whether a and b are equal, in time that depends only on their lengths.
bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quorvane::crypto
